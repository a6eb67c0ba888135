/*
 * Tests the API client against one loopback scripted server that plays two parts: the sync
 * service, which accepts a single access token, and the account site's token endpoint. The tests
 * cover how get_json and post_json recover from a refused token, how tokens and their lock are
 * shared across clients and threads, how HTTP statuses become answers or errors, how plain http is
 * refused, and how an overall answer deadline is enforced. The fixture's route handlers record
 * each request under one mutex. Tests script the refresh answers by setting fixture fields before
 * they send requests. A raw-socket TrickleServer sends an answer one byte at a time to exercise
 * the deadline.
 */
#include "dravik/service/client.hpp"
#include "dravik/service/json_answer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "dravik_test/fake_clock.hpp"
#include "dravik_test/scripted_server.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

using nlohmann::json;
using test::ScratchFolder;
using test::ScriptedServer;

// A service that accepts one access token, and an account site that trades
// refresh tokens, both on one loopback server.
class ClientTest : public ::testing::Test {
protected:
    // Every route is registered before start(), so the server answers all of them from its first
    // request.
    void SetUp() override {
        // The request succeeds only when its Authorization header equals "Bearer " + valid_access.
        // Any other token is answered 401, and on_refused runs first.
        server.http().Get("/sync/info", [this](const httplib::Request& req, httplib::Response& res) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                last_path = req.path;
                last_authorization = req.get_header_value("Authorization");
                ++service_requests;
                if (last_authorization == "Bearer " + valid_access) {
                    res.set_content(R"({"ok":true})", "application/json");
                    return;
                }
                // The hook is copied while the lock is held and run only after the lock is
                // released. Hooks such as the two-thread one lock the same non-recursive mutex
                // themselves, so running the hook under the lock would deadlock.
                hook = on_refused;
            }
            if (hook) hook();
            res.status = 401;
            res.set_content(R"({"error":"refused"})", "application/json");
        });
        // Counts each refresh and records its form and Authorization header, then answers with the
        // scripted status, body and type. A 200 with refresh_grants set makes "a1" the accepted
        // token, so the resent request succeeds.
        server.http().Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++refreshes;
            refresh_form = req.body;
            refresh_authorization = req.get_header_value("Authorization");
            res.status = refresh_status;
            res.set_content(refresh_body, refresh_type);
            if (refresh_status == 200 && refresh_grants) valid_access = "a1";
        });
        // Echo route: the status comes from the digits in the path, and the body and content type
        // come from query parameters. For example, /status/404?body=... answers 404 with that
        // body, and an empty type falls back to application/json.
        auto scripted = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                last_path = req.path;
                last_body = req.body;
                last_authorization = req.get_header_value("Authorization");
            }
            res.status = std::stoi(req.matches[1]);
            auto type = req.get_param_value("type");
            res.set_content(req.get_param_value("body"), type.empty() ? "application/json" : type);
        };
        server.http().Get(R"(/status/(\d+))", scripted);
        server.http().Post(R"(/status/(\d+))", scripted);
        // Same echo route under a /k/abc server path, for clients in key mode.
        server.http().Get(R"(/k/abc/status/(\d+))", scripted);
        server.start();
    }

    // The trailing "/" and "//" are deliberate. The pair-engine test expects client->server and
    // client->account to equal server.url() with no slash, so the client has to trim them.
    Config config() const {
        Config c;
        c.server = server.url() + "/";
        c.account = server.url() + "//";
        c.state_dir = state.path();
        return c;
    }

    // Tokens are saved before the client is built, because make_api_client reads them from the
    // state folder. The default access token "a0" is refused by the service, which forces a
    // refresh on the first request; passing "a1" avoids that refresh.
    ApiClient signed_in_client(const Tokens& tokens = {"cid", "a0", "r0"}) {
        EXPECT_TRUE(save_tokens(tokens, state.path()));
        auto client = make_api_client(config(), clock);
        EXPECT_TRUE(client);
        return *client;
    }

    ScratchFolder state;
    ScriptedServer server;
    test::FakeClock clock;

    std::mutex mutex;  // guards everything below
    std::string valid_access = "a1";
    // Runs on each refused /sync/info request, before the 401 is sent, outside the mutex.
    std::function<void()> on_refused;
    int service_requests = 0;
    int refreshes = 0;
    int refresh_status = 200;
    std::string refresh_body = R"({"access_token":"a1","refresh_token":"r1","token_type":"bearer"})";
    std::string refresh_type = "application/json";
    // When false, a successful refresh leaves valid_access as it was, so the resent request is
    // refused again.
    bool refresh_grants = true;
    std::string refresh_form, refresh_authorization;
    std::string last_path, last_body, last_authorization;
};

// "a0" is refused, one refresh trades "r0" for "a1" and "r1", and the request is resent with "a1".
// The new pair is also written to the tokens file.
TEST_F(ClientTest, RefusedTokenIsRefreshedSavedAndTheRequestResent) {
    ApiClient client = signed_in_client();
    auto info = get_json(client, "/sync/info", {});
    ASSERT_TRUE(info) << error_text(info.error());
    EXPECT_EQ((*info)["ok"], true);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(refresh_form, "grant_type=refresh_token&refresh_token=r0&client_id=cid");
    // The refresh carries client_id in its form and sends no Authorization header.
    EXPECT_EQ(refresh_authorization, "");
    EXPECT_EQ(last_authorization, "Bearer a1");
    EXPECT_EQ(load_tokens(state.path()), (Tokens{"cid", "a1", "r1"}));
}

// Before the 401 arrives, the hook puts the accepted token into the shared in-memory tokens. The
// client sees that its token changed since it sent the request and only resends: two service
// requests, no refresh.
TEST_F(ClientTest, TokenReplacedByAnotherThreadIsOnlyResent) {
    ApiClient client = signed_in_client();
    on_refused = [&] {
        std::lock_guard lock(client.tokens->mutex);
        client.tokens->tokens.access = "a1";
    };
    auto info = get_json(client, "/sync/info", {});
    ASSERT_TRUE(info) << error_text(info.error());
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(service_requests, 2);
}

// The hook writes fresh tokens to disk while the request is being refused. The client reloads them
// instead of refreshing, and adopts the new client id as well.
TEST_F(ClientTest, TokensStoredByAnotherEngineAreAdoptedWithoutARefresh) {
    ApiClient client = signed_in_client();
    on_refused = [&] { ASSERT_TRUE(save_tokens({"cid2", "a1", "r1"}, state.path())); };
    auto info = get_json(client, "/sync/info", {});
    ASSERT_TRUE(info) << error_text(info.error());
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(client.tokens->tokens, (Tokens{"cid2", "a1", "r1"}));
}

TEST_F(ClientTest, ClientsOfOneTokensFolderShareOneTokensLock) {
    ApiClient main = signed_in_client();
    Config pair_config = config();
    // With state_base pointing at the main folder, the pair client reads its tokens from there and
    // shares the main client's tokens object, as the pointer comparison shows.
    pair_config.state_base = pair_config.state_dir;
    pair_config.state_dir = state.path() / "folders" / "0123456789ab";
    pair_config.pair = Pair{"0123456789ab", state.path() / "Work", "Work", false};
    auto pair = make_api_client(pair_config, clock);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->tokens, main.tokens);

    // A refresh by one is the other's token at once.
    auto info = get_json(*pair, "/sync/info", {});
    ASSERT_TRUE(info) << error_text(info.error());
    // main now holds "a1" through the shared object, so it succeeds without a second refresh.
    ASSERT_TRUE(get_json(main, "/sync/info", {}));
    EXPECT_EQ(refreshes, 1);

    // A client built after a new sign-in stored other tokens brings them to all.
    ASSERT_TRUE(save_tokens({"cid9", "a9", "r9"}, state.path()));
    // Building a client reloads the tokens from disk into the shared object, so main sees "cid9"
    // too.
    auto later = make_api_client(config(), clock);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->tokens, main.tokens);
    EXPECT_EQ(main.tokens->tokens, (Tokens{"cid9", "a9", "r9"}));

    // Another tokens folder has a lock of its own.
    ScratchFolder elsewhere;
    ASSERT_TRUE(save_tokens({"cid", "a0", "r0"}, elsewhere.path()));
    Config other = config();
    other.state_dir = elsewhere.path();
    auto apart = make_api_client(other, clock);
    ASSERT_TRUE(apart);
    EXPECT_NE(apart->tokens, main.tokens);
}

// One failed recovery: the token endpoint's scripted answer and the error the request must end
// with.
struct RefreshCase {
    const char* name;
    int status;
    std::string body;
    std::string type;
    bool grants;  // the service accepts the new token afterwards
    ErrorKind kind;
    std::string text;
};

// Each case makes exactly one refresh attempt and ends with the listed error kind and text. The
// refresh token "r0" must never appear in the error text.
TEST_F(ClientTest, FailedRecoveriesAndWhatTheyBecome) {
    const RefreshCase cases[] = {
        {"refresh refused 400", 400, R"({"error":"invalid_grant"})", "application/json", true, ErrorKind::SignedOut,
         ""},
        {"refresh refused 401", 401, "", "text/plain", true, ErrorKind::SignedOut, ""},
        {"account site down", 502, "", "text/plain", true, ErrorKind::Network, "the server answered 502"},
        {"account site teapot", 418, "", "text/plain", true, ErrorKind::Network, "the server answered 418"},
        {"no refresh token", 200, R"({"access_token":"a1"})", "application/json", true, ErrorKind::SignedOut, ""},
        {"token not a string", 200, R"({"access_token":1,"refresh_token":"r1"})", "application/json", true,
         ErrorKind::SignedOut, ""},
        {"html page", 200, "<html>sign in to the hotel wifi</html>", "text/html", true, ErrorKind::Network,
         "the sign-in answer was not JSON"},
        {"second refusal", 200, R"({"access_token":"a9","refresh_token":"r9"})", "application/json", false,
         ErrorKind::SignedOut, ""},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            // "never" matches no token, so in the second-refusal case even the newly granted "a9"
            // is refused. That ends as SignedOut, still with one refresh.
            valid_access = c.grants ? "a1" : "never";
            refresh_status = c.status;
            refresh_body = c.body;
            refresh_type = c.type;
            refresh_grants = c.grants;
            refreshes = 0;
        }
        ApiClient client = signed_in_client();
        auto info = get_json(client, "/sync/info", {});
        ASSERT_FALSE(info) << c.name;
        EXPECT_EQ(info.error().kind, c.kind) << c.name;
        EXPECT_EQ(info.error().text, c.text) << c.name;
        EXPECT_EQ(refreshes, 1) << c.name;
        if (c.grants) {
            // A failed refresh leaves the tokens file as it was. The second-refusal case is left
            // out because its refresh did answer with new tokens.
            EXPECT_EQ(load_tokens(state.path()), (Tokens{"cid", "a0", "r0"})) << c.name;
        }
        EXPECT_EQ(error_text(info.error()).find("r0"), std::string::npos) << c.name;
    }
}

// A copied ApiClient shares the tokens object. The hook holds each refused request until both have
// been refused with "a0", so the two recoveries overlap and must still share a single refresh.
TEST_F(ClientTest, TwoThreadsRefusedTogetherShareOneRefresh) {
    ApiClient client = signed_in_client();
    ApiClient watcher_copy = client;
    std::condition_variable both_refused;
    int refused = 0;
    on_refused = [&] {
        // wait_for releases the fixture mutex while waiting, so the other thread's handler can
        // count its refusal. The 10-second bound keeps a broken client from hanging the test.
        std::unique_lock lock(mutex);
        ++refused;
        both_refused.notify_all();
        both_refused.wait_for(lock, std::chrono::seconds(10), [&] { return refused >= 2; });
    };
    Result<json> first, second;
    std::thread a([&] { first = get_json(client, "/sync/info", {}); });
    std::thread b([&] { second = get_json(watcher_copy, "/sync/info", {}); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << error_text(first.error());
    ASSERT_TRUE(second) << error_text(second.error());
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(refreshes, 1);
}

// A /k/<key>/ server means key mode: no Authorization header and an empty content prefix. Request
// paths are appended to the server path, so "/status/200" reaches "/k/abc/status/200". A 401 then
// ends as SignedOut with no refresh.
TEST_F(ClientTest, KeyModeSendsNoTokenAndARefusalIsFinal) {
    Config c = config();
    c.server = server.url() + "/k/abc/";
    auto client = make_api_client(c, clock);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->key_mode());
    EXPECT_EQ(client->content_prefix, "");
    auto ok = get_json(*client, "/status/200", {{"body", R"({"x":1})"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(last_authorization, "");
    EXPECT_EQ(last_path, "/k/abc/status/200");
    auto refused = get_json(*client, "/status/401", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::SignedOut);
    EXPECT_EQ(refreshes, 0);
}

// Without tokens, only a server path with a non-empty /k/ key builds, in key mode; the others fail
// as SignedOut. With saved tokens, tokens win even over a /k/abc URL, and the content prefix
// becomes "/sync".
TEST_F(ClientTest, BuildingDecidesBetweenTokensKeyModeAndSignedOut) {
    struct Case {
        const char* server;
        bool tokens;
        bool builds;
        const char* prefix;
    };
    const Case cases[] = {
        {"https://x.example/k/abc", false, true, ""}, {"https://x.example/k/", false, false, ""},
        {"https://x.example/", false, false, ""},     {"https://x.example/k/abc", true, true, "/sync"},
        {"https://x.example", true, true, "/sync"},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        if (c.tokens) {
            ASSERT_TRUE(save_tokens({"c", "a", "r"}, folder.path()));
        }
        Config conf;
        conf.server = c.server;
        conf.state_dir = folder.path();
        conf.up_kbps = 2;
        auto client = make_api_client(conf, clock);
        EXPECT_EQ(client.has_value(), c.builds) << c.server;
        if (!client) {
            EXPECT_EQ(client.error().kind, ErrorKind::SignedOut) << c.server;
            continue;
        }
        EXPECT_EQ(client->content_prefix, c.prefix) << c.server;
        // up_kbps 2 becomes 2 × 1024 = 2048 bytes a second; the unset download limit stays 0.
        EXPECT_EQ(client->up_throttle->rate(), 2048u);
        EXPECT_EQ(client->down_throttle->rate(), 0u);
    }
}

// A service or account site at a plain http address elsewhere than this
// computer is refused when the client is built, with a clear error.
TEST_F(ClientTest, PlainHttpElsewhereThanThisComputerIsRefused) {
    const struct {
        const char* server;
        const char* account;
        bool builds;
    } cases[] = {
        {"http://dravik.example/k/abc", "", false},
        {"https://dravik.example/k/abc", "http://account.example", false},
        {"http://127.0.0.1:9/k/abc", "http://127.0.0.1:9/account", true},
        {"https://dravik.example/k/abc", "https://account.example", true},
        // Without a scheme the HTTP client would guess plain http.
        {"10.1.2.3/k/abc", "", false},
        {"127.0.0.1:9/k/abc", "", false},
        {"https://dravik.example/k/abc", "account.example/", false},
    };
    for (const auto& c : cases) {
        Config conf;
        conf.server = c.server;
        conf.account = c.account;
        conf.state_dir = ScratchFolder().path();
        auto client = make_api_client(conf, clock);
        EXPECT_EQ(client.has_value(), c.builds) << c.server << " " << c.account;
        if (!client) {
            EXPECT_EQ(client.error().kind, ErrorKind::Message);
            EXPECT_EQ(error_text(client.error()),
                      "Plain http is allowed only for this computer's own addresses; this address needs https://.");
        }
    }
}

// A pair engine keeps its own state folder, but tokens_dir is state_base, the main folder.
// folder_prefix comes from the pair's name.
TEST_F(ClientTest, PairEngineReadsTokensFromTheMainStateFolder) {
    ASSERT_TRUE(save_tokens({"c", "a", "r"}, state.path()));
    ScratchFolder pair_state;
    Config conf = config();
    conf.state_dir = pair_state.path();
    conf.state_base = state.path();
    conf.pair = Pair{"0123456789ab", "/tmp/x", "Work", false};
    auto client = make_api_client(conf, clock);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->tokens_dir, state.path());
    EXPECT_EQ(client->folder_prefix, "Work");
    EXPECT_EQ(client->server, server.url());
    EXPECT_EQ(client->account, server.url());
}

// One status from the echo route, with what post_json and get_json must each make of it.
struct StatusCase {
    const char* name;
    int status;
    std::string body;
    std::string type;
    // post_json
    bool post_answers;
    ErrorKind post_kind;
    // get_json
    ErrorKind get_kind;
    std::string get_text;
};

// post_json hands back a JSON-object answer together with its status, even for 404, 409 or 507, so
// callers can act on it. get_json turns any non-2xx status into a Server error that carries the
// status and the "error" text. 503 answers, and answers that are not JSON objects, are Network
// errors for both.
TEST_F(ClientTest, StatusesReachCallersAsAnswersOrErrors) {
    const std::string stranger = "the answer did not come from dravik; a network sign-in page, perhaps";
    const StatusCase cases[] = {
        {"503 is no connection", 503, "", "text/plain", false, ErrorKind::Network, ErrorKind::Network,
         "the server answered 503"},
        {"507 reaches post callers", 507, R"({"error":"full"})", "application/json", true, ErrorKind::Message,
         ErrorKind::Server, "full"},
        {"404 with a reason", 404, R"({"error":"gone"})", "application/json", true, ErrorKind::Message,
         ErrorKind::Server, "gone"},
        {"404 without a reason", 404, "", "text/plain", true, ErrorKind::Message, ErrorKind::Server, "no reason given"},
        {"409 with an empty reason", 409, R"({"error":""})", "application/json", true, ErrorKind::Message,
         ErrorKind::Server, ""},
        {"html page with 200", 200, "<html>hotel wifi</html>", "text/html", false, ErrorKind::Network,
         ErrorKind::Network, stranger},
        {"array with 200", 200, "[1,2]", "application/json", false, ErrorKind::Network, ErrorKind::Network, stranger},
    };
    // "a1" is the accepted token, so no refresh interferes with the statuses.
    ApiClient client = signed_in_client({"cid", "a1", "r0"});
    for (const auto& c : cases) {
        // post_json takes the query string as written, so the body is percent-encoded here.
        // get_json receives the same values as parameters and encodes them itself.
        const std::string path =
            "/status/" + std::to_string(c.status) + "?type=" + c.type + "&body=" + percent_encode(c.body);
        auto posted = post_json(client, path, json::object());
        EXPECT_EQ(posted.has_value(), c.post_answers) << c.name;
        if (posted) {
            EXPECT_EQ(posted->status, c.status) << c.name;
            // An empty body is not parsed or compared.
            if (!c.body.empty()) {
                EXPECT_EQ(posted->body, json::parse(c.body)) << c.name;
            }
        } else {
            EXPECT_EQ(posted.error().kind, c.post_kind) << c.name;
        }
        auto got = get_json(client, "/status/" + std::to_string(c.status), {{"type", c.type}, {"body", c.body}});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.get_kind) << c.name;
        if (c.get_kind == ErrorKind::Server) {
            EXPECT_EQ(got.error().status, c.status) << c.name;
        }
        EXPECT_EQ(got.error().text, c.get_text) << c.name;
    }
}

// The path starts with "/" although the configured server ends in "/", yet the server sees
// "/status/200" with no double slash. The query makes the answer an empty JSON object.
TEST_F(ClientTest, PostBodyIsCompactWithSortedKeysAndNoDoubleSlash) {
    ApiClient client = signed_in_client({"cid", "a1", "r0"});
    json body = {{"to", "b"}, {"from", "a"}, {"base", nullptr}, {"empty", true}};
    auto answer = post_json(client, "/status/200?body=%7B%7D", body);
    ASSERT_TRUE(answer) << error_text(answer.error());
    // nlohmann::json keeps object keys sorted by default, and the body is dumped without spaces.
    EXPECT_EQ(last_body, R"({"base":null,"empty":true,"from":"a","to":"b"})");
    EXPECT_EQ(last_path, "/status/200");
    EXPECT_EQ(last_authorization, "Bearer a1");
}

// A server on 127.0.0.1 that answers each connection, once its request head
// is in, with `answer` trickled out a byte at a time, `gap` apart: faster
// than any idle limit notices, slower than any real answer.
class TrickleServer {
public:
    // The zeroed address has port 0, so the kernel picks a free loopback port, and getsockname
    // reads it back for url().
    TrickleServer(std::string answer, std::chrono::milliseconds gap) : answer_(std::move(answer)), gap_(gap) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback port");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() polls in 50 ms steps and checks stop_ between trickled bytes, so the join returns
    // soon even in the middle of an answer.
    ~TrickleServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Serves one connection at a time. It reads until the blank line that ends the request head,
    // ignores any request body, then sends the answer one byte per gap.
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) != 1) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string head;
            char buffer[4096];
            while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 50) != 1) continue;
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                // On close or error it stops reading the head but still tries to trickle the
                // answer.
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t at = 0; at < answer_.size() && !stop_; ++at) {
                // MSG_NOSIGNAL makes a send to a client that has gone away fail with an error
                // instead of raising SIGPIPE; the loop then stops.
                if (::send(fd, &answer_[at], 1, MSG_NOSIGNAL) != 1) break;
                // Sleeps in 10 ms slices so that stop_ is noticed within one slice.
                for (auto slept = std::chrono::milliseconds(0); slept < gap_ && !stop_;
                     slept += std::chrono::milliseconds(10))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(fd);
        }
    }

    std::string answer_;
    std::chrono::milliseconds gap_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An answer trickled out at a few bytes a second, its head or its body, would
// hold a pass for as long as the sender likes: every JSON answer has an
// overall deadline, and past it the request ends with a network error.
TEST_F(ClientTest, ATrickledAnswerEndsAtItsDeadline) {
    // {"cursor":1} is 12 bytes plus 50 spaces, so 62 bytes. At 400 ms a byte, the body alone takes
    // about 25 seconds.
    const std::string body = R"({"cursor":1})" + std::string(50, ' ');
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const struct {
        const char* name;
        std::string at_once;
        std::string trickled;
    } cases[] = {
        {"the head trickled", "", head + body},
        {"the body trickled", head, body},
    };
    for (const auto& c : cases) {
        // 2.5 bytes a second: some 25 seconds for the trickled part.
        TrickleServer trickle(c.at_once + c.trickled, std::chrono::milliseconds(400));
        Config conf = config();
        // Key mode, so no tokens or refresh take part.
        conf.server = trickle.url() + "/k/abc";
        auto client = make_api_client(conf, clock);
        ASSERT_TRUE(client) << c.name;
        // A 2-second overall limit. Each trickled byte arrives within 400 ms, so only a deadline
        // on the whole answer, not an idle limit, can end the request.
        client->answer_time_limit = std::chrono::seconds(2);
        auto info = get_json(*client, "/sync/info", {});
        ASSERT_FALSE(info) << c.name << ": the trickled answer was read to its end";
        EXPECT_EQ(info.error().kind, ErrorKind::Network) << c.name;
        // post_json must keep the same deadline as get_json.
        auto posted = post_json(*client, "/sync/computer", json{{"name", "x"}});
        ASSERT_FALSE(posted) << c.name << ": the trickled answer was read to its end";
        EXPECT_EQ(posted.error().kind, ErrorKind::Network) << c.name;
    }
}

// Only a string under "error" is returned, an empty one included. A number, an array or a null
// value gives "no reason given".
TEST(ErrorTextOf, ReadsOnlyAStringUnderError) {
    EXPECT_EQ(error_text_of(json::parse(R"({"error":"nope"})")), "nope");
    EXPECT_EQ(error_text_of(json::parse(R"({"error":""})")), "");
    EXPECT_EQ(error_text_of(json::parse(R"({"error":5})")), "no reason given");
    EXPECT_EQ(error_text_of(json::parse(R"(["error"])")), "no reason given");
    EXPECT_EQ(error_text_of(json()), "no reason given");
}

}  // namespace
}  // namespace dravik
