#include "dravik/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dravik_test/fake_clock.hpp"

namespace dravik {
namespace {

using sign_in::LoopbackListener;

// Connects to the listener, sends `request` and reads the answer to the end.
// Empty when nothing could connect.
std::string ask(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

bool can_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// ---- encodings -------------------------------------------------------------

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"http://127.0.0.1:52100/callback", "http%3A%2F%2F127.0.0.1%3A52100%2Fcallback"},
        {"a b+c&d=e?f#g%", "a%20b%2Bc%26d%3De%3Ff%23g%25"},
        {"é한", "%C3%A9%ED%95%9C"},
        {"\x01\x7f\xff", "%01%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(Base64Url, UrlSafeAlphabetWithoutPadding) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{'f'}, "Zg"},
        {{'f', 'o'}, "Zm8"},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
        {{0xfb, 0xff}, "-_8"},
        {{0xff, 0xff, 0xfe}, "___-"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64url_nopad(c.bytes), c.text);
    EXPECT_EQ(base64url_nopad(std::vector<std::uint8_t>(32, 0x5a)).size(), 43u);
}

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- reading the browser's request ---------------------------------------------

TEST(QueryValue, Decoding) {
    const struct {
        const char* value;
        const char* decoded;
    } cases[] = {
        {"a%2Fb+c", "a/b c"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%2", "%2"},
        {"%", "%"},
        {"%4", "%4"},
        {"%41%42", "AB"},
        {"%e2%82%AC", "\u20AC"},
        {"caf%C3%A9", "caf\u00E9"},
        {"%+5", "\x05"},
        {"%+", "% "},
        {"%5+", "%5 "},
        {"%-5", "%-5"},
        {"%ff", "\uFFFD"},
        {"%C3", "\uFFFD"},
        {"%%41", "%A"},
        {"++", "  "},
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in::decode_query_value(c.value), c.decoded) << c.value;
}

TEST(Query, NamesUnchangedValuesDecodedLastWins) {
    const auto q = sign_in::parse_query("state=one&flag&a%20b=x+y&state=two&eq==z&=v&&empty=");
    const std::map<std::string, std::string> expected{
        {"state", "two"}, {"a%20b", "x y"}, {"eq", "=z"}, {"", "v"}, {"empty", ""}};
    EXPECT_EQ(q, expected);
    EXPECT_TRUE(sign_in::parse_query("").empty());
}

TEST(Request, TargetPathAndQuery) {
    const struct {
        const char* name;
        std::string bytes;
        const char* path;
        std::map<std::string, std::string> query;
    } cases[] = {
        {"callback", "GET /callback?code=c1&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback",
         {{"code", "c1"}, {"state", "s1"}}},
        {"no query", "GET /favicon.ico HTTP/1.1\r\n\r\n", "/favicon.ico", {}},
        {"empty query", "GET /callback? HTTP/1.1\r\n\r\n", "/callback", {}},
        {"method not looked at", "BREW /callback?code=1 HTTP/1.1\r\n\r\n", "/callback", {{"code", "1"}}},
        {"leading and repeated white space", "  GET \t /x?a=1   HTTP/1.1", "/x", {{"a", "1"}}},
        {"unicode space splits", "GET\u3000/y\u00A0/z", "/y", {}},
        {"cut short", "GET /callback?code=abc", "/callback", {{"code", "abc"}}},
        {"only a method", "GET", "", {}},
        {"nothing", "", "", {}},
        {"invalid utf-8 replaced", "GET /\xff?a=\xc3 HTTP/1.1", "/\uFFFD", {{"a", "\uFFFD"}}},
        {"path up to the first question mark", "GET /callback?x=?y HTTP/1.1", "/callback", {{"x", "?y"}}},
    };
    for (const auto& c : cases) {
        const auto request = sign_in::parse_request(c.bytes);
        EXPECT_EQ(request.path, c.path) << c.name;
        EXPECT_EQ(request.query, c.query) << c.name;
    }
}

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98", "a\uFFFD"},             // a cut four-byte sequence is one replacement
        {"\xE0\x80", "\uFFFD\uFFFD"},             // overlong start, then a lone continuation
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},   // a surrogate
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xC3\xA9\x80x", "\u00E9\uFFFDx"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in::utf8_lossy(c.bytes), c.text);
}

// ---- the answer to the browser ----------------------------------------------

constexpr const char* page_head =
    "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width,initial-scale=1'>"
    "<title>dravik</title><body style='font:18px system-ui;max-width:32em;margin:18vh auto;padding:0 1em;"
    "text-align:center'><p>";

TEST(AnswerPage, TextByLanguage) {
    const struct {
        const char* lang;
        bool success;
        const char* text;
    } cases[] = {
        {"en", true, "This computer is now connected to dravik. You can close this window."},
        {"en", false, "Not connected. Try again from the app."},
        {"fr", true, "This computer is now connected to dravik. You can close this window."},
        {"", false, "Not connected. Try again from the app."},
        {"es", true, "Este ordenador ya está conectado a dravik. Puedes cerrar esta ventana."},
        {"es", false, "No se conectó. Vuelve a intentarlo desde la aplicación."},
        {"ko", true, "이 컴퓨터가 dravik에 연결되었습니다. 이 창은 닫아도 됩니다."},
        {"ko", false, "연결되지 않았습니다. 앱에서 다시 시도해 주세요."},
        {"KO", true, "This computer is now connected to dravik. You can close this window."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign_in::answer_page(c.lang, c.success), std::string(page_head) + c.text + "</p>")
            << c.lang << " " << c.success;
}

TEST(AnswerPage, WholeAnswerCountsBodyBytes) {
    const std::string english = sign_in::answer_page("en", true);
    EXPECT_EQ(sign_in::http_answer("200 OK", english),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(english.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
                  english);
    EXPECT_EQ(english.size(), 294u);

    // The Korean success text has 22 Hangul syllables of three bytes each among
    // its 37 characters: 226 bytes of markup plus 81 of text.
    const std::string korean = sign_in::answer_page("ko", true);
    EXPECT_EQ(korean.size(), 307u);
    EXPECT_NE(sign_in::http_answer("200 OK", korean).find("\r\nContent-Length: 307\r\n"), std::string::npos);

    EXPECT_EQ(sign_in::http_answer("404 Not Found", ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\nCache-Control: no-store\r\n\r\n");
}


// ---- the loopback listener and its wait ----------------------------------------

// A listener waiting on a thread of its own with the real clock, as the sign-in runs it.
struct Waiting {
    LoopbackListener listener;
    std::future<Result<std::string>> outcome;

    static Waiting start(std::string state, std::string lang) {
        auto opened = LoopbackListener::open();
        EXPECT_TRUE(opened.has_value());
        Waiting waiting{std::move(*opened), {}};
        EXPECT_TRUE(waiting.listener.set_nonblocking().has_value());
        waiting.outcome = std::async(std::launch::async, [&l = waiting.listener, state, lang] {
            return l.wait_for_callback(state, lang, real_clock(), real_clock().now() + std::chrono::seconds(60));
        });
        return waiting;
    }
};

TEST(Listener, OtherPathsAreAnswered404AndTheWaitGoesOn) {
    auto waiting = Waiting::start("s1", "en");
    const std::uint16_t port = waiting.listener.port();
    EXPECT_EQ(ask(port, get("/favicon.ico")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\nCache-Control: no-store\r\n\r\n");
    EXPECT_EQ(ask(port, get("/callback/?state=s1&code=c")).substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(waiting.outcome.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    const std::string answer = ask(port, get("/callback?state=s1&code=the-code"));
    EXPECT_EQ(answer, sign_in::http_answer("200 OK", sign_in::answer_page("en", true)));
    auto outcome = waiting.outcome.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "the-code");
}

TEST(Listener, FirstCallbackEndsTheWaitEitherWay) {
    const std::string belong = "The answer from the browser did not belong to this sign-in. Try again.";
    const struct {
        const char* name;
        const char* target;
        const char* lang;
        bool success;
        const char* result;  // the code, or the error text
    } cases[] = {
        {"right state and code", "/callback?code=a%2Fb&state=s1", "en", true, "a/b"},
        {"an error beside the right state and code is a success", "/callback?state=s1&code=c&error=x", "es", true,
         "c"},
        {"state given twice: the last decides", "/callback?state=s1&state=s2&code=c", "ko", false, belong.c_str()},
        {"state given twice, the right one last", "/callback?state=s2&state=s1&code=c", "ko", true, "c"},
        {"right state, no code, no error", "/callback?state=s1", "ko", false, belong.c_str()},
        {"wrong state", "/callback?state=s2&code=c", "en", false, belong.c_str()},
        {"no query at all", "/callback", "en", false, belong.c_str()},
        {"error without state", "/callback?error=access_denied", "es", false,
         "dravik did not connect this computer (access_denied)."},
        {"error with a wrong state and a code", "/callback?error=x+y&state=zz&code=c", "fr", false,
         "dravik did not connect this computer (x y)."},
        {"state differs only in case", "/callback?state=S1&code=c", "en", false, belong.c_str()},
    };
    for (const auto& c : cases) {
        auto waiting = Waiting::start("s1", c.lang);
        const std::string answer = ask(waiting.listener.port(), get(c.target));
        EXPECT_EQ(answer, sign_in::http_answer("200 OK", sign_in::answer_page(c.lang, c.success))) << c.name;
        auto outcome = waiting.outcome.get();
        ASSERT_EQ(outcome.has_value(), c.success) << c.name;
        if (c.success) {
            EXPECT_EQ(*outcome, c.result) << c.name;
        } else {
            EXPECT_EQ(outcome.error().kind, ErrorKind::Message) << c.name;
            EXPECT_EQ(outcome.error().text, c.result) << c.name;
        }
    }
}

TEST(Listener, RequestCutAtTheBufferOrThePeersCloseIsStillRead) {
    // A request head longer than the buffer: the target is in the first 8192 bytes.
    auto waiting = Waiting::start("s1", "en");
    const std::string huge = "GET /callback?state=s1&code=c HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n";
    EXPECT_EQ(ask(waiting.listener.port(), huge).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(waiting.outcome.get().value_or(""), "c");

    // A peer that sends a bare request line and shuts its side without an empty line.
    auto second = Waiting::start("s1", "en");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(second.listener.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string line = "GET /callback?state=s1&code=d";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(second.outcome.get().value_or(""), "d");
    ::close(fd);
}

TEST(Listener, ASilentConnectionIsGivenUpAfterTheReadLimit) {
    auto waiting = Waiting::start("s1", "en");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(waiting.listener.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Sends nothing; after the read limit the listener answers it 404 and serves the next one.
    EXPECT_EQ(ask(waiting.listener.port(), get("/callback?state=s1&code=c")).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(waiting.outcome.get().value_or(""), "c");
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    EXPECT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0).substr(0, 22), "HTTP/1.1 404 Not Found");
    ::close(fd);
}

TEST(Listener, DeadlinePassesOnTheInjectedClockAndTheListenerCloses) {
    test::FakeClock clock;
    auto opened = LoopbackListener::open();
    ASSERT_TRUE(opened.has_value());
    auto listener = std::move(*opened);
    const std::uint16_t port = listener.port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.set_nonblocking().has_value());
    auto outcome = listener.wait_for_callback("s1", "en", clock, clock.now() + sign_in::wait_limit);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Message);
    EXPECT_EQ(outcome.error().text, "Nobody answered in the browser. Try signing in again.");
    // It slept 150 ms at a time until the 600 seconds were past.
    const auto sleeps = clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), sign_in::accept_pause);
    EXPECT_EQ(sleeps.size(), 4001u);

    EXPECT_TRUE(can_connect(port));
    listener.close();
    EXPECT_FALSE(can_connect(port));
}

TEST(Listener, BindsToLoopbackOnly) {
    auto opened = LoopbackListener::open();
    ASSERT_TRUE(opened.has_value());
    // Reaching the port through another local address of this machine must fail.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2: loopback, but not the bound address
    address.sin_port = htons(opened->port());
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace
}  // namespace dravik
