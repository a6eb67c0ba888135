/*
 * Exercises HttpAgent against a local ScriptedServer whose routes are all registered in the
 * fixture's SetUp before start(). Those routes record each request into Seen, and they serve
 * fixed, streamed, truncated, chunked or delayed answers. Each test builds an HttpRequest and
 * sends it through an agent. It then reads the answer with read, or with read_all under a byte
 * limit, and compares both the answer and what the server recorded. Seen is written by handlers on
 * the server's threads and read by the test, so record and readers share its mutex. Tests outside
 * the fixture cover the plain-http address rule, cancellation through HttpCancel, and path_segment
 * escaping.
 */
#include "dravik/service/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "dravik_test/scripted_server.hpp"

namespace dravik {
namespace {

using test::ScriptedServer;

// The most of an answer the tests read.
constexpr std::size_t kLimit = 1u << 20;

// Most fields hold only the latest request the echo handler saw and are overwritten on every call.
// remote_ports instead accumulates the client port of every request, so its size counts the
// distinct connections used.
struct Seen {
    std::mutex mutex;
    std::string method, path, body, content_type, user_agent, authorization, content_length;
    std::multimap<std::string, std::string> params;
    std::set<int> remote_ports;

    // The lock covers the whole copy, so a reader holding mutex sees one request's fields, never a
    // mix of two. get_header_value yields an empty string for an absent header, which is what the
    // tests compare against when nothing arrived.
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        method = req.method;
        path = req.path;
        body = req.body;
        content_type = req.get_header_value("Content-Type");
        user_agent = req.get_header_value("User-Agent");
        authorization = req.get_header_value("Authorization");
        content_length = req.get_header_value("Content-Length");
        params = req.params;
        remote_ports.insert(req.remote_port);
    }
};

// Every test gets a fresh server with the same routes and a default HttpAgent; seen starts empty,
// so an empty method means no echo request arrived.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One handler serves both GET and POST on /echo, so the method the client used shows only
        // through seen.method.
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            seen.record(req);
            res.set_content("{\"ok\":true}", "application/json");
        };
        server.http().Get("/echo", echo);
        server.http().Post("/echo", echo);
        // An error status with a JSON body, used to show that a 404 comes back as a readable
        // answer rather than as a failed send.
        server.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"gone\"}", "application/json");
        });
        // The test expects status 302 from this route, which holds only if the agent hands back
        // the redirect instead of following its Location.
        server.http().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "http://127.0.0.2:1/elsewhere");
        });
        server.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // Announces kBig bytes and generates them on demand, at most 100000 per call. The byte
            // at position p is p % 251, so a reader can check every position: offset 250 holds
            // 250, and offset 251 holds 0 again.
            res.set_content_provider(kBig, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::string block(std::min<size_t>(length, 100000), '\0');
                                         for (size_t i = 0; i < block.size(); ++i)
                                             block[i] = static_cast<char>((offset + i) % 251);
                                         sink.write(block.data(), block.size());
                                         return true;
                                     });
        });
        // Announces 100 bytes but writes only 40 on the first call and returns false on the next.
        // The client therefore receives a body shorter than its Content-Length.
        server.http().Get("/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;  // breaks the connection
                                         sink.write(std::string(40, 'x').data(), 40);
                                         return true;
                                     });
        });
        // No length is announced. Blocks of 65536 spaces are sent until the offset reaches 3 *
        // kLimit, which is exactly 48 blocks or 3 MiB, then done() ends the chunked body. That
        // places it above kLimit and below 4 * kLimit.
        server.http().Get("/unannounced", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 3 * kLimit) {
                    sink.done();
                    return true;
                }
                const std::string block(65536, ' ');
                sink.write(block.data(), block.size());
                return true;
            });
        });
        // Sleeps 2500 ms before answering, longer than the 1000 ms read timeout of
        // StalledAnswerEndsAfterTheReadTimeOut.
        server.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            res.set_content("late", "text/plain");
        });
        server.start();
    }

    // 5 * 1024 * 1024 + 17 = 5242897 bytes, which is 80 full 65536-byte blocks plus 17. The last
    // read of the block test is therefore partial.
    static constexpr size_t kBig = 5 * 1024 * 1024 + 17;
    ScriptedServer server;
    Seen seen;
    HttpAgent agent;
};

// The query values hold a space, &, =, / and a non-ASCII letter, and they must reach the server
// unchanged and unsplit, so the agent has to percent-encode them. The answer header is asked for
// with a lowercase name while the server sets Content-Type, so the lookup must ignore case.
TEST_F(HttpTest, GetCarriesUserAgentHeadersAndEncodedQuery) {
    HttpRequest request;
    request.url = server.url() + "/echo";
    request.headers = {{"Authorization", "Bearer abc"}};
    request.query = {{"cursor", "-1"}, {"odd", "a b&c=d/é"}};
    auto answer = agent.send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->header("content-type"), "application/json");
    EXPECT_EQ(answer->read_all(kLimit).value(), "{\"ok\":true}");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.user_agent, "dravik-sync/0.2.0");
    EXPECT_EQ(seen.authorization, "Bearer abc");
    EXPECT_EQ(seen.params.find("cursor")->second, "-1");
    EXPECT_EQ(seen.params.find("odd")->second, "a b&c=d/é");
}

// Pairs a body with the exact bytes and Content-Type the server must see; an empty content_type
// means the type is not checked.
struct BodyCase {
    const char* name;
    HttpBody body;
    std::string received;
    std::string content_type;
};

TEST_F(HttpTest, PostBodiesArriveWhole) {
    const std::string streamed(300000, 's');
    size_t at = 0;
    // Hands out up to space bytes of streamed per call and 0 once at reaches the end. Because at
    // is captured by reference and never reset, the reader can be drained only once, which matches
    // the single stream case.
    ByteReader reader = [&](char* buffer, size_t space) {
        size_t n = std::min(space, streamed.size() - at);
        std::memcpy(buffer, streamed.data() + at, n);  // NOLINT(bugprone-not-null-terminated-result): bytes, not a text
        at += n;
        return n;
    };
    // The bytes case is built with an explicit length of 3, so its embedded NUL must survive. The
    // form case expects +, / and = encoded as %2B, %2F and %3D, and the 300000-byte stream is
    // larger than any single read.
    const BodyCase cases[] = {
        {"empty", HttpBody::empty(), "", ""},
        {"bytes", HttpBody::of_bytes(std::string("a\0b", 3), "application/octet-stream"), std::string("a\0b", 3),
         "application/octet-stream"},
        {"json", HttpBody::json("{\"a\":1}"), "{\"a\":1}", "application/json"},
        {"form", HttpBody::form({{"grant_type", "refresh_token"}, {"refresh_token", "r+/="}}),
         "grant_type=refresh_token&refresh_token=r%2B%2F%3D", "application/x-www-form-urlencoded"},
        {"stream", HttpBody::stream(reader, streamed.size(), "application/octet-stream"), streamed,
         "application/octet-stream"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = "POST";
        request.url = server.url() + "/echo";
        request.body = c.body;
        auto answer = agent.send(request);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
        EXPECT_EQ(answer->status(), 200) << c.name;
        // The answer is read whole before seen is checked. The handler records before it answers,
        // so seen then holds this request.
        EXPECT_TRUE(answer->read_all(kLimit)) << c.name;
        EXPECT_EQ(seen.method, "POST") << c.name;
        EXPECT_EQ(seen.body, c.received) << c.name;
        // Every body, including the empty one ("0"), must arrive with an exact Content-Length.
        EXPECT_EQ(seen.content_length, std::to_string(c.received.size())) << c.name;
        if (!c.content_type.empty()) {
            EXPECT_EQ(seen.content_type, c.content_type) << c.name;
        }
    }
}

TEST_F(HttpTest, ErrorStatusesAndRedirectsComeBackAsAnswers) {
    HttpRequest missing;
    missing.url = server.url() + "/missing";
    auto answer = agent.send(missing);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 404);
    EXPECT_EQ(answer->read_all(kLimit).value(), "{\"error\":\"gone\"}");

    HttpRequest moved;
    moved.url = server.url() + "/moved";
    auto redirect = agent.send(moved);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status(), 302);
}

// Reads may return fewer bytes than asked for, so each byte is compared against its absolute
// position total + i. A lost, repeated or reordered block therefore clears intact.
TEST_F(HttpTest, LargeBodyStreamsInBlocksAndArrivesIntact) {
    HttpRequest request;
    request.url = server.url() + "/big";
    auto answer = agent.send(request);
    ASSERT_TRUE(answer);
    std::vector<char> block(65536);
    size_t total = 0;
    bool intact = true;
    while (true) {
        auto n = answer->read(block.data(), block.size());
        ASSERT_TRUE(n) << n.error().text;
        // A read of 0 bytes marks the end of the body.
        if (*n == 0) break;
        ASSERT_LE(*n, block.size());
        for (size_t i = 0; i < *n; ++i)
            if (block[i] != static_cast<char>((total + i) % 251)) intact = false;
        total += *n;
    }
    EXPECT_EQ(total, kBig);
    EXPECT_TRUE(intact);
}

// An answer longer than its reader's limit is not read whole, whether its
// length was announced or not; one within it is.
TEST_F(HttpTest, AnswerBeyondTheLimitIsNotReadWhole) {
    // kLimit (1 MiB) is below both bodies, which are 5 MiB + 17 and 3 MiB. kBig exactly fits /big,
    // and 4 * kLimit exceeds the 3 MiB of /unannounced.
    const struct {
        const char* path;
        std::size_t limit;
        bool whole;
    } cases[] = {
        {"/big", kLimit, false},
        {"/big", kBig, true},
        {"/unannounced", kLimit, false},
        {"/unannounced", 4 * kLimit, true},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = server.url() + c.path;
        auto answer = agent.send(request);
        ASSERT_TRUE(answer) << c.path;
        // The outer result fails only on a read error. An inner empty value means the body went
        // past the limit.
        auto body = answer->read_all(c.limit);
        ASSERT_TRUE(body) << c.path;
        EXPECT_EQ(body->has_value(), c.whole) << c.path << " " << c.limit;
    }
}

// A bearer token never travels unencrypted: plain http reaches only this
// computer's own addresses; anything else is refused before any connection.
TEST(PlainHttp, OnlyForThisComputersOwnAddresses) {
    const std::string refused =
        "Plain http is allowed only for this computer's own addresses; this address needs https://.";
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"http://example.invalid/sync/info", false},
        {"http://10.255.255.1/sync/info", false},
        {"HTTP://dravik.invalid/", false},
        {"http://127.0.0.1.example.invalid/", false},
        {"http://[::ffff:10.0.0.1]/", false},
        {"http://127.0.0.1:1/", true},
        {"http://127.9.9.9:1/", true},
        {"http://[::1]:1/", true},
        {"http://localhost:1/", true},
        {"https://example.invalid/", true},
    };
    HttpAgent agent;
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.headers = {{"Authorization", "Bearer secret"}};
        auto answer = agent.send(request);
        ASSERT_FALSE(answer) << c.url;  // nothing listens at any of them
        if (c.allowed) {
            EXPECT_EQ(answer.error().kind, ErrorKind::Network) << c.url;
        } else {
            EXPECT_EQ(answer.error().kind, ErrorKind::Message) << c.url;
            EXPECT_EQ(answer.error().text, refused) << c.url;
        }
    }
}

// An address without a scheme would be guessed as plain http by the HTTP
// client: it is refused before any connection, so the bearer token never
// reaches whoever listens there.
TEST_F(HttpTest, AnAddressWithoutASchemeIsRefusedAndNothingIsSent) {
    // The port is the running server's, so each scheme-less address would reach /echo if the agent
    // guessed http for it.
    const std::string port = std::to_string(server.port());
    // Covers host:port/path, localhost, a scheme-relative // form and the empty string.
    for (const std::string& url : {"127.0.0.1:" + port + "/echo", "localhost:" + port + "/echo",
                                   "//127.0.0.1:" + port + "/echo", std::string()}) {
        HttpRequest request;
        request.url = url;
        request.headers = {{"Authorization", "Bearer secret"}};
        auto answer = agent.send(request);
        ASSERT_FALSE(answer) << url;
        EXPECT_EQ(answer.error().kind, ErrorKind::Message) << url;
        EXPECT_EQ(answer.error().text, plain_http_refused().text) << url;
    }
    // seen is locked because server threads write it; an empty method shows that no handler ran.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, "") << "a request reached the server";
    EXPECT_EQ(seen.authorization, "");
}

// A body cut short must fail read_all with Network, rather than come back shorter or as over the
// limit.
TEST_F(HttpTest, BodyShorterThanAnnouncedIsANetworkError) {
    HttpRequest request;
    request.url = server.url() + "/short";
    auto answer = agent.send(request);
    ASSERT_TRUE(answer);
    auto body = answer->read_all(kLimit);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::Network);
    EXPECT_FALSE(body.error().text.empty());
}

// The server is started and then stopped, so the URL names a port that was bound and now has no
// listener. The test waits 50 ms after the stop before sending.
TEST_F(HttpTest, NoListenerIsANetworkErrorWithADescription) {
    ScriptedServer closed;
    closed.start();
    const std::string url = closed.url() + "/x";
    closed.http().stop();
    HttpRequest request;
    request.url = url;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto answer = agent.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Network);
    EXPECT_FALSE(answer.error().text.empty());
}

// The 1000 ms read timeout is shorter than the 2500 ms the /slow handler sleeps, so send fails
// with Network before any head arrives.
TEST_F(HttpTest, StalledAnswerEndsAfterTheReadTimeOut) {
    AgentOptions quick;
    quick.read_timeout = std::chrono::milliseconds(1000);
    quick.write_timeout = std::chrono::milliseconds(1000);
    HttpAgent impatient(quick);
    HttpRequest request;
    request.url = server.url() + "/slow";
    auto answer = impatient.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Network);
}

// Each answer is read whole before the next send. One remote port across three requests means all
// three used one connection.
TEST_F(HttpTest, SequentialRequestsReuseTheConnection) {
    for (int i = 0; i < 3; ++i) {
        HttpRequest request;
        request.url = server.url() + "/echo";
        auto answer = agent.send(request);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->read_all(kLimit));
    }
    EXPECT_EQ(seen.remote_ports.size(), 1u);
}

// A CR LF inside a header value is refused before sending. The error text must not echo the
// injected header, and the empty seen.method shows that nothing reached the server.
TEST_F(HttpTest, HeaderWithALineBreakIsRefusedBeforeSending) {
    HttpRequest request;
    request.url = server.url() + "/echo";
    request.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    auto answer = agent.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text.find("Evil"), std::string::npos);
    EXPECT_TRUE(seen.method.empty());
}

TEST(HttpCancelTest, EndsARequestWaitingForItsHeadOrItsBodyAndEveryLaterOne) {
    std::atomic<int> arrived{0};
    std::atomic<bool> released{false};
    // Blocks a handler until released is set, polling every 10 ms for at most 300 rounds (3 s), so
    // a failed test cannot hold the server for ever.
    auto hold = [&] {
        for (int i = 0; i < 300 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    ScriptedServer server;
    server.http().Get("/late-head", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        hold();
        res.set_content("late", "text/plain");
    });
    server.http().Get("/late-body", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("first", 5);
                return true;
            }
            hold();
            sink.write("second", 6);
            sink.done();
            return true;
        });
    });
    server.start();
    // Polls arrived for up to 500 × 10 ms (5 s). Cancelling only once both handlers have been
    // entered makes sure both requests are waiting on the server.
    auto wait_for_arrivals = [&](int count) {
        for (int i = 0; i < 500 && arrived < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(arrived, count);
    };

    HttpAgent plain;
    HttpCancel cancel;
    // cancellable is tied to cancel while plain is not; plain is used after the cancel to show it
    // still works.
    const HttpAgent cancellable = plain.with_cancel(cancel);
    HttpRequest late_head;
    late_head.url = server.url() + "/late-head";
    HttpRequest late_body;
    late_body.url = server.url() + "/late-body";

    // A body under way: its first bytes came, the rest is held.
    auto body_answer = cancellable.send(late_body);
    ASSERT_TRUE(body_answer) << error_text(body_answer.error());
    char first[5];
    // Reading exactly the 5 bytes of "first" leaves this body under way, with its second chunk
    // held by hold.
    ASSERT_EQ(body_answer->read(first, sizeof first).value_or(0), 5u);

    // A head that is held, on another thread.
    auto head_answer = std::async(std::launch::async, [&] { return cancellable.send(late_head); });
    wait_for_arrivals(2);
    cancel.cancel();
    EXPECT_TRUE(cancel.cancelled());
    const auto head = head_answer.get();
    ASSERT_FALSE(head);  // without the cancel, "late" would have come
    EXPECT_EQ(head.error().kind, ErrorKind::Network);
    const auto rest = body_answer->read_all(1 << 20);
    ASSERT_FALSE(rest);  // without the cancel, "second" would have come
    EXPECT_EQ(rest.error().kind, ErrorKind::Network);

    // Later requests fail before anything is sent; the agent without the cancel still works.
    EXPECT_FALSE(cancellable.send(late_head));
    EXPECT_EQ(arrived, 2);
    // Setting released lets the held handlers return at once, so plain's request is answered
    // without waiting out hold.
    released = true;
    auto plain_answer = plain.send(late_head);
    ASSERT_TRUE(plain_answer);
    const auto plain_text = plain_answer->read_all(1 << 20);
    // The outer check is for a read error; the inner one means the body fitted the limit.
    ASSERT_TRUE(plain_text && *plain_text);
    EXPECT_EQ(**plain_text, "late");
}

// Whole-dot segments, /, ?, =, #, space and % are escaped, so an identifier stays one path
// segment. A dot inside a name, as in a.b, is kept. %2e becomes %252e, so it cannot be decoded
// back to a dot.
TEST(PathSegment, IdentifiersCannotChangeTheTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc123", "abc123"}, {"a.b", "a.b"}, {"a/b", "a%2Fb"}, {"a?at=9", "a%3Fat%3D9"}, {"a#f", "a%23f"},
        {"..", "%2E%2E"},     {".", "%2E"},   {"%2e", "%252e"}, {"a b", "a%20b"},
    };
    for (const auto& [id, segment] : cases) EXPECT_EQ(path_segment(id), segment) << id;
}

}  // namespace
}  // namespace dravik
