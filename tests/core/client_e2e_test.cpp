// The service client against the local stand-in of the service, end to end
// over real sockets: sign-in tokens, the change feed, the endpoints, uploads
// and downloads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "dravik/base/notices.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/json_answer.hpp"
#include "dravik/service/service.hpp"
#include "dravik/service/transfers.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/full_disk.hpp"
#include "dravik_test/sha256.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

using nlohmann::json;
using test::Endpoint;
using test::ScratchFolder;
using test::sha256_hex;
using test::StandIn;

std::string pattern(std::size_t size, unsigned seed = 3) {
    std::string data(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        stand_in.start();
        auto issued = stand_in.issue_tokens();
        tokens = {issued.client_id, issued.access, issued.refresh};
        ASSERT_TRUE(save_tokens(tokens, state()));
        client = open_client();
    }

    std::filesystem::path state() const { return folder.path() / "state"; }

    ApiClient open_client(std::optional<std::string> there = std::nullopt) {
        Config config;
        config.server = stand_in.service_url() + "/";
        config.account = stand_in.account_url();
        config.state_dir = state();
        if (there) config.pair = Pair{"0123456789ab", folder.path() / "pair", *there, false};
        auto made = make_api_client(config, clock);
        EXPECT_TRUE(made);
        return *made;
    }

    // Sends a local file with the given content as the service path `path`.
    Result<UploadOutcome> send(const std::string& path, const std::string& content,
                               const std::optional<std::string>& base = std::nullopt,
                               const std::optional<std::string>& announced_sha = std::nullopt) {
        const auto local = folder.path() / "upload.bin";
        test::write_bytes(local, content);
        const std::string sha = file_sha256(local).value();
        return upload_file(client, path, local, 1700000000.5, content.size(), announced_sha.value_or(sha), base);
    }

    ScratchFolder folder;
    StandIn stand_in;
    test::FakeClock clock;
    Tokens tokens;
    ApiClient client;
};

// ---- sign-in tokens

TEST_F(StandInTest, RequestsCarryTheBearerTokenAndTheUserAgent) {
    auto info = get_json(client, "/sync/info", {});
    ASSERT_TRUE(info) << error_text(info.error());
    EXPECT_TRUE(info->contains("quota"));
    auto seen = stand_in.recorded(Endpoint::Info).back();
    EXPECT_EQ(seen.authorization, "Bearer " + tokens.access);
    EXPECT_EQ(seen.user_agent, "dravik-sync/0.2.0");
    EXPECT_EQ(seen.target, "/sync/info");
}

TEST_F(StandInTest, ExpiredAccessIsRefreshedOnceAndTheFileRotated) {
    stand_in.expire_access(tokens.access);
    const auto issued_before = stand_in.tokens_issued();
    ASSERT_TRUE(get_json(client, "/sync/info", {}));
    EXPECT_EQ(stand_in.tokens_issued(), issued_before + 1);
    auto stored = load_tokens(state());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->client_id, tokens.client_id);
    EXPECT_NE(stored->access, tokens.access);
    EXPECT_NE(stored->refresh, tokens.refresh);
    EXPECT_EQ(stand_in.requests(Endpoint::Info), 2u);
}

TEST_F(StandInTest, ManyThreadsRefusedTogetherCauseOneRefresh) {
    stand_in.expire_access(tokens.access);
    const auto issued_before = stand_in.tokens_issued();
    std::vector<std::thread> threads;
    std::vector<Result<json>> results(4);
    for (int i = 0; i < 4; ++i) {
        ApiClient copy = client;  // the change watcher's kind of copy: shares the tokens lock
        threads.emplace_back([copy, &results, i] { results[i] = get_json(copy, "/sync/info", {}); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(stand_in.tokens_issued(), issued_before + 1);
}

TEST_F(StandInTest, SecondEngineUsesTheTokensTheFirstRefreshed) {
    ApiClient pair_engine = open_client("Work");  // the same file, so the same tokens lock
    stand_in.expire_access(tokens.access);
    ASSERT_TRUE(get_json(client, "/sync/info", {}));
    const auto issued = stand_in.tokens_issued();
    ASSERT_TRUE(get_json(pair_engine, "/sync/info", {}));
    EXPECT_EQ(stand_in.tokens_issued(), issued);
}

TEST_F(StandInTest, RevokedRefreshMeansSignedOut) {
    stand_in.expire_access(tokens.access);
    stand_in.revoke_refresh(tokens.refresh);
    auto info = get_json(client, "/sync/info", {});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::SignedOut);
    auto stored = load_tokens(state());
    EXPECT_EQ(stored, tokens);
}

TEST_F(StandInTest, AfterSignOutARefusedTokenIsNotRefreshedNorWrittenBack) {
    std::filesystem::remove(state() / "tokens.json");
    stand_in.expire_access(tokens.access);
    const auto issued_before = stand_in.tokens_issued();
    auto info = get_json(client, "/sync/info", {});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::SignedOut);
    EXPECT_EQ(stand_in.tokens_issued(), issued_before);
    EXPECT_FALSE(std::filesystem::exists(state() / "tokens.json"));
}

TEST_F(StandInTest, KeyModeNeedsNoTokens) {
    ScratchFolder empty_state;
    Config config;
    config.server = stand_in.key_url() + "/";
    config.state_dir = empty_state.path();
    auto key_client = make_api_client(config, clock);
    ASSERT_TRUE(key_client);
    EXPECT_TRUE(key_client->key_mode());
    const std::string content = "key mode content";
    stand_in.put_file("k.txt", content);
    auto info = get_json(*key_client, "/sync/info", {});
    ASSERT_TRUE(info) << error_text(info.error());
    EXPECT_EQ(stand_in.recorded(Endpoint::Info).back().authorization, "");

    const auto local = empty_state.path() / "k.bin";
    test::write_bytes(local, "sent in key mode");
    auto sent = upload_file(*key_client, "sent.txt", local, 1.0, 16, file_sha256(local).value(), std::nullopt);
    ASSERT_TRUE(sent) << error_text(sent.error());
    ASSERT_TRUE(stand_in.file("sent.txt"));
    EXPECT_EQ(stand_in.file("sent.txt")->content, "sent in key mode");
}

// Whatever piece size the service names, the file goes out in blocks: with
// the service asking for one piece of 1 TiB, a 192 MiB file is sent by a
// process that may not hold even half of it in memory. Sanitizers reserve
// address space of their own, so the limit is only tried without them (and
// the function goes unused in their builds).
[[noreturn, maybe_unused]] void send_huge_piece_within_a_memory_limit(StandIn& stand_in, ApiClient& client,
                                                                      const std::filesystem::path& folder) {
    constexpr std::uint64_t kSize = 192u << 20;
    stand_in.set_piece_value("1099511627776");
    const auto local = folder / "large.bin";
    { std::ofstream(local, std::ios::binary); }
    std::filesystem::resize_file(local, kSize);  // sparse: zeros that take no room
    const std::string sha = file_sha256(local).value();

    std::ifstream status("/proc/self/status");
    std::uint64_t used_kib = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) used_kib = std::stoull(line.substr(7));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = (used_kib << 10) + (kSize / 2);
    if (used_kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);

    auto sent = upload_file(client, "large.bin", local, 1700000000.5, kSize, sha, std::nullopt);
    const bool uploaded = sent && std::holds_alternative<Uploaded>(*sent);
    std::fprintf(stderr, "sent: %s\n", uploaded ? "yes" : sent ? "other outcome" : error_text(sent.error()).c_str());
    // This process ends without destructors: it takes its copy of the file
    // and the stand-in's folder with it.
    stand_in.stop();
    std::error_code ec;
    std::filesystem::remove_all(stand_in.data_folder(), ec);
    std::filesystem::remove_all(folder, ec);
    std::_Exit(uploaded ? 0 : 1);
}

TEST_F(StandInTest, AnyPieceSizeSendsTheFileInBlocksWithinAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address-space limit cannot be tried under a sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(send_huge_piece_within_a_memory_limit(stand_in, client, folder.path()), ::testing::ExitedWithCode(0),
                "sent: yes");
#endif
}

// ---- statuses

TEST_F(StandInTest, ServiceFailuresBecomeTheRightErrors) {
    stand_in.fail_next(Endpoint::Info, 503);
    auto unavailable = get_json(client, "/sync/info", {});
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().text, "the server answered 503");

    stand_in.html_next(Endpoint::Info);
    auto html = get_json(client, "/sync/info", {});
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().text, not_from_server_error().text);

    stand_in.html_next(Endpoint::Mkdir);
    auto html_post = remote_mkdir(client, "x");
    ASSERT_FALSE(html_post);
    EXPECT_EQ(html_post.error().text, not_from_server_error().text);

    stand_in.fail_next(Endpoint::Mkdir, 507);
    auto full = remote_mkdir(client, "x");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 507);

    stand_in.fail_next(Endpoint::Folders, 404, 1, "no such account");
    auto missing = list_folders(client);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Server);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().text, "no such account");
}

// ---- change feed and endpoints

TEST_F(StandInTest, ChangeFeedReadsPagesAndResets) {
    const auto start = stand_in.cursor();
    const std::string a = stand_in.put_file("Work/a.txt", "aaa");
    stand_in.put_file("Other/x.txt", "xxx");
    stand_in.move_file("Work/a.txt", "Other/a.txt");
    stand_in.set_changes_page(2);

    ApiClient pair = open_client("Work");
    auto first = get_changes(pair, start, 0);
    ASSERT_TRUE(first) << error_text(first.error());
    EXPECT_TRUE(first->more);
    ASSERT_EQ(first->events.size(), 1u);  // the put outside the place is left out
    EXPECT_EQ(first->events[0].kind, "put");
    EXPECT_EQ(first->events[0].path, "a.txt");
    EXPECT_EQ(first->events[0].sha, sha256_hex("aaa"));
    EXPECT_EQ(first->events[0].size, 3u);

    auto second = get_changes(pair, first->cursor, 0);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->more);
    ASSERT_EQ(second->events.size(), 1u);
    EXPECT_EQ(second->events[0].kind, "delete");  // moved out of the place
    EXPECT_EQ(second->events[0].path, "");
    EXPECT_EQ(second->events[0].id, a);
    EXPECT_EQ(second->events[0].was, "a.txt");

    stand_in.forget_changes();
    auto reset = get_changes(pair, start, 0);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);
}

TEST_F(StandInTest, FoldersMovesAndRemovalsReachTheService) {
    ApiClient pair = open_client("Work");
    ASSERT_EQ(remote_mkdir(pair, "d/e")->status, 200);
    EXPECT_EQ(list_folders(pair).value(), (std::vector<std::string>{"d", "d/e"}));

    stand_in.put_file("Work/f.txt", "fff");
    auto moved = remote_move(pair, "f.txt", "d/g.txt", sha256_hex("fff"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200);
    EXPECT_TRUE(stand_in.file("Work/d/g.txt"));

    auto stale = remote_delete_file(pair, "d/g.txt", sha256_hex("other"));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 409);
    auto current = remote_row_from_json(stale->body["current"]);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->sha, sha256_hex("fff"));

    EXPECT_EQ(remote_delete_file(pair, "d/g.txt", std::nullopt)->status, 200);
    EXPECT_EQ(remote_delete_file(pair, "d/g.txt", std::nullopt)->status, 404);
    EXPECT_EQ(remote_delete_dir(pair, "d/e")->status, 200);
    EXPECT_EQ(list_folders(pair).value(), (std::vector<std::string>{"d"}));
}

// ---- uploads

TEST_F(StandInTest, UploadsOfEverySizeArriveWhole) {
    const std::size_t mib = 1u << 20;
    const std::pair<const char*, std::size_t> cases[] = {{"empty", 0}, {"one piece", 1000}, {"three pieces", 40 * mib}};
    for (const auto& [name, size] : cases) {
        stand_in.reset_counts();
        const std::string content = pattern(size);
        const std::string path = std::string("up/") + name + ".bin";
        auto outcome = send(path, content);
        ASSERT_TRUE(outcome) << name << ": " << error_text(outcome.error());
        auto* uploaded = std::get_if<Uploaded>(&*outcome);
        ASSERT_TRUE(uploaded) << name;
        auto held = stand_in.file(path);
        ASSERT_TRUE(held) << name;
        EXPECT_EQ(uploaded->id, held->id) << name;
        EXPECT_TRUE(uploaded->mtime) << name;
        EXPECT_TRUE(held->content == content) << name;
        EXPECT_EQ(stand_in.requests(Endpoint::UploadPiece), (size + 16 * mib - 1) / (16 * mib)) << name;
    }
    const auto pieces = stand_in.recorded(Endpoint::UploadPiece);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NE(pieces[0].target.find("?at=0"), std::string::npos);
    EXPECT_NE(pieces[1].target.find("?at=16777216"), std::string::npos);
    EXPECT_NE(pieces[2].target.find("?at=33554432"), std::string::npos);
    EXPECT_EQ(pieces[2].body_size, 8 * mib);

    // The same content again: the service says so and nothing is sent.
    stand_in.reset_counts();
    auto again = send("up/one piece.bin", pattern(1000));
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Uploaded>(*again));
    EXPECT_EQ(stand_in.requests(Endpoint::UploadPiece), 0u);
}

TEST_F(StandInTest, BrokenUploadResumesFromWhatTheServiceHas) {
    stand_in.set_piece_size(1000);
    const std::string content = pattern(3500);
    stand_in.cut_upload_next(400);
    auto broken = send("resume.bin", content);
    // The stand-in breaks the answer after a 200 head, so the client sees a 200
    // whose body cannot be read (a Server error); a real break is a Network one.
    ASSERT_FALSE(broken);

    stand_in.reset_counts();
    auto resumed = send("resume.bin", content);
    ASSERT_TRUE(resumed) << error_text(resumed.error());
    EXPECT_TRUE(std::holds_alternative<Uploaded>(*resumed));
    const auto pieces = stand_in.recorded(Endpoint::UploadPiece);
    ASSERT_FALSE(pieces.empty());
    EXPECT_NE(pieces[0].target.find("?at=400"), std::string::npos);
    EXPECT_EQ(stand_in.file("resume.bin")->content, content);
}

TEST_F(StandInTest, BusyAndOutOfStepAnswersShareOneBudget) {
    stand_in.fail_next(Endpoint::UploadPiece, 423, 3);
    stand_in.raw_next(Endpoint::UploadPiece, R"({"error":"out of step","have":0})", 409, 3);
    auto outcome = send("budget.bin", pattern(10));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Server);
    EXPECT_EQ(outcome.error().status, 409);
    EXPECT_EQ(outcome.error().text, "out of step");
    EXPECT_EQ(stand_in.requests(Endpoint::UploadPiece), 6u);
    EXPECT_EQ(clock.sleeps().size(), 3u);

    stand_in.clear_faults();
    stand_in.fail_next(Endpoint::UploadPiece, 423, 6);
    auto busy = send("busy.bin", pattern(10));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().status, 423);
    EXPECT_EQ(clock.sleeps().size(), 3u + 5u);

    stand_in.clear_faults();
    stand_in.fail_next(Endpoint::UploadPiece, 423, 5);
    auto patient = send("patient.bin", pattern(10));
    ASSERT_TRUE(patient) << error_text(patient.error());
    EXPECT_TRUE(std::holds_alternative<Uploaded>(*patient));
}

TEST_F(StandInTest, ContentNotMatchingItsAnnouncementIsLocalChanged) {
    auto outcome = send("wrong.bin", pattern(100), std::nullopt, sha256_hex("something else"));
    ASSERT_TRUE(outcome) << error_text(outcome.error());
    EXPECT_EQ(*outcome, UploadOutcome(LocalChanged{}));
    EXPECT_FALSE(stand_in.file("wrong.bin"));
}

TEST_F(StandInTest, ServiceCopyChangedMeanwhileIsCloudChanged) {
    stand_in.put_file("shared.txt", "theirs");
    auto outcome = send("shared.txt", "mine", sha256_hex("what we agreed on"));
    ASSERT_TRUE(outcome) << error_text(outcome.error());
    auto* changed = std::get_if<CloudChanged>(&*outcome);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(changed->current);
    EXPECT_EQ(changed->current->path, "shared.txt");
    EXPECT_EQ(changed->current->sha, sha256_hex("theirs"));
    EXPECT_EQ(stand_in.file("shared.txt")->content, "theirs");
}

TEST_F(StandInTest, FullServiceRefusesTheUpload) {
    stand_in.set_quota(10);
    auto outcome = send("big.bin", pattern(100));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Full);
}

// ---- downloads

class StandInDownloadTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        id = stand_in.put_file("dl.bin", content);
    }
    Result<Downloaded> fetch() { return download_file(client, id, part(), sha256_hex(content), content.size()); }
    std::filesystem::path part() const { return folder.path() / "part"; }

    const std::string content = pattern(200000);
    std::string id;
};

TEST_F(StandInDownloadTest, WholeAndResumedDownloads) {
    ASSERT_EQ(fetch(), Downloaded::Done);
    EXPECT_TRUE(test::read_bytes(part()) == content);
    EXPECT_EQ(stand_in.recorded(Endpoint::Download).back().range, "");

    test::write_bytes(part(), content.substr(0, 3));
    ASSERT_EQ(fetch(), Downloaded::Done);
    EXPECT_EQ(stand_in.recorded(Endpoint::Download).back().range, "bytes=3-");
    EXPECT_TRUE(test::read_bytes(part()) == content);

    test::write_bytes(part(), "zz");
    stand_in.ignore_range_next();
    ASSERT_EQ(fetch(), Downloaded::Done);
    EXPECT_TRUE(test::read_bytes(part()) == content);
}

TEST_F(StandInDownloadTest, FaultyDownloads) {
    // A whole answer that announces fewer bytes is a file of another size:
    // nothing of it stays.
    stand_in.cut_download_next(1000, /*clean_end=*/true);
    auto clean = fetch();
    ASSERT_FALSE(clean);
    EXPECT_EQ(error_text(clean.error()), notice_text(Notice::SizeMismatch));
    EXPECT_FALSE(std::filesystem::exists(part()));

    // A ranged answer that ends early but cleanly: what came stays for the next attempt.
    test::write_bytes(part(), content.substr(0, 3));
    stand_in.cut_download_next(1000, /*clean_end=*/true);
    auto ranged = fetch();
    ASSERT_FALSE(ranged);
    EXPECT_EQ(ranged.error().text, "the connection dropped during a download");
    EXPECT_EQ(std::filesystem::file_size(part()), 1003u);

    // The connection breaks: the transport's description, and what came stays.
    stand_in.cut_download_next(5000);
    auto broken = fetch();
    // The stand-in breaks the answer after its head, so the client sees an
    // answer whose body cannot be read (a Server error); a real break is a Network one.
    ASSERT_FALSE(broken);
    EXPECT_GE(std::filesystem::file_size(part()), 1003u);
    EXPECT_LE(std::filesystem::file_size(part()), 6003u);

    // Corrupt bytes fail the hash: nothing of them stays.
    stand_in.corrupt_download_next();
    EXPECT_EQ(fetch(), Downloaded::NotAsListed);
    EXPECT_FALSE(std::filesystem::exists(part()));

    // A file the service no longer has.
    stand_in.remove_file("dl.bin");
    test::write_bytes(part(), "abc");
    EXPECT_EQ(fetch(), Downloaded::NotAsListed);
    EXPECT_FALSE(std::filesystem::exists(part()));
}

// The service's file is not as long as the size it was listed with: its
// bytes can never become the content, so no part file keeps them (whatever
// an earlier attempt left), and the error says what happened.
TEST_F(StandInDownloadTest, AFileOfAnotherSizeLeavesNoPartFile) {
    struct Case {
        const char* name;
        std::size_t left;        // bytes of the content an earlier attempt left
        std::int64_t listed_by;  // the listed size less the service file's own
    };
    for (const Case& c : {Case{"shorter", 0, 500}, Case{"longer", 0, -500}, Case{"resumed shorter", 3, 500},
                          Case{"resumed longer", 3, -500}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(part());
        if (c.left > 0) test::write_bytes(part(), content.substr(0, c.left));
        const auto listed = static_cast<std::uint64_t>(static_cast<std::int64_t>(content.size()) + c.listed_by);
        auto got = download_file(client, id, part(), sha256_hex(content), listed);
        ASSERT_FALSE(got) << "answered " << static_cast<int>(*got);
        EXPECT_EQ(got.error().kind, ErrorKind::Io);
        EXPECT_EQ(error_text(got.error()), notice_text(Notice::SizeMismatch));
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
    // The right size still comes whole.
    ASSERT_EQ(fetch(), Downloaded::Done);
}

// A disk that fills up during a download: the part file goes, since what it
// holds would keep the disk full for everything else, and the error says why.
TEST_F(StandInDownloadTest, AFullDiskLeavesNoPartFile) {
    for (const std::size_t left : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(left);
        std::filesystem::remove(part());
        if (left > 0) test::write_bytes(part(), content.substr(0, left));
        {
            test::FullDisk full(folder.path(), 100000);
            auto got = fetch();
            ASSERT_FALSE(got) << "answered " << static_cast<int>(*got);
            EXPECT_TRUE(is_out_of_room(got.error())) << error_text(got.error());
            EXPECT_EQ(error_text(got.error()), "There isn't enough free space on this computer for this file.");
            EXPECT_GT(test::FullDisk::refused(), 0);
        }
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
    // With room again, the file comes whole.
    ASSERT_EQ(fetch(), Downloaded::Done);
    EXPECT_TRUE(test::read_bytes(part()) == content);
}

TEST_F(StandInDownloadTest, RangePastTheEndIsFalse) {
    const std::string small = "tiny";
    const std::string small_id = stand_in.put_file("small.bin", small);
    test::write_bytes(part(), "0123456");  // longer than the file the service now holds
    auto got = download_file(client, small_id, part(), sha256_hex("0123456789"), 10);
    ASSERT_TRUE(got) << error_text(got.error());
    EXPECT_EQ(*got, Downloaded::NotAsListed);
    EXPECT_FALSE(std::filesystem::exists(part()));
}

}  // namespace
}  // namespace dravik
