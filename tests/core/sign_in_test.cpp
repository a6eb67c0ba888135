/*
 * Tests the browser sign-in: the encoders and request parsing it relies on, the answer pages, the
 * loopback listener that waits for the browser's callback, and the whole flow against
 * test::StandIn. Listener tests run wait_for_callback on a thread of its own, with the real clock
 * through Waiting or with a test::FakeClock, and talk to it over raw sockets through ask and
 * connect_to. The SignIn fixture gives each test its own state folder and a Browser opener. The
 * Browser follows the authorization address and then the redirect on its own thread. run joins
 * that thread, so the Browser's recorded answers are complete before any check reads them.
 */
#include "dravik/service/sign_in.hpp"
#include "dravik/local/names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/time.h>

#include <httplib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravik/service/http.hpp"
#include "dravik/service/tokens.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik {
namespace {

using sign_in::LoopbackListener;

// Connects to the listener, sends `request` and reads the answer to the end.
// Empty when nothing could connect.
std::string ask(std::uint16_t port, std::string_view request) {
    // If the socket cannot be made, the answer is empty, which the comparisons in these tests do
    // not accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A listener that no longer serves must not hold the test for ever.
    timeval limit{};
    // Twenty seconds bound each recv. A recv that times out returns -1, which ends the read loop
    // below with whatever was read so far.
    limit.tv_sec = 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    // The request is sent once. The answer is then read until the listener closes its side (recv
    // returns 0) or the limit fires. MSG_NOSIGNAL keeps a peer that has already closed from
    // raising SIGPIPE in the test process.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// A connection to the port on 127.0.0.1, or -1.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The caller owns the returned descriptor and must close it. Tests use it to hold connections
    // open without sending anything.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// True when a TCP connection to the port succeeds. The tests use it to tell whether the listener's
// socket is still open.
bool can_connect(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A minimal request head: the request line, a Host header, and the empty line that ends the head.
std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// ---- encodings -------------------------------------------------------------

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    // Only A-Z, a-z, 0-9 and - . _ ~ pass through unchanged. Every other byte becomes %XX with
    // upper-case hex, one escape per UTF-8 byte, so é (two bytes) becomes %C3%A9.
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

// Every three bytes give four characters, and a tail of one or two bytes gives two or three
// characters with no '=' padding. In 0xfb 0xff the six-bit groups 62 and 63 show '-' and '_' in
// place of '+' and '/'.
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
    // 32 bytes are 256 bits. At six bits a character that is 42 full characters plus 4 bits left
    // over, hence 43.
    EXPECT_EQ(base64url_nopad(std::vector<std::uint8_t>(32, 0x5a)).size(), 43u);
}

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- reading the browser's request ---------------------------------------------

TEST(QueryValue, Decoding) {
    // Each % followed by two hex digits becomes one byte, and '+' becomes a space. A '%' not
    // followed by two hex digits is kept as written, so "%%41" keeps the first '%' and decodes %41
    // to A. Decoded bytes that are not valid UTF-8 become U+FFFD, as %ff and the lone %C3 show.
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
    // Pairs are split at '&' and then at the first '='. A piece without '=' (flag) and the empty
    // piece between && are dropped. A missing name stays as the empty key, names are not decoded,
    // and the later state=two replaces state=one.
    const auto q = sign_in::parse_query("state=one&flag&a%20b=x+y&state=two&eq==z&=v&&empty=");
    const std::map<std::string, std::string> expected{
        {"state", "two"}, {"a%20b", "x y"}, {"eq", "=z"}, {"", "v"}, {"empty", ""}};
    EXPECT_EQ(q, expected);
    EXPECT_TRUE(sign_in::parse_query("").empty());
}

TEST(Request, TargetPathAndQuery) {
    // Only the first line is read. Its second word, split on any white space including Unicode
    // spaces, is the target whatever the method is, and the path is that word up to its first '?'.
    // Bytes that are not valid UTF-8 become U+FFFD in both the path and the values.
    const struct {
        const char* name;
        std::string bytes;
        const char* path;
        std::map<std::string, std::string> query;
    } cases[] = {
        {"callback",
         "GET /callback?code=c1&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n",
         "/callback",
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
    // C0 AF and F4 90 80 80 can never begin a valid sequence, so each of their bytes is replaced
    // on its own. In C3 A9 80 the first two bytes are é and only the stray 80 is replaced.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98", "a\uFFFD"},            // a cut four-byte sequence is one replacement
        {"\xE0\x80", "\uFFFD\uFFFD"},            // overlong start, then a lone continuation
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xC3\xA9\x80x", "\u00E9\uFFFDx"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

// ---- the answer to the browser ----------------------------------------------

constexpr const char* page_head =
    "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width,initial-scale=1'>"
    "<title>dravik</title><body style='font:18px system-ui;max-width:32em;margin:18vh auto;padding:0 1em;"
    "text-align:center'><p>";

TEST(AnswerPage, TextByLanguage) {
    // Only en, es and ko have texts of their own. Any other tag, the empty tag, and an upper-case
    // KO all get the English text, so the match is case-sensitive.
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

// A callback of another sign-in is told only that: this sign-in goes on.
TEST(AnswerPage, NotThisSignInByLanguage) {
    const struct {
        const char* lang;
        const char* text;
    } cases[] = {
        {"en", "This answer does not belong to the sign-in in progress."},
        {"", "This answer does not belong to the sign-in in progress."},
        {"es", "Esta respuesta no pertenece al inicio de sesión en curso."},
        {"ko", "이 응답은 진행 중인 로그인에 해당하지 않습니다."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign_in::not_this_sign_in_page(c.lang), std::string(page_head) + c.text + "</p>") << c.lang;
}

TEST(AnswerPage, WholeAnswerCountsBodyBytes) {
    // http_answer wraps a page in fixed headers and a Content-Length counted in bytes. Connection:
    // close matches the listener ending each connection after one answer, which is why ask can
    // read until it sees the end.
    const std::string english = sign_in::answer_page("en", true);
    EXPECT_EQ(sign_in::http_answer("200 OK", english),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(english.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
                  english);
    // 294 bytes: 226 of markup plus the 68 characters of the English success text, each of them
    // one byte.
    EXPECT_EQ(english.size(), 294u);

    // The Korean success text has 22 Hangul syllables of three bytes each among
    // its 37 characters: 226 bytes of markup plus 81 of text.
    const std::string korean = sign_in::answer_page("ko", true);
    EXPECT_EQ(korean.size(), 307u);
    // The length counts bytes, not characters. Counting the 37 characters instead would give 263
    // here.
    EXPECT_NE(sign_in::http_answer("200 OK", korean).find("\r\nContent-Length: 307\r\n"), std::string::npos);

    // An empty body still gets Content-Length: 0. This is the exact answer the listener gives to
    // any path other than the callback.
    EXPECT_EQ(sign_in::http_answer("404 Not Found", ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\nCache-Control: no-store\r\n\r\n");
}

// ---- the loopback listener and its wait ----------------------------------------

// A listener waiting on a thread of its own with the real clock, as the sign-in runs it.
struct Waiting {
    LoopbackListener listener;
    std::future<Result<std::string>> outcome;

    // Opens a listener on a free loopback port and makes it non-blocking. It then starts
    // wait_for_callback on another thread with a 60-second deadline. The state and language are
    // copied into the task, while the listener is captured by reference.
    static Waiting start(const std::string& state, const std::string& lang) {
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
    // With a trailing slash the path is /callback/, which is not the callback path even with the
    // right state and code, so it gets 404 as well.
    EXPECT_EQ(ask(port, get("/callback/?state=s1&code=c")).substr(0, 22), "HTTP/1.1 404 Not Found");
    // No result after 300 ms shows that neither 404 ended the wait.
    EXPECT_EQ(waiting.outcome.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    // Only this real callback ends the wait, and the outcome holds its code.
    const std::string answer = ask(port, get("/callback?state=s1&code=the-code"));
    EXPECT_EQ(answer, sign_in::http_answer("200 OK", sign_in::answer_page("en", true)));
    auto outcome = waiting.outcome.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "the-code");
}

// A callback of this sign-in (its state) ends the wait, with its code or
// without; any other callback is answered with a page saying it does not
// belong to the sign-in in progress (never "Not connected", while this one
// goes on), and the wait goes on, so that no other program on this computer
// can cancel the sign-in.
TEST(Listener, OnlyACallbackOfThisSignInEndsTheWait) {
    // The error text for a callback with the right state but neither a code nor an error.
    const std::string belong = "The answer from the browser did not belong to this sign-in. Try again.";
    const struct {
        const char* name;
        const char* target;
        const char* lang;
        bool success;
        bool ends;
        const char* result;  // the code, or the error text
    } cases[] = {
        {"right state and code", "/callback?code=a%2Fb&state=s1", "en", true, true, "a/b"},
        {"an error beside the right state and code is a success", "/callback?state=s1&code=c&error=x", "es", true, true,
         "c"},
        {"state given twice, the right one last", "/callback?state=s2&state=s1&code=c", "ko", true, true, "c"},
        {"right state, no code, no error", "/callback?state=s1", "ko", false, true, belong.c_str()},
        {"right state and an error", "/callback?state=s1&error=access_denied", "es", false, true,
         "dravik did not connect this computer (access_denied)."},
        {"right state and an error of many words", "/callback?state=s1&error=x+y", "en", false, true,
         "dravik did not connect this computer (x y)."},
        {"state given twice: the last decides", "/callback?state=s1&state=s2&code=c", "ko", false, false, nullptr},
        {"wrong state", "/callback?state=s2&code=c", "en", false, false, nullptr},
        {"no query at all", "/callback", "en", false, false, nullptr},
        {"error without state", "/callback?error=access_denied", "es", false, false, nullptr},
        {"error with a wrong state and a code", "/callback?error=x+y&state=zz&code=c", "fr", false, false, nullptr},
        {"state differs only in case", "/callback?state=S1&code=c", "en", false, false, nullptr},
    };
    // Each case gets a fresh listener. When a case must not end the wait, the real callback is
    // sent afterwards, so get() returns instead of blocking until the 60-second deadline, and the
    // code it returns must be the real one.
    for (const auto& c : cases) {
        auto waiting = Waiting::start("s1", c.lang);
        const std::string answer = ask(waiting.listener.port(), get(c.target));
        const std::string page =
            c.ends ? sign_in::answer_page(c.lang, c.success) : sign_in::not_this_sign_in_page(c.lang);
        EXPECT_EQ(answer, sign_in::http_answer("200 OK", page)) << c.name;
        if (!c.ends) {
            EXPECT_EQ(waiting.outcome.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << c.name;
            // The real callback still completes the sign-in.
            ask(waiting.listener.port(), get("/callback?state=s1&code=the-real-one"));
        }
        auto outcome = waiting.outcome.get();
        if (!c.ends) {
            EXPECT_EQ(outcome.value_or("?"), "the-real-one") << c.name;
            continue;
        }
        // The right state ends the wait either way: with the code as the result, or with a Message
        // error when there was an error or no code.
        ASSERT_EQ(outcome.has_value(), c.success) << c.name;
        if (c.success) {
            EXPECT_EQ(*outcome, c.result) << c.name;
        } else {
            EXPECT_EQ(outcome.error().kind, ErrorKind::Message) << c.name;
            EXPECT_EQ(outcome.error().text, c.result) << c.name;
        }
    }
}

// The error the browser brings is shown in the window: kept short and plain.
TEST(Listener, TheErrorShownIsShortAndPlain) {
    auto waiting = Waiting::start("s1", "en");
    // An error value holding escaped punctuation and a newline, followed by 300 more letters. Once
    // decoded it is longer than 64 characters and contains characters outside the allowed set.
    const std::string odd = "%3Cb%3ECall%20%2B1-800-555%3C%2Fb%3E%0A" + std::string(300, 'z');
    ask(waiting.listener.port(), get("/callback?state=s1&error=" + odd));
    auto outcome = waiting.outcome.get();
    ASSERT_FALSE(outcome);
    const std::string& text = outcome.error().text;
    ASSERT_TRUE(text.starts_with("dravik did not connect this computer (")) << text;
    // The prefix "dravik did not connect this computer (" is 38 characters and the closing ")." is
    // 2, so this cut leaves exactly the part shown from the error.
    const std::string shown = text.substr(38, text.size() - 38 - 2);
    // However the listener shortens and filters the error, at most 64 characters of letters,
    // digits, space, _, - and . may remain.
    EXPECT_LE(shown.size(), 64u) << text;
    EXPECT_EQ(shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-."),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(").")) << text;
}

// Idle connections, however many, do not hold the browser's callback back:
// it is answered while they are still waiting for their read limit.
TEST(Listener, IdleConnectionsDoNotDelayTheCallback) {
    auto waiting = Waiting::start("s1", "en");
    std::vector<int> idle;
    // Three connections are made and left silent before the callback is sent.
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect_to(waiting.listener.port()));
        ASSERT_GE(idle.back(), 0);
    }
    const std::string answer = ask(waiting.listener.port(), get("/callback?state=s1&code=c"));
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(waiting.outcome.get().value_or(""), "c");
    for (const int fd : idle) {
        char byte = 0;
        // Nothing was answered to the idle ones before the callback was served.
        EXPECT_LT(::recv(fd, &byte, 1, MSG_DONTWAIT), 1);
        ::close(fd);
    }
}

// A flood of connections that send nothing cannot crowd the browser out: what
// each connection sent is read as it is accepted, and beyond the limit the
// one quiet for longest gives way, never the browser that sent its request.
TEST(Listener, AFloodOfSilentConnectionsCannotDropTheCallback) {
    // The same checks run with two sizes of flood.
    for (const int silent : {40, 120}) {
        test::FakeClock clock;
        clock.hold_sleeps();  // the listener waits between looks until the flood is in place
        auto opened = LoopbackListener::open();
        ASSERT_TRUE(opened.has_value());
        LoopbackListener listener = std::move(*opened);
        ASSERT_TRUE(listener.set_nonblocking().has_value());
        // The wait runs on its own thread against the test clock, with the real wait_limit as its
        // deadline.
        auto outcome = std::async(std::launch::async, [&] {
            return listener.wait_for_callback("s1", "en", clock, clock.now() + sign_in::wait_limit);
        });
        // Waits until the listener has reached its first pause, so the browser and the flood
        // connect while that pause is held.
        ASSERT_TRUE(clock.wait_for_sleepers(1));

        // The browser connects first and sends its whole request, so its bytes are already waiting
        // on its connection when the flood arrives behind it.
        const int browser = connect_to(listener.port());
        ASSERT_GE(browser, 0);
        const std::string request = get("/callback?state=s1&code=c");
        ASSERT_EQ(::send(browser, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::vector<int> flood;
        for (int i = 0; i < silent; ++i) {
            flood.push_back(connect_to(listener.port()));
            ASSERT_GE(flood.back(), 0);
        }
        // Releases the held pauses, so the listener resumes with the browser and the flood
        // connections already queued.
        clock.open_gate();

        timeval limit{};
        limit.tv_sec = 20;
        ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(browser, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
        ::close(browser);
        EXPECT_EQ(answer, sign_in::http_answer("200 OK", sign_in::answer_page("en", true))) << silent;
        // If the code never arrived, sending the callback again ends the wait. That way get() does
        // not block until the deadline, and the check below fails instead.
        if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            ask(listener.port(), request);  // the callback was lost: end the wait
        EXPECT_EQ(outcome.get().value_or("(no code)"), "c") << silent;
        for (const int fd : flood) ::close(fd);
    }
}

// The same while another program keeps connecting as fast as it can and
// leaves its connections silent: the browser's callback, sent in the middle
// of the flood, is answered and ends the wait.
TEST(Listener, TheCallbackCompletesDuringANonStopFlood) {
    auto waiting = Waiting::start("s1", "en");
    const std::uint16_t port = waiting.listener.port();
    // stop ends the flood thread, and made counts the connections it has opened.
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread flood([&] {
        std::deque<int> mine;
        while (!stop) {
            const int fd = connect_to(port);
            if (fd >= 0) {
                mine.push_back(fd);
                ++made;
            }
            // The flood keeps at most about 200 connections open, closing its oldest as new ones
            // pass that number, so it does not run out of descriptors while it goes on.
            if (mine.size() > 200) {
                ::close(mine.front());
                mine.pop_front();
            }
        }
        for (const int fd : mine) ::close(fd);
    });
    while (made < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string answer = ask(port, get("/callback?state=s1&code=c"));
    // Whether the wait ended is noted before the flood stops, so a result that arrives only after
    // the flood ends does not count as a pass.
    const bool ended = waiting.outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true;
    flood.join();
    EXPECT_EQ(answer, sign_in::http_answer("200 OK", sign_in::answer_page("en", true)));
    if (!ended) ask(port, get("/callback?state=s1&code=c"));  // the callback was lost: end the wait
    EXPECT_EQ(waiting.outcome.get().value_or("(no code)"), "c");
}

TEST(Listener, RequestCutAtTheBufferOrThePeersCloseIsStillRead) {
    // A request head longer than the buffer: the target is in the first 8192 bytes.
    auto waiting = Waiting::start("s1", "en");
    // The request line comes first, followed by a 20000-byte header, so the listener must act on
    // the opening bytes without needing the head to end.
    const std::string huge = "GET /callback?state=s1&code=c HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n";
    EXPECT_EQ(ask(waiting.listener.port(), huge).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(waiting.outcome.get().value_or(""), "c");

    // A peer that sends a bare request line and shuts its side without an empty line.
    auto second = Waiting::start("s1", "en");
    const int fd = connect_to(second.listener.port());
    ASSERT_GE(fd, 0);
    // No HTTP version and no empty line. shutdown(SHUT_WR) lets the listener's read reach the end
    // of input, and it must still act on what it received.
    const std::string line = "GET /callback?state=s1&code=d";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(second.outcome.get().value_or(""), "d");
    ::close(fd);
}

TEST(Listener, ASilentConnectionIsGivenUpAfterTheReadLimit) {
    auto waiting = Waiting::start("s1", "en");
    const int fd = connect_to(waiting.listener.port());
    ASSERT_GE(fd, 0);
    // Sends nothing; after the read limit the listener answers it 404 and the wait goes on.
    timeval limit{};
    // The client waits up to a minute, so this recv returns the listener's 404 rather than timing
    // out, as long as the listener's read limit is shorter than that.
    limit.tv_sec = 60;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    EXPECT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0).substr(0, 22), "HTTP/1.1 404 Not Found");
    ::close(fd);
    // Checked without waiting: the 404 sent to the silent connection did not end the wait.
    EXPECT_EQ(waiting.outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(ask(waiting.listener.port(), get("/callback?state=s1&code=c")).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(waiting.outcome.get().value_or(""), "c");
}

TEST(Listener, DeadlinePassesOnTheInjectedClockAndTheListenerCloses) {
    // Here the wait runs on the test thread itself, with a test::FakeClock that records every
    // sleep.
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
    // 600 seconds at 150 ms a pause is 4000 pauses. One more is recorded, 600000 / 150 + 1 = 4001,
    // before the deadline counts as past.
    EXPECT_EQ(sleeps.size(), 4001u);

    // The listener still accepts connections after the wait has returned; only close() releases
    // the port.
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

// ---- the whole sign-in against the stand-in --------------------------------------

// The value of a query parameter in an address, decoded.
std::string query_value(const std::string& address, const std::string& name) {
    // Returns empty both when the address has no query and when the name is absent, so a caller
    // cannot tell an empty value from a missing one.
    const auto question = address.find('?');
    if (question == std::string::npos) return {};
    const auto query = sign_in::parse_query(std::string_view(address).substr(question + 1));
    const auto found = query.find(name);
    return found == query.end() ? std::string{} : found->second;
}

// "http://127.0.0.1:P/rest" split into the origin and the rest.
std::pair<std::string, std::string> split_address(const std::string& address) {
    const auto slash = address.find('/', std::string("http://").size());
    if (slash == std::string::npos) return {address, "/"};
    return {address.substr(0, slash), address.substr(slash)};
}

// Plays the system browser: follows the authorization address to the account
// site, then its redirect to the loopback callback, on a thread of its own so
// the opener returns at once.
class Browser final : public SystemOpener {
public:
    // Changes the callback address before it is followed.
    std::function<std::string(std::string)> tamper = [](std::string address) { return address; };
    // When set, the Browser asks the listener for /favicon.ico before the callback and records
    // that answer's status and Content-Length in icon_answer.
    bool ask_for_icon_first = false;
    // When set, the address is recorded but never visited, so nothing ever reaches the listener.
    bool stay_away = false;
    // After the (tampered) callback, the callback as the account site sent it.
    bool then_genuine = false;

    // Every address is recorded. It is then visited on another thread, so the sign-in can go on to
    // wait for the callback.
    void open_with_system(const std::string& address) override {
        opened_.push_back(address);
        if (stay_away) return;
        visit_ = std::async(std::launch::async, [this, address] { follow(address); });
    }

    // Waits for the browser's visit to end.
    void join() {
        // get() rethrows anything that follow threw. After the first get valid() is false, so
        // calling join again, or when no visit was started, does nothing.
        if (visit_.valid()) visit_.get();
    }

    const std::vector<std::string>& opened() const { return opened_; }
    // These fields are written by the visit thread and should be read only after join.
    int authorize_status = 0;
    std::string icon_answer;
    int callback_status = 0;
    std::string callback_page;
    std::string callback_length;
    std::string genuine_page;

private:
    void follow(const std::string& address) {
        const auto [origin, rest] = split_address(address);
        httplib::Client site(origin);
        // The authorization answer is expected to be a redirect. Its Location, the callback built
        // by the account site, is read here and visited by this code after tamper has had the
        // chance to change it.
        auto authorized = site.Get(rest);
        if (!authorized) return;
        authorize_status = authorized->status;
        const std::string genuine = authorized->get_header_value("Location");
        std::string callback = tamper(genuine);
        const auto [loopback, target] = split_address(callback);
        httplib::Client listener(loopback);
        if (ask_for_icon_first) {
            auto icon = listener.Get("/favicon.ico");
            if (icon) icon_answer = std::to_string(icon->status) + " " + icon->get_header_value("Content-Length");
        }
        auto page = listener.Get(target);
        if (!page) return;
        callback_status = page->status;
        callback_page = page->body;
        callback_length = page->get_header_value("Content-Length");
        // then_genuine also visits the unchanged callback on the same listener, as if the real
        // answer had followed the tampered one.
        if (then_genuine) {
            if (auto real = listener.Get(split_address(genuine).second)) genuine_page = real->body;
        }
    }

    std::vector<std::string> opened_;
    std::future<void> visit_;
};

class SignIn : public ::testing::Test {
protected:
    // The account address gets a trailing '/'. The state folder is named after the process and the
    // test, so tests do not share a token file. It is cleared first, so a file left by an earlier
    // run cannot satisfy a check.
    void SetUp() override {
        service.start();
        settings.account = service.account_url() + "/";
        settings.device = "Kim's laptop";
        settings.lang = "en";
        settings.state_dir =
            std::filesystem::temp_directory_path() / ("dravik-sign-in-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(settings.state_dir);
    }
    // The browser thread is joined before the folder is removed, so a visit still in flight does
    // not outlive the test.
    void TearDown() override {
        browser.join();
        std::filesystem::remove_all(settings.state_dir);
    }

    // The clock, null by default, is passed to browser_sign_in unchanged, and the opener is this
    // fixture's Browser. Joining after the sign-in makes every field the Browser recorded final.
    Result<void> run(Clock* clock = nullptr) {
        SignInSeams seams;
        seams.clock = clock;
        seams.opener = &browser;
        auto outcome = browser_sign_in(settings, seams);
        browser.join();
        return outcome;
    }

    void expect_no_tokens() { EXPECT_FALSE(std::filesystem::exists(settings.state_dir / "tokens.json")); }

    test::StandIn service;
    Config settings;
    Browser browser;
};

TEST_F(SignIn, ConnectsAndStoresTheTokens) {
    settings.lang = "ko";
    ASSERT_TRUE(run().has_value());

    // The registration, exactly.
    const auto registrations = service.recorded(test::Endpoint::Register);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].method, "POST");
    EXPECT_EQ(registrations[0].target, "/account/oauth/register");
    EXPECT_EQ(registrations[0].content_type, "application/json");
    // The registered redirect address has no port, while the authorization below uses the port the
    // listener was given.
    EXPECT_EQ(registrations[0].body,
              R"({"client_name":"Kim's laptop","grant_types":["authorization_code","refresh_token"],)"
              R"("redirect_uris":["http://127.0.0.1/callback"],"response_types":["code"],)"
              R"("token_endpoint_auth_method":"none"})");

    // The address handed to the browser.
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string& address = browser.opened()[0];
    const std::string client_id = query_value(address, "client_id");
    const std::string redirect_uri = query_value(address, "redirect_uri");
    const std::string state = query_value(address, "state");
    const std::string challenge = query_value(address, "code_challenge");
    // state and code_challenge go in unencoded. Hex and base64url use only characters that
    // percent_encode keeps, so encoding them would change nothing.
    EXPECT_EQ(address, service.account_url() +
                           "/oauth/authorize?response_type=code&client_id=" + percent_encode(client_id) +
                           "&redirect_uri=" + percent_encode(redirect_uri) + "&scope=sync&state=" + state +
                           "&code_challenge=" + challenge + "&code_challenge_method=S256");
    EXPECT_NE(address.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:") && redirect_uri.ends_with("/callback"));
    EXPECT_EQ(state.size(), 24u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 43 characters: base64url without padding of a 32-byte SHA-256 digest, the same count the
    // Base64Url test works out.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(browser.authorize_status, 302);

    // The browser was answered before the exchange, in the settings' language.
    EXPECT_EQ(browser.callback_status, 200);
    EXPECT_EQ(browser.callback_page, sign_in::answer_page("ko", true));
    EXPECT_EQ(browser.callback_length, std::to_string(browser.callback_page.size()));

    // The exchange: the form in its order, with the verifier behind the challenge.
    const auto exchanges = service.recorded(test::Endpoint::Token);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].content_type, "application/x-www-form-urlencoded");
    // The leading '?' lets query_value parse the form body as if it were an address query.
    const std::string form = "?" + exchanges[0].body;
    const std::string verifier = query_value(form, "code_verifier");
    EXPECT_EQ(verifier.size(), 43u);
    // This ties the exchange to the authorization: the verifier sent now hashes to the challenge
    // sent before.
    EXPECT_EQ(pkce_challenge(verifier), challenge);
    EXPECT_EQ(exchanges[0].body, "grant_type=authorization_code&code=" + percent_encode(query_value(form, "code")) +
                                     "&client_id=" + percent_encode(client_id) +
                                     "&redirect_uri=" + percent_encode(redirect_uri) + "&code_verifier=" + verifier);
    for (const auto& request : {registrations[0], exchanges[0]}) EXPECT_NE(request.user_agent, "dravik-sync/0.2.0");

    // The token file holds this registration's client and working tokens.
    const auto tokens = load_tokens(settings.state_dir);
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->client_id, client_id);
    EXPECT_FALSE(tokens->access.empty());
    EXPECT_FALSE(tokens->refresh.empty());
    EXPECT_EQ(service.tokens_issued(), 1u);
}

TEST_F(SignIn, AnotherSignInRegistersAnewAndReplacesTheTokens) {
    ASSERT_TRUE(run().has_value());
    const auto first = load_tokens(settings.state_dir);
    // A fresh Browser clears the list of opened addresses and any settings from the first run; run
    // has already joined the previous visit.
    browser = Browser{};
    ASSERT_TRUE(run().has_value());
    const auto second = load_tokens(settings.state_dir);
    ASSERT_TRUE(first && second);
    // A second run registers a new client, and the token file is overwritten with the second run's
    // client and tokens.
    EXPECT_NE(first->client_id, second->client_id);
    EXPECT_NE(first->access, second->access);
    EXPECT_EQ(service.requests(test::Endpoint::Register), 2u);
}

TEST_F(SignIn, IconRequestIsAnswered404AndTheWaitGoesOn) {
    browser.ask_for_icon_first = true;
    ASSERT_TRUE(run().has_value());
    // 404 with a Content-Length of 0, as the listener answers every path other than the callback.
    EXPECT_EQ(browser.icon_answer, "404 0");
    EXPECT_EQ(browser.callback_page, sign_in::answer_page("en", true));
    EXPECT_TRUE(load_tokens(settings.state_dir).has_value());
}

// A callback that does not belong to this sign-in (another state, or none) is
// answered with the page saying so, exchanges nothing, and the sign-in goes on
// to complete with the browser's real callback. One with this sign-in's state
// but no code ends it.
TEST_F(SignIn, CallbackThatDoesNotBelongExchangesNothing) {
    const struct {
        const char* name;
        std::function<std::string(std::string)> tamper;
        bool completes;
    } cases[] = {
        {"wrong state",
         [](std::string a) {
             // Flips the first character of the state between 'f' and '0', so the state changes
             // whatever hex digit it held.
             const auto at = a.find("state=") + 6;
             a[at] = a[at] == 'f' ? '0' : 'f';
             return a;
         },
         true},
        {"state left out",
         [](std::string a) {
             // Removes state=value together with the '&' after it, or up to the end when it is the
             // last pair.
             const auto at = a.find("state=");
             const auto end = a.find('&', at);
             return a.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
         },
         true},
        {"code left out",
         [](std::string a) {
             const auto at = a.find("code=");
             const auto end = a.find('&', at);
             return a.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
         },
         false},
    };
    // Each case starts from a fresh Browser that also visits the genuine callback. The service's
    // counts are reset so that only this case's token exchanges are counted.
    for (const auto& c : cases) {
        browser = Browser{};
        browser.tamper = c.tamper;
        browser.then_genuine = true;
        service.reset_counts();
        auto outcome = run();
        EXPECT_EQ(browser.callback_page,
                  c.completes ? sign_in::not_this_sign_in_page("en") : sign_in::answer_page("en", false))
            << c.name;
        if (c.completes) {
            ASSERT_TRUE(outcome.has_value()) << c.name << ": " << error_text(outcome.error());
            EXPECT_EQ(browser.genuine_page, sign_in::answer_page("en", true)) << c.name;
            EXPECT_EQ(service.requests(test::Endpoint::Token), 1u) << c.name;
            EXPECT_TRUE(load_tokens(settings.state_dir).has_value()) << c.name;
            // Removes the token file, so the absence check in the failing case that follows starts
            // from nothing.
            std::filesystem::remove(settings.state_dir / "tokens.json");
            continue;
        }
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().kind, ErrorKind::Message) << c.name;
        EXPECT_EQ(outcome.error().text, "The answer from the browser did not belong to this sign-in. Try again.")
            << c.name;
        EXPECT_EQ(service.requests(test::Endpoint::Token), 0u) << c.name;
        expect_no_tokens();
    }
}

TEST_F(SignIn, RefusalInTheBrowserEndsWithItsError) {
    settings.lang = "es";
    service.set_authorize_error("access_denied");
    // Whether or not the site sends the state back with an error, the error is told.
    for (const bool drop_state : {false, true}) {
        browser = Browser{};
        // An answer without this sign-in's state does not end it: the real one does.
        browser.then_genuine = drop_state;
        if (drop_state) {
            // Drops the state pair when the site sent one; without this sign-in's state, the error
            // callback cannot end the wait.
            browser.tamper = [](std::string a) {
                const auto at = a.find("state=");
                if (at == std::string::npos) return a;
                const auto end = a.find('&', at);
                return a.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
            };
        }
        auto outcome = run();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, ErrorKind::Message);
        EXPECT_EQ(outcome.error().text, "dravik did not connect this computer (access_denied).");
        // Without the state, the error callback gets the not-this-sign-in page, and the genuine
        // callback that follows gets the Spanish failure page and ends the sign-in.
        EXPECT_EQ(browser.callback_page,
                  drop_state ? sign_in::not_this_sign_in_page("es") : sign_in::answer_page("es", false));
        if (drop_state) {
            EXPECT_EQ(browser.genuine_page, sign_in::answer_page("es", false));
        }
    }
    EXPECT_EQ(service.requests(test::Endpoint::Token), 0u);
    expect_no_tokens();
}

TEST_F(SignIn, NobodyAnswersBeforeTheDeadline) {
    test::FakeClock clock;
    browser.stay_away = true;
    // With a test clock and a browser that never visits, the sign-in ends at its deadline.
    auto outcome = run(&clock);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Message);
    EXPECT_EQ(outcome.error().text, "Nobody answered in the browser. Try signing in again.");
    ASSERT_EQ(browser.opened().size(), 1u);
    // The listener is gone with the sign-in.
    const std::string redirect_uri = query_value(browser.opened()[0], "redirect_uri");
    const auto port =
        static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(std::string("http://127.0.0.1:").size())));
    EXPECT_FALSE(can_connect(port));
    EXPECT_EQ(service.requests(test::Endpoint::Token), 0u);
    expect_no_tokens();
}

TEST_F(SignIn, RegistrationRefused) {
    const struct {
        const char* name;
        std::function<void(test::StandIn&)> fault;
        SyncError expected;
    } cases[] = {
        {"status and error",
         [](test::StandIn& s) { s.fail_next(test::Endpoint::Register, 400, 1, "invalid_redirect_uri"); },
         SyncError::server(400, "invalid_redirect_uri")},
        {"the description wins",
         [](test::StandIn& s) {
             s.raw_next(test::Endpoint::Register, R"({"error":"e","error_description":"Too many apps"})", 429);
         },
         SyncError::server(429, "Too many apps")},
        {"no reason", [](test::StandIn& s) { s.raw_next(test::Endpoint::Register, "<html>busy</html>", 503); },
         SyncError::server(503, "no reason given")},
        {"no client id", [](test::StandIn& s) { s.raw_next(test::Endpoint::Register, R"({"client_id":7})", 201); },
         SyncError::server(0, "dravik did not accept this app")},
        {"a sign-in page of the network", [](test::StandIn& s) { s.html_next(test::Endpoint::Register); },
         SyncError::server(0, "dravik did not accept this app")},
    };
    // Each fault sets what the register endpoint answers. Registration fails before the browser
    // would be opened, so opened() must stay empty. A client_id that is a number, and an HTML
    // page, both count as the app not being accepted, with status 0.
    for (const auto& c : cases) {
        browser = Browser{};
        c.fault(service);
        auto outcome = run();
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().kind, c.expected.kind) << c.name;
        EXPECT_EQ(outcome.error().status, c.expected.status) << c.name;
        EXPECT_EQ(outcome.error().text, c.expected.text) << c.name;
        EXPECT_TRUE(browser.opened().empty()) << c.name;
    }
    expect_no_tokens();
}

TEST_F(SignIn, AccountSiteOutOfReachIsANetworkError) {
    const std::string account = service.account_url();
    // With the service stopped, nothing answers at its address, so the error is of kind Network
    // and carries some text.
    service.stop();
    settings.account = account;
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Network);
    EXPECT_FALSE(outcome.error().text.empty());
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(SignIn, AnAccountSiteAtAPlainHttpAddressElsewhereIsRefused) {
    // .invalid is a reserved name that never resolves. The refusal comes back with kind Message,
    // not Network, and its text names the https rule.
    settings.account = "http://account.invalid";
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Message);
    EXPECT_EQ(outcome.error().text,
              "Plain http is allowed only for this computer's own addresses; this address needs https://.");
    EXPECT_TRUE(browser.opened().empty());
    expect_no_tokens();
}

TEST_F(SignIn, ExchangeRefusedAfterTheBrowserShowedSuccess) {
    const struct {
        const char* name;
        std::function<void(test::StandIn&)> fault;
        SyncError expected;
    } cases[] = {
        {"refused", [](test::StandIn& s) { s.fail_next(test::Endpoint::Token, 400, 1, "invalid_grant"); },
         SyncError::server(400, "invalid_grant")},
        {"no refresh token",
         [](test::StandIn& s) { s.raw_next(test::Endpoint::Token, R"({"access_token":"a","token_type":"bearer"})"); },
         SyncError::server(0, "dravik gave no key")},
        {"access token not a text",
         [](test::StandIn& s) { s.raw_next(test::Endpoint::Token, R"({"access_token":1,"refresh_token":"r"})"); },
         SyncError::server(0, "dravik gave no key")},
        {"not JSON", [](test::StandIn& s) { s.html_next(test::Endpoint::Token); },
         SyncError::server(0, "dravik gave no key")},
    };
    // In every case the browser had already been shown the success page before the exchange
    // failed, and no token file may be left behind.
    for (const auto& c : cases) {
        browser = Browser{};
        c.fault(service);
        auto outcome = run();
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().kind, c.expected.kind) << c.name;
        EXPECT_EQ(outcome.error().status, c.expected.status) << c.name;
        EXPECT_EQ(outcome.error().text, c.expected.text) << c.name;
        EXPECT_EQ(browser.callback_page, sign_in::answer_page("en", true)) << c.name;
        expect_no_tokens();
    }
}

TEST_F(SignIn, NoRandomNumbersNoSignIn) {
    SignInSeams seams;
    seams.opener = &browser;
    struct Empty final : RandomSource {
        // Every fill fails, so no random values are available. The sign-in stops before opening
        // the browser, and its error text is its own rather than the one the source gave.
        Result<void> fill(std::span<unsigned char>) override { return fail(SyncError::message("entropy pool empty")); }
    } empty;
    seams.random = &empty;
    auto outcome = browser_sign_in(settings, seams);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, "the system gave no random numbers");
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(SignIn, TokensThatCannotBeSavedAreAnIoError) {
    std::filesystem::create_directories(settings.state_dir.parent_path());
    { std::ofstream(settings.state_dir) << "a file where the folder belongs"; }
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Io);
    // The file is removed here because TearDown's remove_all is left to the fixture only for the
    // folder path it created.
    std::filesystem::remove(settings.state_dir);
}

}  // namespace
}  // namespace dravik
