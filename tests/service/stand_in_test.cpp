// The stand-in of the dravik service, driven with a plain HTTP client: every
// endpoint family answers as the service does, and every fault switch works.

#include "dravik_test/stand_in.hpp"
#include "dravik_test/sha256.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using dravik::test::Endpoint;
using dravik::test::Sha256;
using dravik::test::sha256_digest;
using dravik::test::sha256_hex;
using dravik::test::StandIn;
using json = nlohmann::json;

// Produces the URL-safe base64 form without padding that PKCE S256 challenges use. OpenSSL's
// EVP_EncodeBlock writes standard padded base64 followed by a NUL, so this function then trims the
// padding and swaps in the URL-safe alphabet.
std::string base64url(const unsigned char* bytes, std::size_t count) {
    // Every 3 input bytes become 4 output characters, plus one byte for the NUL that
    // EVP_EncodeBlock writes. For a 32-byte digest, that is (32+2)/3*4+1 = 45 bytes of room.
    std::string out((count + 2) / 3 * 4 + 1, '\0');
    // EVP_EncodeBlock returns the number of characters written, not counting the NUL. Resizing to
    // that count drops the NUL; for 32 bytes the count is 44.
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(count))));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Maps the standard alphabet to the URL-safe one. After the padding strip above, a 32-byte
    // digest ends as 43 characters.
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Builds the S256 code challenge: the SHA-256 digest of the verifier, encoded with base64url. The
// authorize requests below send it, and the token exchange proves it with the verifier.
std::string challenge_of(const std::string& verifier) {
    const auto digest = sha256_digest(verifier);
    return base64url(digest.data(), digest.size());
}

std::string encode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The loop variable is unsigned char, so std::isalnum gets a value in 0..255 even for
        // bytes above 127.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // The high nibble and the low nibble each pick one uppercase hex digit. A space (0x20)
            // becomes "%20".
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// Parses with exceptions switched off, so a body that is not JSON yields a discarded value instead
// of a throw from parse. Callers pass only results that hold a response.
json body_of(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

// Each test gets its own StandIn with an empty account. The service is already running, and a
// client already carries a valid access token from a fresh grant.
class StandInTest : public ::testing::Test {
protected:
    // The client is built after start(), so it connects to the port the running service reports.
    // The bearer token is set last, from the tokens just issued.
    void SetUp() override {
        service.start();
        // Tests use the access token as the bearer, and use the refresh token and client_id to
        // drive the token endpoint directly.
        tokens = service.issue_tokens();
        http = std::make_unique<httplib::Client>("127.0.0.1", service.port());
        // A 30-second read timeout leaves room for a slow machine.
        http->set_read_timeout(30, 0);
        http->set_bearer_token_auth(tokens.access);
    }

    // These helpers send through the fixture's authenticated client. JSON bodies go as
    // application/json and raw pieces as application/octet-stream.
    httplib::Result get(const std::string& path) { return http->Get(path); }
    httplib::Result post(const std::string& path, const json& body) {
        return http->Post(path, body.dump(), "application/json");
    }
    httplib::Result post_bytes(const std::string& path, const std::string& bytes) {
        return http->Post(path, bytes, "application/octet-stream");
    }

    // A complete upload through start, pieces and finish; the finish answer.
    httplib::Result upload(const std::string& path, const std::string& content, json base = nullptr,
                           const std::string& prefix = "/sync") {
        // The "name" field must be the last path component; the description checks below refuse a
        // mismatch. For example, "dir/u.bin" gives "u.bin", and a path with no slash is its own
        // name.
        auto slash = path.rfind('/');
        // A null base means the caller expects no file at that path. A sha string means the caller
        // expects that content to be there. The service compares sha and size against the finished
        // upload.
        json start{{"base", base},
                   {"mtime", 1700000000.5},
                   {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                   {"path", path},
                   {"sha", sha256_hex(content)},
                   {"size", content.size()}};
        // The prefix lets the same helper run under "/sync" or under the key-mode "/k/<key>/sync".
        auto r = post(prefix + "/upload/start", start);
        // Returns early on a transport failure, on any non-200 answer (for example 409 or 507), or
        // when the answer says "same". "Same" means the service already holds this content, so no
        // pieces go out.
        if (!r || r->status != 200 || body_of(r)["same"] == true) return r;
        // The start answer carries the upload id, the largest piece the service wants, and how
        // many bytes it already has. That count is nonzero when a cut upload is resumed.
        auto answer = body_of(r);
        std::string id = answer["id"];
        std::uint64_t piece = answer["piece"];
        std::uint64_t have = answer["have"];
        // Each piece names its offset in the "at" query, so the service can refuse a piece that
        // does not continue what it holds.
        const std::string url = prefix + "/upload/" + id + "?at=";
        // Sends from the service's "have" in pieces of at most "piece" bytes, and advances by the
        // "have" each answer reports. With piece 4 and 10 bytes, the pieces go at 0, 4 and 8 with
        // sizes 4, 4 and 2: three requests.
        while (have < content.size()) {
            auto n = std::min<std::uint64_t>(piece, content.size() - have);
            auto p = post_bytes(url + std::to_string(have), content.substr(have, n));
            // A failed piece is returned as it stands, so the test sees that status instead of a
            // finish answer.
            if (!p || p->status != 200) return p;
            have = body_of(p)["have"];
        }
        // Finish carries an empty JSON object; the service already knows everything from start.
        return post(prefix + "/upload/" + id + "/finish", json::object());
    }

    // Each test constructs this with default options.
    StandIn service;
    // These tokens come from a grant made in SetUp; they are separate from any grant a test makes
    // through the token endpoint.
    dravik::test::StandInTokens tokens;
    // This is a pointer so a test can swap in a client without a token.
    std::unique_ptr<httplib::Client> http;
};

// ---- sign-in and tokens --------------------------------------------------------

TEST_F(StandInTest, RefusesMissingUnknownAndExpiredTokensWithJsonErrors) {
    // An authenticated info request succeeds and reports the change-feed cursor as an integer.
    auto ok = get("/sync/info");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_TRUE(body_of(ok)["cursor"].is_number_integer());

    // This client sends no Authorization header. The refusal is still a JSON body with an "error"
    // string, not an empty or HTML page.
    httplib::Client anonymous("127.0.0.1", service.port());
    anonymous.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    auto none = anonymous.Get("/sync/info");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_TRUE(body_of(none)["error"].is_string());

    // A token the service never issued is refused the same way.
    anonymous.set_bearer_token_auth("made-up");
    EXPECT_EQ(anonymous.Get("/sync/info")->status, 401);

    // The fixture client still sends the same token, which the service now treats as expired.
    service.expire_access(tokens.access);
    EXPECT_EQ(get("/sync/info")->status, 401);
}

TEST_F(StandInTest, KeyModeNeedsTheKeyAndNoSyncPieceForContent) {
    httplib::Client keyed("127.0.0.1", service.port());
    keyed.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    // In key mode, the key is part of the path prefix, and no Authorization header is needed.
    auto prefix = "/k/" + service.key();
    auto info = keyed.Get(prefix + "/sync/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    // A wrong key in the path is refused with 401, as a bad token is.
    EXPECT_EQ(keyed.Get("/k/wrong/sync/info")->status, 401);
    EXPECT_EQ(service.key_url(), service.service_url() + prefix);

    http->set_bearer_token_auth("");
    // A fresh client carries no Authorization header, so the upload below reaches the service only
    // through the key in its path.
    http = std::make_unique<httplib::Client>("127.0.0.1", service.port());
    http->set_read_timeout(30, 0);
    // Start, the pieces and finish all go under "/k/<key>/sync".
    auto finish = upload("k.txt", "keyed", nullptr, prefix);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->status, 200);
    std::string id = body_of(finish)["id"];
    // In key mode, downloads sit at "<prefix>/f/<id>", directly under the key without "/sync".
    auto download = keyed.Get(prefix + "/f/" + id);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body, "keyed");
    // Token mode keeps content behind "/sync"; no path without it exists.
    EXPECT_EQ(keyed.Get("/f/" + id)->status, 404);
}

// Runs the whole authorization-code flow with PKCE against the account endpoints. A code dies on
// its first exchange, even a failed one. Refresh tokens rotate on use.
TEST_F(StandInTest, BrowserSignInFlowWithPkceAndSingleUseCodes) {
    httplib::Client site("127.0.0.1", service.port());
    site.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    json registration{{"client_name", "Desk"},
                      {"grant_types", {"authorization_code", "refresh_token"}},
                      {"redirect_uris", {"http://127.0.0.1/callback"}},
                      {"response_types", {"code"}},
                      {"token_endpoint_auth_method", "none"}};
    // A successful registration answers 201 with a fresh client_id.
    auto reg = site.Post("/account/oauth/register", registration.dump(), "application/json");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->status, 201);
    std::string client_id = body_of(reg)["client_id"];

    // 43 characters is the shortest verifier PKCE allows.
    std::string verifier(43, 'v');
    // The registered callback has no port, yet the redirect with port 54321 is accepted: the
    // assertion below expects a 302 to exactly this address.
    std::string redirect = "http://127.0.0.1:54321/callback";
    // Every authorize request carries the same state and challenge; only the redirect address
    // varies.
    auto authorize = [&](const std::string& redirect_uri) {
        return site.Get("/account/oauth/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" +
                        encode(redirect_uri) + "&scope=sync&state=abc123&code_challenge=" + challenge_of(verifier) +
                        "&code_challenge_method=S256");
    };
    // The sign-in page approves at once, so authorize answers with a 302 straight to the app's
    // address.
    auto a = authorize(redirect);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 302);
    // The code is cut from the Location header: everything after "code=" up to the next '&', which
    // begins "&state=abc123".
    auto location = a->get_header_value("Location");
    ASSERT_EQ(location.rfind(redirect + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=abc123"), std::string::npos);
    auto code = location.substr(location.find("code=") + 5);
    code = code.substr(0, code.find('&'));

    auto exchange = [&](const std::string& code_value, const std::string& verifier_value, const std::string& uri) {
        httplib::Params form{{"grant_type", "authorization_code"},
                             {"code", code_value},
                             {"client_id", client_id},
                             {"redirect_uri", uri},
                             {"code_verifier", verifier_value}};
        return site.Post("/account/oauth/token", form);
    };
    // A verifier whose challenge does not match is refused as invalid_grant.
    auto wrong_verifier = exchange(code, std::string(43, 'w'), redirect);
    EXPECT_EQ(wrong_verifier->status, 400);
    EXPECT_EQ(body_of(wrong_verifier)["error"], "invalid_grant");
    // The failed attempt used the code up.
    EXPECT_EQ(exchange(code, verifier, redirect)->status, 400);

    // A fresh code is exchanged with a redirect_uri other than the one it was issued for, and is
    // refused with 400.
    location = authorize(redirect)->get_header_value("Location");
    code = location.substr(location.find("code=") + 5);
    code = code.substr(0, code.find('&'));
    EXPECT_EQ(exchange(code, verifier, "http://127.0.0.1:1/callback")->status, 400);

    // A third code goes through correctly, and then the same code is tried again; that reuse must
    // fail.
    location = authorize(redirect)->get_header_value("Location");
    code = location.substr(location.find("code=") + 5);
    code = code.substr(0, code.find('&'));
    auto good = exchange(code, verifier, redirect);
    ASSERT_EQ(good->status, 200);
    std::string access = body_of(good)["access_token"];
    std::string refresh = body_of(good)["refresh_token"];
    EXPECT_EQ(exchange(code, verifier, redirect)->status, 400);

    // The access token from the exchange works as a bearer on the sync endpoints.
    httplib::Client signed_in("127.0.0.1", service.port());
    signed_in.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    signed_in.set_bearer_token_auth(access);
    EXPECT_EQ(signed_in.Get("/sync/info")->status, 200);

    // Refresh rotates the refresh token.
    auto refreshed = site.Post(
        "/account/oauth/token",
        httplib::Params{{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", client_id}});
    // The refresh answer carries a new refresh token.
    ASSERT_EQ(refreshed->status, 200);
    EXPECT_NE(body_of(refreshed)["refresh_token"], refresh);
    auto again = site.Post(
        "/account/oauth/token",
        httplib::Params{{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", client_id}});
    // The old refresh token was retired by the rotation above, so it is refused.
    EXPECT_EQ(again->status, 400);

    // An address the app did not register gets a page, never a redirect.
    auto foreign = authorize("http://evil.example/callback");
    // For an unregistered address, the service answers 400 itself and sends no Location header, so
    // nothing is handed to that address.
    EXPECT_EQ(foreign->status, 400);
    EXPECT_FALSE(foreign->has_header("Location"));

    // After this call, the authorize redirect carries the set error instead of a code.
    service.set_authorize_error("access_denied");
    location = authorize(redirect)->get_header_value("Location");
    EXPECT_NE(location.find("error=access_denied"), std::string::npos);
    EXPECT_EQ(location.find("code="), std::string::npos);
    // Seven token requests: the wrong verifier, the reuse after it, the wrong redirect_uri, the
    // good exchange, its reuse, the rotation, and the stale refresh.
    EXPECT_EQ(service.requests(Endpoint::Token), 7u);
}

TEST_F(StandInTest, BrowserFollowsTheAuthorizeRedirectToTheAppsListener) {
    // The app's loopback listener.
    httplib::Server app;
    // The handler thread writes these, and the test reads them only after the listener thread is
    // joined.
    std::string code, state;
    app.Get("/callback", [&](const httplib::Request& req, httplib::Response& res) {
        code = req.get_param_value("code");
        state = req.get_param_value("state");
        res.set_content("connected", "text/html");
    });
    // Binds to a free loopback port chosen by the system, which becomes the port in the redirect
    // address.
    int app_port = app.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until app.stop(), so it runs on its own thread.
    std::thread listener([&] { app.listen_after_bind(); });

    httplib::Client site("127.0.0.1", service.port());
    site.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    // A registration with only redirect_uris and the auth method is enough to get a client_id.
    json registration{{"redirect_uris", {"http://127.0.0.1/callback"}}, {"token_endpoint_auth_method", "none"}};
    std::string client_id =
        body_of(site.Post("/account/oauth/register", registration.dump(), "application/json"))["client_id"];
    service.open_in_browser(service.account_url() + "/oauth/authorize?response_type=code&client_id=" + client_id +
                            "&redirect_uri=" + encode("http://127.0.0.1:" + std::to_string(app_port) + "/callback") +
                            "&scope=sync&state=s1&code_challenge=" + challenge_of(std::string(43, 'v')) +
                            "&code_challenge_method=S256");
    // Waits for the browser to record one page, at most 30 seconds. That page is the final one
    // after the redirect.
    ASSERT_TRUE(service.wait_for_browser(1, std::chrono::seconds(30)));
    // Stop must come before join; otherwise listen_after_bind never returns and join blocks.
    app.stop();
    listener.join();
    auto pages = service.browser_pages();
    // The first browser page is the listener's answer, so the redirect was followed to the app and
    // not just recorded.
    EXPECT_EQ(pages[0].status, 200);
    EXPECT_EQ(pages[0].body, "connected");
    EXPECT_EQ(state, "s1");
    EXPECT_FALSE(code.empty());
}

// set_piece_value puts its text into the "piece" field as raw JSON, here the number 2.5. Once that
// text is cleared with an empty string, the size from set_piece_size appears again, here 0.
TEST_F(StandInTest, StartAnswersThePieceValueATestSets) {
    service.set_piece_value("2.5");
    json start{{"base", nullptr}, {"mtime", 1.0}, {"name", "p"}, {"path", "p"}, {"sha", sha256_hex("x")}, {"size", 1}};
    EXPECT_EQ(body_of(post("/sync/upload/start", start))["piece"], 2.5);
    service.set_piece_value("");
    service.set_piece_size(0);
    EXPECT_EQ(body_of(post("/sync/upload/start", start))["piece"], 0);
}

// Registration is refused for a client that wants a secret and for a plain http redirect outside
// loopback.
TEST_F(StandInTest, RegistrationRefusesConfidentialClientsAndForeignRedirects) {
    httplib::Client site("127.0.0.1", service.port());
    site.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    json secret{{"redirect_uris", {"http://127.0.0.1/callback"}},
                {"token_endpoint_auth_method", "client_secret_basic"}};
    EXPECT_EQ(site.Post("/account/oauth/register", secret.dump(), "application/json")->status, 400);
    json plain_http{{"redirect_uris", {"http://example.com/callback"}}, {"token_endpoint_auth_method", "none"}};
    EXPECT_EQ(site.Post("/account/oauth/register", plain_http.dump(), "application/json")->status, 400);
}

// A refresh token revoked through the service is refused at the token endpoint with 400.
TEST_F(StandInTest, RefreshTokenCanBeRevoked) {
    httplib::Client site("127.0.0.1", service.port());
    site.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    service.revoke_refresh(tokens.refresh);
    auto r = site.Post("/account/oauth/token", httplib::Params{{"grant_type", "refresh_token"},
                                                               {"refresh_token", tokens.refresh},
                                                               {"client_id", tokens.client_id}});
    EXPECT_EQ(r->status, 400);
}

// Rotation detects reuse: presenting an already-rotated refresh token revokes every token of that
// grant, while other grants keep working.
TEST_F(StandInTest, AUsedRefreshTokenComingBackRevokesTheWholeGrant) {
    httplib::Client site("127.0.0.1", service.port());
    site.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    auto refresh_with = [&](const std::string& refresh) {
        return site.Post("/account/oauth/token", httplib::Params{{"grant_type", "refresh_token"},
                                                                 {"refresh_token", refresh},
                                                                 {"client_id", tokens.client_id}});
    };
    // Each call uses a new client with only the given bearer, so the fixture's token never leaks
    // into the check.
    auto info_with = [&](const std::string& access) {
        httplib::Client client("127.0.0.1", service.port());
        client.set_bearer_token_auth(access);
        return client.Get("/sync/info")->status;
    };
    // This second grant comes from its own issue_tokens call and must survive the revocation.
    const dravik::test::StandInTokens other = service.issue_tokens();

    auto first = refresh_with(tokens.refresh);
    ASSERT_EQ(first->status, 200);
    const std::string access = body_of(first)["access_token"];
    const std::string refresh = body_of(first)["refresh_token"];
    EXPECT_EQ(info_with(access), 200);
    // No reuse has happened yet, so no grant is revoked.
    EXPECT_EQ(service.grants_revoked(), 0u);

    // The same refresh token a second time: someone else holds it too.
    auto reused = refresh_with(tokens.refresh);
    EXPECT_EQ(reused->status, 400);
    EXPECT_EQ(body_of(reused)["error"], "invalid_grant");
    // The reuse counts exactly one revoked grant.
    EXPECT_EQ(service.grants_revoked(), 1u);
    // Every token of that grant is refused now, the newest included.
    EXPECT_EQ(info_with(access), 401);
    EXPECT_EQ(info_with(tokens.access), 401);
    // Even the newest refresh token of that grant is dead.
    EXPECT_EQ(refresh_with(refresh)->status, 400);
    // Another sign-in is a grant of its own.
    EXPECT_EQ(info_with(other.access), 200);
    auto others = site.Post("/account/oauth/token", httplib::Params{{"grant_type", "refresh_token"},
                                                                    {"refresh_token", other.refresh},
                                                                    {"client_id", other.client_id}});
    // The other grant still refreshes, and the revoked count stays at 1.
    EXPECT_EQ(others->status, 200);
    EXPECT_EQ(service.grants_revoked(), 1u);
}

// ---- account information, listing, folders --------------------------------------

TEST_F(StandInTest, ComputerRegistrationAppearsInInfoAndFolders) {
    // A registered computer name shows up both in the info "computers" list and as a top-level
    // folder.
    auto r = post("/sync/computer", json{{"name", "Desk"}});
    ASSERT_EQ(r->status, 200);
    auto info = body_of(get("/sync/info"));
    EXPECT_EQ(info["computers"], json({"Desk"}));
    EXPECT_EQ(body_of(get("/sync/folders"))["folders"], json({"Desk"}));
    // A name with a slash would not be a single folder, so it is refused.
    EXPECT_EQ(post("/sync/computer", json{{"name", "a/b"}})->status, 400);
}

// With a page size of 2, five files take three pages (2, 2 and 1). "next" appears only while more
// files follow, and its value becomes the "after" of the next request.
TEST_F(StandInTest, ListingPagesByAfterAndNext) {
    // The page size set here, not the limit=5000 in the query, decides how many files each page
    // holds.
    service.set_list_page(2);
    for (int i = 0; i < 5; ++i) service.put_file("dir/f" + std::to_string(i), "x" + std::to_string(i), 10.25);
    std::vector<std::string> seen;
    std::string after;
    int pages = 0;
    for (;;) {
        auto r = get("/sync/list?after=" + after + "&limit=5000");
        ASSERT_EQ(r->status, 200);
        auto page = body_of(r);
        // Every page reports the service's current cursor.
        EXPECT_EQ(page["cursor"], service.cursor());
        for (auto& f : page["files"]) {
            seen.push_back(f["path"]);
            EXPECT_EQ(f["mtime"], 10.25);
            EXPECT_EQ(f["sha"], sha256_hex(service.file(f["path"])->content));
        }
        ++pages;
        if (!page.contains("next")) break;
        after = page["next"];
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen.size(), 5u);
    // "dir" is listed as a folder because files sit under it, even though it was never made with
    // mkdir.
    EXPECT_EQ(body_of(get("/sync/folders"))["folders"], json({"dir"}));
}

// mkdir creates parents, and repeating it succeeds. Removing an empty folder needs the folder to
// really be empty and to exist.
TEST_F(StandInTest, MkdirAndFolderRemoval) {
    EXPECT_EQ(post("/sync/mkdir", json{{"path", "a/b"}})->status, 200);
    EXPECT_EQ(post("/sync/mkdir", json{{"path", "a/b"}})->status, 200);
    EXPECT_EQ(body_of(get("/sync/folders"))["folders"], json({"a", "a/b"}));
    // A ".." segment is refused as a bad path.
    EXPECT_EQ(post("/sync/mkdir", json{{"path", "../x"}})->status, 400);
    service.put_file("file", "1");
    // A folder cannot be made under a path that is a file, so the answer is 409.
    EXPECT_EQ(post("/sync/mkdir", json{{"path", "file/sub"}})->status, 409);

    // "a" still holds "a/b", so an empty-folder delete of it is refused with 409.
    EXPECT_EQ(post("/sync/delete", json{{"empty", true}, {"path", "a"}})->status, 409);
    EXPECT_EQ(post("/sync/delete", json{{"empty", true}, {"path", "a/b"}})->status, 200);
    // The folder is gone now, so a second delete answers 404.
    EXPECT_EQ(post("/sync/delete", json{{"empty", true}, {"path", "a/b"}})->status, 404);
    EXPECT_EQ(service.folders(), std::vector<std::string>{"a"});
}

// ---- removals and moves ------------------------------------------------------------

TEST_F(StandInTest, FileRemovalChecksTheBaseAndKeepsATrashCopy) {
    // A delete carries the sha the client last saw. When the file has changed, the 409 "changed"
    // answer shows the current version so the client can decide what to do.
    service.put_file("doc.txt", "v1");
    auto stale = post("/sync/delete", json{{"base", sha256_hex("v0")}, {"path", "doc.txt"}});
    ASSERT_EQ(stale->status, 409);
    EXPECT_EQ(body_of(stale)["error"], "changed");
    EXPECT_EQ(body_of(stale)["current"]["sha"], sha256_hex("v1"));
    EXPECT_TRUE(service.file("doc.txt"));

    EXPECT_EQ(post("/sync/delete", json{{"base", sha256_hex("v1")}, {"path", "doc.txt"}})->status, 200);
    EXPECT_FALSE(service.file("doc.txt"));
    // The deleted content is kept in the trash, not discarded.
    ASSERT_EQ(service.trash().size(), 1u);
    EXPECT_EQ(service.trash()[0].content, "v1");
    // The file is already gone, so the delete answers 404 whatever the base is.
    EXPECT_EQ(post("/sync/delete", json{{"base", nullptr}, {"path", "doc.txt"}})->status, 404);
    EXPECT_EQ(service.events().back().kind, "delete");
}

// A move needs an existing source whose content matches the base, and a free target. A successful
// move keeps the file id.
TEST_F(StandInTest, MoveAnswersGoneConflictAndTakenTarget) {
    auto id = service.put_file("a.txt", "A");
    service.put_file("b.txt", "B");
    EXPECT_EQ(post("/sync/move", json{{"base", nullptr}, {"from", "none"}, {"to", "x"}})->status, 404);
    // On a base mismatch, the 409 carries the current file, including its id.
    auto changed = post("/sync/move", json{{"base", sha256_hex("old")}, {"from", "a.txt"}, {"to", "c.txt"}});
    EXPECT_EQ(changed->status, 409);
    EXPECT_EQ(body_of(changed)["current"]["id"], id);
    // The target already exists, so the move is refused and "B" stays untouched.
    auto taken = post("/sync/move", json{{"base", sha256_hex("A")}, {"from", "a.txt"}, {"to", "b.txt"}});
    EXPECT_EQ(taken->status, 409);
    EXPECT_EQ(service.file("b.txt")->content, "B");

    // The target's folder "sub" did not exist, and the move still succeeds.
    auto moved = post("/sync/move", json{{"base", sha256_hex("A")}, {"from", "a.txt"}, {"to", "sub/c.txt"}});
    ASSERT_EQ(moved->status, 200);
    EXPECT_EQ(service.file("sub/c.txt")->id, id);
    // The move event records both the old path ("was") and the new one.
    auto last = service.events().back();
    EXPECT_EQ(last.kind, "move");
    EXPECT_EQ(last.was, "a.txt");
    EXPECT_EQ(last.path, "sub/c.txt");
}

// ---- change feed ------------------------------------------------------------------

TEST_F(StandInTest, ChangeFeedPagesResetsAndShapesEvents) {
    // Three changes with a page size of 2 come as two pages. A cursor the feed cannot continue
    // from gets reset=true instead of events.
    auto start = service.cursor();
    service.set_changes_page(2);
    service.put_file("one", "1", 5.5);
    service.move_file("one", "two");
    service.remove_file("two");
    // wait=0 asks for an answer at once, without waiting for changes.
    auto first = body_of(get("/sync/changes?cursor=" + std::to_string(start) + "&wait=0"));
    ASSERT_EQ(first["events"].size(), 2u);
    // "more" tells the client to ask again at once with the returned cursor.
    EXPECT_EQ(first["more"], true);
    EXPECT_EQ(first["reset"], false);
    EXPECT_EQ(first["events"][0]["kind"], "put");
    EXPECT_EQ(first["events"][0]["mtime"], 5.5);
    EXPECT_EQ(first["events"][0]["sha"], sha256_hex("1"));
    EXPECT_EQ(first["events"][1]["kind"], "move");
    EXPECT_EQ(first["events"][1]["was"], "one");
    auto second =
        body_of(get("/sync/changes?cursor=" + std::to_string(first["cursor"].get<std::int64_t>()) + "&wait=0"));
    ASSERT_EQ(second["events"].size(), 1u);
    EXPECT_EQ(second["events"][0]["kind"], "delete");
    EXPECT_EQ(second["more"], false);
    // After the last page, the returned cursor equals the service's cursor.
    EXPECT_EQ(second["cursor"], service.cursor());

    // Cursors 999 and -1 are both answered with reset=true.
    EXPECT_EQ(body_of(get("/sync/changes?cursor=999&wait=0"))["reset"], true);
    EXPECT_EQ(body_of(get("/sync/changes?cursor=-1&wait=0"))["reset"], true);
    // After the change history is dropped, an older cursor can no longer be continued, but the
    // current one still can.
    service.forget_changes();
    EXPECT_EQ(body_of(get("/sync/changes?cursor=" + std::to_string(start) + "&wait=0"))["reset"], true);
    EXPECT_EQ(body_of(get("/sync/changes?cursor=" + std::to_string(service.cursor()) + "&wait=0"))["reset"], false);
}

// A long poll (wait=60) is answered as soon as a change arrives, well before its wait runs out.
TEST_F(StandInTest, LongWaitIsAnsweredEarlyOnAChange) {
    auto cursor = service.cursor();
    auto waiting = std::async(std::launch::async, [&] {
        httplib::Client poll("127.0.0.1", service.port());
        poll.set_bearer_token_auth(tokens.access);
        // The read timeout is longer than the 60-second wait, so only the server decides when the
        // poll ends.
        poll.set_read_timeout(120, 0);
        return body_of(poll.Get("/sync/changes?cursor=" + std::to_string(cursor) + "&wait=60"));
    });
    // Gives the poll time to reach the server and start waiting before the change is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto began = std::chrono::steady_clock::now();
    service.put_file("new", "n");
    auto answer = waiting.get();
    // Under 30 seconds, against a 60-second wait, shows the change ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    ASSERT_EQ(answer["events"].size(), 1u);
    EXPECT_EQ(answer["events"][0]["path"], "new");
}

// stop() must end a 90-second long poll and a 10-minute hang at once, instead of waiting them out.
TEST_F(StandInTest, StopEndsLongWaitsAndHangsAtOnce) {
    service.hang_next(Endpoint::Info, std::chrono::minutes(10));
    auto cursor = service.cursor();
    auto poll = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", service.port());
        c.set_bearer_token_auth(tokens.access);
        c.set_read_timeout(120, 0);
        return c.Get("/sync/changes?cursor=" + std::to_string(cursor) + "&wait=90");
    });
    auto hung = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", service.port());
        c.set_bearer_token_auth(tokens.access);
        c.set_read_timeout(120, 0);
        return c.Get("/sync/info");
    });
    // Both requests must have reached the service before stop, or the test would check nothing.
    while (service.requests(Endpoint::Info) == 0 || service.requests(Endpoint::Changes) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto began = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // Whatever the two requests ended with is ignored; it only matters that they ended.
    poll.get();
    hung.get();
    EXPECT_FALSE(service.running());
}

// The fixture client keeps its connection open after these three requests. stop() must not wait
// for that idle connection.
TEST_F(StandInTest, StopIsQuickWithIdleKeptAliveConnections) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/sync/info")->status, 200);
    auto began = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// After stop and start, the port and the account's files are unchanged.
TEST_F(StandInTest, RestartsOnTheSamePortWithTheSameAccount) {
    service.put_file("kept", "k");
    auto port = service.port();
    service.stop();
    httplib::Client offline("127.0.0.1", port);
    // With nothing listening, a connect timeout of 2 seconds keeps the failed attempt short.
    offline.set_connection_timeout(2, 0);
    EXPECT_FALSE(offline.Get("/sync/info"));
    service.start();
    EXPECT_EQ(service.port(), port);
    // The fixture client reconnects on its own to the restarted service.
    EXPECT_EQ(body_of(get("/sync/list?after=&limit=5000"))["files"].size(), 1u);
}

// ---- uploads --------------------------------------------------------------------

TEST_F(StandInTest, UploadInPiecesThenSameContentIsSame) {
    // Piece size 4 splits 10 bytes into three piece requests. A second upload of identical content
    // answers "same" with the existing id and sends no pieces.
    service.set_piece_size(4);
    auto r = upload("dir/u.bin", "0123456789");
    ASSERT_EQ(r->status, 200) << r->body;
    auto answer = body_of(r);
    // The finish answer repeats the mtime given at start.
    EXPECT_EQ(answer["mtime"], 1700000000.5);
    EXPECT_EQ(service.file("dir/u.bin")->content, "0123456789");
    EXPECT_EQ(service.file("dir/u.bin")->id, answer["id"].get<std::string>());
    EXPECT_EQ(service.requests(Endpoint::UploadPiece), 3u);
    EXPECT_EQ(service.events().back().kind, "put");

    // The base given here matches nothing, yet the answer is "same", because the content already
    // there equals the upload.
    auto same = upload("dir/u.bin", "0123456789", sha256_hex("whatever"));
    ASSERT_EQ(same->status, 200);
    EXPECT_EQ(body_of(same)["same"], true);
    EXPECT_EQ(body_of(same)["id"], answer["id"]);
    EXPECT_EQ(service.requests(Endpoint::UploadPiece), 3u);
}

// Writing over different content needs the base to name that content. A base given for a file that
// no longer exists is a conflict too.
TEST_F(StandInTest, UploadOverOtherContentNeedsTheRightBase) {
    service.put_file("c.txt", "theirs");
    // The base is null but a file exists, so the service answers 409 "changed" with the current
    // sha.
    auto conflict = upload("c.txt", "mine");
    ASSERT_EQ(conflict->status, 409);
    EXPECT_EQ(body_of(conflict)["error"], "changed");
    EXPECT_EQ(body_of(conflict)["current"]["sha"], sha256_hex("theirs"));
    auto replaced = upload("c.txt", "mine", sha256_hex("theirs"));
    ASSERT_EQ(replaced->status, 200);
    EXPECT_EQ(service.file("c.txt")->content, "mine");
    // A base for a file that is gone is a conflict too.
    auto gone = upload("gone.txt", "x", sha256_hex("earlier"));
    EXPECT_EQ(gone->status, 409);
    EXPECT_EQ(body_of(gone)["error"], "changed");
}

// After a refused piece, the upload keeps what it had. A new start with the same description
// returns the same id and the byte count to continue from.
TEST_F(StandInTest, UploadResumesFromWhatTheServiceHas) {
    service.set_piece_size(4);
    std::string content = "abcdefghij";
    json start{{"base", nullptr},       {"mtime", 1.0}, {"name", "r"}, {"path", "r"}, {"sha", sha256_hex(content)},
               {"size", content.size()}};
    auto first = body_of(post("/sync/upload/start", start));
    std::string id = first["id"];
    EXPECT_EQ(body_of(post_bytes("/sync/upload/" + id + "?at=0", "abcd"))["have"], 4);
    // at=8 does not continue from the 4 bytes held, so the piece is refused with 409 and the
    // answer says where to continue.
    auto wrong = post_bytes("/sync/upload/" + id + "?at=8", "ij");
    EXPECT_EQ(wrong->status, 409);
    EXPECT_EQ(body_of(wrong)["have"], 4);
    // Finishing before all bytes arrived is refused, again with the current count.
    auto early = post("/sync/upload/" + id + "/finish", json::object());
    EXPECT_EQ(early->status, 409);
    EXPECT_EQ(body_of(early)["have"], 4);

    ASSERT_EQ(service.uploads().size(), 1u);
    EXPECT_EQ(service.uploads()[0].have, 4u);
    // The same description resumes the pending upload instead of opening a new one.
    auto resumed = body_of(post("/sync/upload/start", start));
    EXPECT_EQ(resumed["id"], id);
    EXPECT_EQ(resumed["have"], 4);
    // The remaining 6 bytes go in one post, larger than the piece size of 4, and the service
    // accepts them.
    EXPECT_EQ(post_bytes("/sync/upload/" + id + "?at=4", "efghij")->status, 200);
    EXPECT_EQ(post("/sync/upload/" + id + "/finish", json::object())->status, 200);
    EXPECT_EQ(service.file("r")->content, content);
    // A finished upload leaves the pending list.
    EXPECT_TRUE(service.uploads().empty());
}

// The bytes arrive in full but do not match the announced sha. Finish refuses them with 422 and
// drops the upload, so a second finish answers 404.
TEST_F(StandInTest, FinishRefusesContentThatDoesNotMatchItsHash) {
    json start{{"base", nullptr},           {"mtime", 1.0}, {"name", "h"}, {"path", "h"},
               {"sha", sha256_hex("good")}, {"size", 4}};
    std::string id = body_of(post("/sync/upload/start", start))["id"];
    EXPECT_EQ(post_bytes("/sync/upload/" + id + "?at=0", "evil")->status, 200);
    EXPECT_EQ(post("/sync/upload/" + id + "/finish", json::object())->status, 422);
    EXPECT_FALSE(service.file("h"));
    EXPECT_EQ(post("/sync/upload/" + id + "/finish", json::object())->status, 404);
}

// 100 bytes are used under a quota of 120. Adding 30 would reach 130, so it is refused with 507.
// Adding 20 reaches exactly 120, which is allowed. Replacing the 100-byte file with 90 bytes gives
// 120 - 100 + 90 = 110.
TEST_F(StandInTest, QuotaRefusesUploadsWith507) {
    service.put_file("big", std::string(100, 'b'));
    service.set_quota(120);
    EXPECT_EQ(upload("more", std::string(30, 'm'))->status, 507);
    EXPECT_EQ(upload("fits", std::string(20, 'f'))->status, 200);
    // Replacing a file counts only the difference.
    EXPECT_EQ(upload("big", std::string(90, 'c'), sha256_hex(std::string(100, 'b')))->status, 200);
    EXPECT_EQ(service.used(), 110u);
}

// Start refuses paths that climb with "..", absolute paths, empty segments, and names that differ
// from the last path component.
TEST_F(StandInTest, UploadRefusesHostileDescriptions) {
    auto start = [&](const std::string& path, const std::string& name) {
        return post("/sync/upload/start", json{{"base", nullptr},
                                               {"mtime", 1.0},
                                               {"name", name},
                                               {"path", path},
                                               {"sha", sha256_hex("")},
                                               {"size", 0}})
            ->status;
    };
    EXPECT_EQ(start("../etc/passwd", "passwd"), 400);
    EXPECT_EQ(start("/abs", "abs"), 400);
    EXPECT_EQ(start("a//b", "b"), 400);
    EXPECT_EQ(start("a/b", "c"), 400);
    // The same path with a matching name is accepted, which shows the refusals above come from the
    // description itself.
    EXPECT_EQ(start("a/b", "b"), 200);
}

// The service drops the connection after taking 300 of 1000 bytes. It keeps those 300, so a new
// start reports have=300.
TEST_F(StandInTest, CutUploadKeepsWhatArrivedAndBreaksTheConnection) {
    std::string content(1000, 'z');
    json start{{"base", nullptr},       {"mtime", 1.0}, {"name", "cut"}, {"path", "cut"}, {"sha", sha256_hex(content)},
               {"size", content.size()}};
    std::string id = body_of(post("/sync/upload/start", start))["id"];
    service.cut_upload_next(300);
    auto broken = post_bytes("/sync/upload/" + id + "?at=0", content);
    // Either no response arrives, or only a short one. The connection break is what matters here.
    EXPECT_TRUE(!broken || broken->body.size() < 1024);
    // A new client is used because the fixture client's connection was broken by the cut.
    httplib::Client fresh("127.0.0.1", service.port());
    fresh.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    fresh.set_bearer_token_auth(tokens.access);
    EXPECT_EQ(body_of(fresh.Post("/sync/upload/start", start.dump(), "application/json"))["have"], 300);
}

// ---- downloads --------------------------------------------------------------------

TEST_F(StandInTest, DownloadsWholeRangedPastTheEndAndGone) {
    // Covers whole and ranged downloads, a range starting at the end, and an unknown id.
    auto id = service.put_file("d.txt", "0123456789");
    auto whole = get("/sync/f/" + id);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "0123456789");

    // "bytes=3-" on 10 bytes returns offsets 3 through 9, so Content-Range reads "bytes 3-9/10".
    httplib::Headers range{{"Range", "bytes=3-"}};
    auto part = http->Get("/sync/f/" + id, range);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "3456789");
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3-9/10");
    // The Range header the client sent is recorded as it arrived.
    EXPECT_EQ(service.recorded(Endpoint::Download).back().range, "bytes=3-");

    auto past = http->Get("/sync/f/" + id, httplib::Headers{{"Range", "bytes=10-"}});
    // The range starts at offset 10, past the last byte (9), so the answer is 416.
    EXPECT_EQ(past->status, 416);
    EXPECT_EQ(get("/sync/f/nothing")->status, 404);
}

// Each download fault affects only the next download. The last check shows a normal download
// afterwards.
TEST_F(StandInTest, DownloadFaultsIgnoreRangeCorruptAndCut) {
    auto id = service.put_file("d.bin", "0123456789");
    // The service ignores the Range header once and answers 200 with the whole file.
    service.ignore_range_next();
    auto full = http->Get("/sync/f/" + id, httplib::Headers{{"Range", "bytes=3-"}});
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->body, "0123456789");

    // The corrupted answer has the same length, its first byte changed, and the other nine bytes
    // intact.
    service.corrupt_download_next();
    auto corrupt = get("/sync/f/" + id);
    EXPECT_EQ(corrupt->body.size(), 10u);
    EXPECT_NE(corrupt->body, "0123456789");
    EXPECT_EQ(corrupt->body.substr(1), "123456789");

    // With true, the cut is clean: a 206 carrying only 4 bytes of the range starting at 3, that is
    // "3456".
    service.cut_download_next(4, true);
    auto clean = http->Get("/sync/f/" + id, httplib::Headers{{"Range", "bytes=3-"}});
    EXPECT_EQ(clean->status, 206);
    EXPECT_EQ(clean->body, "3456");

    // Without the flag, the connection breaks after 4 bytes. The client sees a failure, though its
    // receiver already got "0123".
    service.cut_download_next(4);
    std::string received;
    auto broken = http->Get("/sync/f/" + id, [&](const char* data, std::size_t n) {
        received.append(data, n);
        return true;
    });
    EXPECT_FALSE(broken);
    EXPECT_EQ(received, "0123");
    EXPECT_EQ(get("/sync/f/" + id)->body, "0123456789");
}

// ---- faults and counters ------------------------------------------------------------

TEST_F(StandInTest, FailHtmlAndRawFaultsApplyToTheNextRequestsOnly) {
    // Faults set for one endpoint are used up in this order: two 503 answers, then one HTML page,
    // then one raw body. After that the endpoint answers normally. Five requests are counted for
    // Info and none for List.
    service.fail_next(Endpoint::Info, 503, 2);
    service.html_next(Endpoint::Info);
    service.raw_next(Endpoint::Info, R"({"cursor":5.0})");
    EXPECT_EQ(get("/sync/info")->status, 503);
    auto second = get("/sync/info");
    EXPECT_EQ(second->status, 503);
    // A failure answer still carries a JSON body with an error.
    EXPECT_EQ(body_of(second)["error"], "unavailable");
    auto html = get("/sync/info");
    EXPECT_EQ(html->status, 200);
    EXPECT_NE(html->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_EQ(get("/sync/info")->body, R"({"cursor":5.0})");
    EXPECT_EQ(get("/sync/info")->status, 200);
    EXPECT_EQ(service.requests(Endpoint::Info), 5u);
    EXPECT_EQ(service.requests(Endpoint::List), 0u);
    // Each recorded request keeps the Authorization header it carried.
    EXPECT_EQ(service.recorded(Endpoint::Info).back().authorization, "Bearer " + tokens.access);
    service.reset_counts();
    EXPECT_EQ(service.requests(Endpoint::Info), 0u);
}

// After a fault answer on a piece or on finish, the same request sent again on the same client
// succeeds. The failed piece left the upload at 0, so at=0 is right again.
TEST_F(StandInTest, FaultsOnUploadPiecesLeaveTheConnectionUsable) {
    std::string content = "piecework";
    json start{{"base", nullptr},       {"mtime", 1.0}, {"name", "p"}, {"path", "p"}, {"sha", sha256_hex(content)},
               {"size", content.size()}};
    std::string id = body_of(post("/sync/upload/start", start))["id"];
    service.fail_next(Endpoint::UploadPiece, 423);
    EXPECT_EQ(post_bytes("/sync/upload/" + id + "?at=0", content)->status, 423);
    EXPECT_EQ(post_bytes("/sync/upload/" + id + "?at=0", content)->status, 200);
    service.fail_next(Endpoint::UploadFinish, 507);
    EXPECT_EQ(post("/sync/upload/" + id + "/finish", json::object())->status, 507);
    EXPECT_EQ(post("/sync/upload/" + id + "/finish", json::object())->status, 200);
}

// A hung request holds until release_hangs. If the client gives up, the hang must still be
// released, or it would catch the next request.
TEST_F(StandInTest, HangHoldsARequestUntilReleased) {
    service.hang_next(Endpoint::Folders, std::chrono::minutes(5));
    auto held = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", service.port());
        c.set_bearer_token_auth(tokens.access);
        // One second is far shorter than the 5-minute hang, so the client gives up.
        c.set_read_timeout(1, 0);
        return static_cast<bool>(c.Get("/sync/folders"));
    });
    EXPECT_FALSE(held.get());  // the client gave up first
    // On a loaded machine the server may take the request up only after the
    // client gave up; releasing before that would leave the hang for the next one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The service may count the request only after the client gave up; releasing before that would
    // leave the hang armed for the next Folders request.
    while (service.requests(Endpoint::Folders) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service.requests(Endpoint::Folders), 1u);
    service.release_hangs();
    // With the hang released and used, the next folders request answers normally.
    EXPECT_EQ(get("/sync/folders")->status, 200);
}

TEST_F(StandInTest, VersionManifestFollowsTheTest) {
    // The strings set here come back unchanged in the "built" and "commit" fields of version.json
    // under the account URL.
    service.set_version("2030-01-02T03:04:05Z", "abcdef1");
    httplib::Client site("127.0.0.1", service.port());
    site.set_read_timeout(30, 0);  // a loaded machine under a sanitizer answers slowly
    auto r = body_of(site.Get("/account/download/version.json"));
    EXPECT_EQ(r["built"], "2030-01-02T03:04:05Z");
    EXPECT_EQ(r["commit"], "abcdef1");
    EXPECT_EQ(service.account_url(), service.service_url() + "/account");
}

// Unknown paths and bodies that are not JSON both get JSON error bodies, not empty or HTML pages.
TEST_F(StandInTest, UnknownPathsAndBadBodiesGetJsonErrors) {
    auto unknown = get("/sync/nothing");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(body_of(unknown)["error"].is_string());
    auto bad = http->Post("/sync/move", "not json", "application/json");
    EXPECT_EQ(bad->status, 400);
    EXPECT_TRUE(body_of(bad)["error"].is_string());
}

// ---- size --------------------------------------------------------------------------

TEST_F(StandInTest, StreamsAQuarterGigabyteBothWays) {
    // 260 MiB is sent through the same start, pieces and finish path. The test never holds it in
    // memory; it is one 1 MiB block repeated.
    const std::uint64_t size = 260ull * 1024 * 1024;
    std::string block(1024 * 1024, '\0');
    // Byte i of the block is (i*7+3) truncated to a char, so neighbouring bytes differ and a
    // shifted stream would be noticed.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    Sha256 whole;
    // The announced sha is computed by feeding the block 260 times, the same bytes the upload
    // sends.
    for (std::uint64_t i = 0; i < size / block.size(); ++i) whole.update(block.data(), block.size());
    const std::string sha = whole.hex();

    json start{{"base", nullptr}, {"mtime", 2.0}, {"name", "big"}, {"path", "big"}, {"sha", sha}, {"size", size}};
    auto s = body_of(post("/sync/upload/start", start));
    std::string id = s["id"];
    std::uint64_t piece = s["piece"];
    // Pieces follow the piece size the service announced, with the last one cut to what remains.
    for (std::uint64_t at = 0; at < size; at += piece) {
        auto n = std::min(piece, size - at);
        auto r = http->Post(
            "/sync/upload/" + id + "?at=" + std::to_string(at), static_cast<std::size_t>(n),
            [&](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
                // Each write is limited to the rest of the block, so reading past the block's end
                // is impossible. At offset 0, with at least 1 MiB left, one whole block is
                // written.
                auto chunk = std::min<std::size_t>(left, block.size() - offset % block.size());
                sink.write(block.data() + offset % block.size(), chunk);
                return true;
            },
            "application/octet-stream");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    auto finish = post("/sync/upload/" + id + "/finish", json::object());
    ASSERT_EQ(finish->status, 200);
    // The stored sha matches the announced one.
    EXPECT_EQ(service.file("big", false)->sha, sha);

    std::uint64_t received = 0;
    bool same = true;
    // Streams the download without keeping it. Every 4096th byte of each chunk is compared with
    // the block pattern at that overall position. Comparing stops at the first mismatch, and
    // "received" counts every byte.
    auto d = http->Get("/sync/f/" + body_of(finish)["id"].get<std::string>(), [&](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n && same; i += 4096) {
            same = data[i] == block[(received + i) % block.size()];
        }
        received += n;
        return true;
    });
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    // Every one of the 260 MiB came back, in the order they were sent.
    EXPECT_EQ(received, size);
    EXPECT_TRUE(same);
}

}  // namespace
