// A broken or hostile service: answers with odd paths, ids and hashes, answers
// that are cut short, too large, not JSON at all, refusals over and over, and
// requests held past the time-outs. Each gives a clear error or notice, and
// nothing outside the synced folder is ever touched.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "dravik/base/notices.hpp"
#include "dravik/engine/apply.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/heap_in_use.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/scripted_server.hpp"
#include "dravik_test/stand_in.hpp"
#include "engine/mirror.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::Endpoint;
using test::sha256_hex;

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
        trash = std::make_unique<test::FakeTrash>(folder->scratch() / "trash");
        // Retries pause on a clock that moves at once.
        folder->engine().api.clock = &clock;
        fs::create_directories(folder->scratch() / "outside");
        test::write_bytes(folder->scratch() / "outside" / "keep.txt", "keep");
    }
    void TearDown() override { service.release_hangs(); }

    Result<SyncReport> pass() {
        folder->age_folders();
        return sync_pass(folder->engine(), [](std::string_view) {}, *trash);
    }

    // Nothing but the folder, its state folder and the folder beside exist in
    // the scratch area, and the folder beside is as it was.
    void expect_nothing_outside() {
        std::set<std::string> top;
        for (auto& entry : fs::directory_iterator(folder->scratch())) top.insert(entry.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"Dravik", "state", "outside", "trash"}));
        std::set<std::string> beside;
        for (auto& entry : fs::recursive_directory_iterator(folder->scratch() / "outside"))
            beside.insert(entry.path().filename().string());
        EXPECT_EQ(beside, std::set<std::string>{"keep.txt"});
    }
    std::set<std::string> local_names() {
        std::set<std::string> names;
        for (auto& [rel, v] : folder->local_tree()) names.insert(rel);
        return names;
    }
    std::string listing(const std::string& files) { return R"({"cursor":1,"files":[)" + files + "]}"; }
    std::string entry(const std::string& id, const std::string& path_json, const std::string& sha,
                      std::size_t size = 1) {
        return R"({"id":)" + id + R"(,"path":)" + path_json + R"(,"size":)" + std::to_string(size) +
               R"(,"mtime":1700000000,"sha":")" + sha + R"("})";
    }

    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    test::FakeClock clock;
    std::unique_ptr<test::FakeTrash> trash;
};

// Paths no folder may hold: nothing is fetched, each gets a notice, the pass goes on.
TEST_F(HostileTest, UnholdablePathsBecomeNoticesAndNothingElse) {
    const std::string sha = sha256_hex("x");
    const std::string overlong(300, 'n');
    const std::string deep = [] {
        std::string p;
        for (int i = 0; i < 120; ++i) p += "deepfolder/";
        return p + "f.txt";
    }();
    folder->write("mine.txt", "mine");
    service.raw_next(
        Endpoint::List,
        listing(entry(R"("n1")", R"("nul\u0000name.txt")", sha) + "," + entry(R"("n2")", "\"" + overlong + "\"", sha) +
                "," + entry(R"("n3")", "\"" + deep + "\"", sha) + "," +
                entry(R"("n4")", R"("a/../../escape.txt")", sha) + "," +
                entry(R"("n5")", R"("C:\\Windows\\evil.txt")", sha) + "," + entry(R"("n6")", R"("")", sha) + "," +
                entry(R"("n7")", R"(".")", sha) + "," + entry(R"("n8")", R"("./dot.txt")", sha)));
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_EQ(report->fetched, 0u);
    EXPECT_EQ(service.requests(Endpoint::Download), 0u);
    EXPECT_EQ(local_names(), std::set<std::string>{"mine.txt"});
    EXPECT_GE(report->odd.size(), 1u);
    expect_nothing_outside();
    // The folder's own file still went up.
    EXPECT_TRUE(service.file("mine.txt"));
}

// A hash that is not a hash can never be met by any content: nothing is put in
// place, no part file piles up, and the pass reports the file.
TEST_F(HostileTest, ShaThatIsNotAHashNeverPlacesAFile) {
    const std::string id = service.put_file("plain.txt", "real content");
    for (int round = 0; round < 3; ++round) {
        service.raw_next(Endpoint::List, listing(entry("\"" + id + "\"", R"("plain.txt")", "not-a-hash", 12)));
        (void)meta_set(folder->engine().db, "cursor", std::nullopt);
        auto report = pass();
        ASSERT_TRUE(report) << error_text(report.error());
        EXPECT_EQ(report->fetched, 0u);
    }
    EXPECT_FALSE(fs::exists(folder->root() / "plain.txt"));
    std::size_t parts = 0;
    for (auto& e : fs::directory_iterator(folder->root() / ".dravik-tmp")) parts += e.path().extension() == ".part";
    EXPECT_LE(parts, 1u);
    expect_nothing_outside();
}

// Ids travel in download addresses: each stays one escaped piece of the path.
TEST_F(HostileTest, IdsWithSlashesQuestionMarksAndDotsStayOnePiece) {
    const std::string sha = sha256_hex("x");
    service.raw_next(
        Endpoint::List,
        listing(entry(R"("../../evil")", R"("one.txt")", sha) + "," + entry(R"("a/b")", R"("two.txt")", sha) + "," +
                entry(R"("x?after=1&limit=9")", R"("three.txt")", sha) + "," + entry(R"("..")", R"("four.txt")", sha)));
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    const auto sent = service.recorded(Endpoint::Download);
    std::string targets;
    for (const auto& request : sent) targets += request.target + "\n";
    // The stand-in's server decodes %2F before routing, so the ids holding "/"
    // never reach its download handler; the other two must arrive escaped.
    EXPECT_GE(sent.size(), 2u) << targets;
    const std::string prefix = "/k/" + service.key() + "/f/";
    for (const auto& request : sent) {
        ASSERT_TRUE(request.target.starts_with(prefix)) << request.target;
        const std::string id = request.target.substr(prefix.size());
        EXPECT_EQ(id.find('/'), std::string::npos) << request.target;
        EXPECT_EQ(id.find('?'), std::string::npos) << request.target;
        EXPECT_NE(id, "..") << request.target;
    }
    EXPECT_TRUE(local_names().empty());
    expect_nothing_outside();
}

// Two entries with one id: the mirror holds one of them, and the next pass
// settles without a duplicate or a lost file.
TEST_F(HostileTest, DuplicateIdsLeaveOneRow) {
    const std::string id = service.put_file("real.txt", "real");
    const std::string sha = sha256_hex("real");
    service.raw_next(Endpoint::List, listing(entry("\"" + id + "\"", R"("first.txt")", sha, 4) + "," +
                                             entry("\"" + id + "\"", R"("second.txt")", sha, 4)));
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    auto rows = remote_all(folder->engine().db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    // A fresh listing brings the truth back.
    (void)meta_set(folder->engine().db, "cursor", std::nullopt);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass());
    EXPECT_EQ(test::read_bytes(folder->root() / "real.txt"), "real");
    expect_nothing_outside();
}

// A listing row holding a number beyond any range (as no JSON reader takes
// it): that file gets a line, is neither fetched nor removed here, and the
// rest of the listing syncs.
TEST_F(HostileTest, AListingRowWithANumberOutOfRangeIsALineAndTheRestSyncs) {
    service.put_file("kept.txt", "kept here");
    ASSERT_TRUE(pass());
    ASSERT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept here");
    service.put_file("new.txt", "new there");
    for (const char* number : {R"("size":1e400)", R"("mtime":1e400)", R"("size":-1e400)", R"("mtime":-2e308)"}) {
        SCOPED_TRACE(number);
        std::string files;
        for (const auto& file : service.files(false)) {
            if (!files.empty()) files += ",";
            const std::string fields =
                R"("id":")" + file.id + R"(","path":")" + file.path + R"(","sha":")" + file.sha + R"(",)";
            if (file.path == "kept.txt") {
                files += "{" + fields + number + "}";
            } else {
                files += "{" + fields + R"("size":)" + std::to_string(file.size) + R"(,"mtime":1700000000})";
            }
        }
        service.raw_next(Endpoint::List,
                         R"({"cursor":)" + std::to_string(service.cursor()) + R"(,"files":[)" + files + "]}");
        ASSERT_TRUE(meta_set(folder->engine().db, "cursor", std::nullopt));
        auto report = pass();
        ASSERT_TRUE(report) << error_text(report.error());
        EXPECT_EQ(report->odd, (PathReasons{{"kept.txt", notice_text(Notice::UnreadableEntry)}}));
        EXPECT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept here");
        EXPECT_TRUE(service.trash(false).empty());
        EXPECT_EQ(test::read_bytes(folder->root() / "new.txt"), "new there");
    }
    // The service's own listing again: the line goes, nothing moved.
    ASSERT_TRUE(meta_set(folder->engine().db, "cursor", std::nullopt));
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_TRUE(report->odd.empty());
    EXPECT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept here");
    expect_nothing_outside();
}

// Answers that are not what the service sends end the pass with a clear error
// and change neither the mirror nor the cursor: what is not the service's at
// all (a network's sign-in page, a body cut short) as a connection problem,
// an answer of the service's that cannot be read as that.
struct BadAnswer {
    const char* name;
    Endpoint endpoint;
    std::string body;
    bool html;
    bool unreadable = false;  // the service's answer, but one that cannot be read
};

class BadAnswerTest : public HostileTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswerTest, EndsThePassClearlyAndKeepsTheMirror) {
    service.put_file("kept.txt", "kept");
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    auto mirror_before = remote_all(folder->engine().db);
    ASSERT_TRUE(mirror_before);
    ASSERT_EQ(mirror_before->size(), 1u);
    if (GetParam().endpoint == Endpoint::List) (void)meta_set(folder->engine().db, "cursor", std::nullopt);
    auto cursor_before = get_cursor(folder->engine().db);
    if (GetParam().html)
        service.html_next(GetParam().endpoint, 10);
    else
        service.raw_next(GetParam().endpoint, GetParam().body, 200, 10);

    auto report = pass();
    ASSERT_FALSE(report) << "the pass went on";
    if (GetParam().unreadable) {
        EXPECT_EQ(error_text(report.error()), kUnreadableAnswerText);
    } else {
        EXPECT_EQ(report.error().kind, ErrorKind::Network) << error_text(report.error());
    }
    auto mirror_after = remote_all(folder->engine().db);
    ASSERT_TRUE(mirror_after);
    EXPECT_EQ(mirror_after->size(), 1u);
    EXPECT_EQ(get_cursor(folder->engine().db).value_or(std::nullopt), cursor_before.value_or(std::nullopt));
    EXPECT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept");
    expect_nothing_outside();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswerTest,
    ::testing::Values(
        BadAnswer{"TruncatedListing", Endpoint::List, R"({"cursor":1,"files":[{"id":"x","pa)", false},
        BadAnswer{"ListingWithoutFiles", Endpoint::List, R"({"cursor":1})", false, true},
        BadAnswer{"ListingEntryWithoutId", Endpoint::List, R"({"cursor":1,"files":[{"path":"a"}]})", false, true},
        BadAnswer{"ListingCursorOutOfRange", Endpoint::List, R"({"cursor":9223372036854775808,"files":[]})", false,
                  true},
        BadAnswer{"ListingCursorFarOutOfRange", Endpoint::List, R"({"cursor":1e400,"files":[]})", false, true},
        BadAnswer{"HtmlListing", Endpoint::List, "", true}, BadAnswer{"HtmlInfo", Endpoint::Info, "", true},
        BadAnswer{"InfoCursorNotANumber", Endpoint::Info, R"({"cursor":"1"})", false, true},
        BadAnswer{"InfoCursorOutOfRange", Endpoint::Info, R"({"cursor":-9223372036854775809})", false, true},
        BadAnswer{"ChangesCursorOutOfRange", Endpoint::Changes, R"({"events":[],"cursor":9223372036854775808})", false,
                  true},
        BadAnswer{"TruncatedChanges", Endpoint::Changes, R"({"events":[{"kind":"put")", false},
        BadAnswer{"HtmlChanges", Endpoint::Changes, "", true}),
    [](const ::testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

// A listing far larger than any real one: the pass ends or goes on, but the
// process neither crashes nor writes anything.
TEST_F(HostileTest, OversizedListingIsRefusedOrReadWhole) {
    std::string padding(48u << 20, 'p');
    service.raw_next(Endpoint::List, R"({"cursor":1,"pad":")" + padding + R"(","files":[]})");
    padding.clear();
    padding.shrink_to_fit();
    auto report = pass();
    if (!report) {
        EXPECT_EQ(report.error().kind, ErrorKind::Network) << error_text(report.error());
    }
    EXPECT_TRUE(local_names().empty());
    expect_nothing_outside();
}

// Answers far beyond any real one of their kind are not read whole: the pass
// ends with the not-from-the-service error, and the next pass works.
struct OversizedAnswer {
    const char* name;
    Endpoint endpoint;
    std::size_t size;
};

class OversizedAnswerTest : public HostileTest, public ::testing::WithParamInterface<OversizedAnswer> {};

void PrintTo(const OversizedAnswer& answer, std::ostream* out) { *out << answer.name; }

TEST_P(OversizedAnswerTest, EndsThePassAndTheNextPassWorks) {
    service.put_file("kept.txt", "kept");
    ASSERT_TRUE(pass());
    if (GetParam().endpoint == Endpoint::List) (void)meta_set(folder->engine().db, "cursor", std::nullopt);
    std::string padding(GetParam().size, 'p');
    const std::string body = GetParam().endpoint == Endpoint::List      ? R"({"cursor":1,"files":[],"pad":")"
                             : GetParam().endpoint == Endpoint::Changes ? R"({"cursor":1,"events":[],"pad":")"
                                                                        : R"({"cursor":1,"pad":")";
    service.raw_next(GetParam().endpoint, body + padding + R"("})");
    padding.clear();
    padding.shrink_to_fit();

    auto report = pass();
    ASSERT_FALSE(report) << "the pass read the whole answer";
    EXPECT_EQ(error_text(report.error()),
              "No connection to dravik (the answer did not come from dravik; a network sign-in page, perhaps).");
    service.put_file("later.txt", "later");
    auto next = pass();
    ASSERT_TRUE(next) << error_text(next.error());
    EXPECT_EQ(test::read_bytes(folder->root() / "later.txt"), "later");
    EXPECT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Answers, OversizedAnswerTest,
                         ::testing::Values(OversizedAnswer{"ListingPage", Endpoint::List, 20u << 20},
                                           OversizedAnswer{"ChangeBatch", Endpoint::Changes, 20u << 20},
                                           OversizedAnswer{"AccountInformation", Endpoint::Info, 2u << 20}),
                         [](const ::testing::TestParamInfo<OversizedAnswer>& info) {
                             return std::string(info.param.name);
                         });

// A service path that breaks the name rules never enters the mirror, however
// long: a 100 KB path of a thousand folders costs nothing beyond its notice,
// through the listing and through the change feed alike.
TEST_F(HostileTest, AHundredKilobytePathNeverEntersTheMirror) {
    std::string long_path;
    while (long_path.size() < 100'000) long_path += std::string(99, 'd') + "/";
    long_path += "f.txt";
    const std::string sha = sha256_hex("x");
    const std::string fine = service.put_file("fine.txt", "fine");
    service.raw_next(Endpoint::List, listing(entry(R"("long")", "\"" + long_path + "\"", sha) + "," +
                                             entry("\"" + fine + "\"", R"("fine.txt")", sha256_hex("fine"), 4)));
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    auto rows = remote_all(folder->engine().db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].path, "fine.txt");
    ASSERT_EQ(report->odd.size(), 1u);
    EXPECT_EQ(report->odd[0].second, "This name can't be used on this computer.");
    EXPECT_TRUE(report->odd[0].first.starts_with(long_path.substr(0, 200)));
    EXPECT_LE(report->odd[0].first.size(), 400u) << "the notice shows the path cut short";
    EXPECT_EQ(test::read_bytes(folder->root() / "fine.txt"), "fine");

    // The same path arriving through the change feed, and a known file moved there.
    service.raw_next(Endpoint::Changes, R"({"cursor":99,"more":false,"reset":false,"events":[)"
                                        R"({"n":98,"kind":"put","id":"again","path":")" +
                                            long_path + R"(","size":1,"mtime":1,"sha":")" + sha +
                                            R"("},)"
                                            R"({"n":99,"kind":"move","id":")" +
                                            fine + R"(","was":"fine.txt","path":")" + long_path +
                                            R"(x","size":4,"mtime":1,"sha":")" + sha256_hex("fine") + R"("}]})");
    report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    rows = remote_all(folder->engine().db);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_GE(report->odd.size(), 2u);
    for (const auto& [path, reason] : report->odd) EXPECT_LE(path.size(), 400u);
    ASSERT_TRUE(pass());
    expect_nothing_outside();
}

// A listing whose "next" comes back to a place already asked for, or a change
// feed whose cursor goes back while it says there is more, would ask for ever:
// each ends with the not-from-the-service error after a few requests.
TEST_F(HostileTest, ListingsAndTheChangeFeedEnd) {
    ASSERT_TRUE(pass());
    for (int i = 0; i < 20; ++i) {
        service.raw_next(Endpoint::List,
                         std::string(R"({"cursor":1,"files":[],"next":")") + (i % 2 ? "B" : "A") + R"("})");
    }
    (void)meta_set(folder->engine().db, "cursor", std::nullopt);
    service.reset_counts();
    auto listed = pass();
    ASSERT_FALSE(listed) << "the listing went on";
    EXPECT_EQ(listed.error().kind, ErrorKind::Network);
    EXPECT_LE(service.requests(Endpoint::List), 3u);
    service.clear_faults();
    ASSERT_TRUE(pass());

    for (int i = 0; i < 20; ++i) {
        service.raw_next(Endpoint::Changes, std::string(R"({"events":[],"more":true,"reset":false,"cursor":)") +
                                                (i % 2 ? "7" : "8") + "}");
    }
    service.reset_counts();
    auto followed = pass();
    ASSERT_FALSE(followed) << "the change feed went on";
    EXPECT_EQ(followed.error().kind, ErrorKind::Network);
    EXPECT_LE(service.requests(Endpoint::Changes), 2u);
    service.clear_faults();
    (void)meta_set(folder->engine().db, "cursor", std::nullopt);
    ASSERT_TRUE(pass());
}

// A cursor that goes back in an answer that says nothing more follows cannot
// keep the refresh asking: the pass completes and the cursor is stored as
// given, pass after pass, so the folder never shows offline for it.
TEST_F(HostileTest, ACursorThatGoesBackWithoutMoreIsStored) {
    service.put_file("first.txt", "first");
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    for (int round = 0; round < 3; ++round) {
        const auto before = get_cursor(folder->engine().db);
        ASSERT_TRUE(before && *before);
        const std::int64_t back = **before - 1 - round;
        const std::string name = "back" + std::to_string(round) + ".txt";
        const std::string content = "later " + std::to_string(round);
        const std::string id = service.put_file(name, content);
        service.raw_next(Endpoint::Changes, R"({"more":false,"reset":false,"cursor":)" + std::to_string(back) +
                                                R"(,"events":[{"n":1,"kind":"put","id":")" + id + R"(","path":")" +
                                                name + R"(","size":)" + std::to_string(content.size()) +
                                                R"(,"mtime":1700000000,"sha":")" + sha256_hex(content) + R"("}]})");
        auto report = pass();
        ASSERT_TRUE(report) << "round " << round << ": " << error_text(report.error());
        EXPECT_EQ(get_cursor(folder->engine().db).value_or(std::nullopt), back) << "round " << round;
        EXPECT_EQ(test::read_bytes(folder->root() / name), content) << "round " << round;
    }
}

// A listing that hands out a fresh "next" for ever, with rows or without,
// ends at its bounds with the not-from-the-service error: the rows held and
// the requests made stop there, and the mirror and the cursor stay as they were.
TEST_F(HostileTest, AnEndlessListingEndsAtItsBounds) {
    const struct {
        const char* name;
        int rows_per_page;
        MirrorBounds bounds;
        std::size_t most_requests;
    } cases[] = {
        {"pages full of rows", 1000, MirrorBounds{.listing_rows = 5000}, 6},
        {"empty pages", 0, MirrorBounds{.listing_pages = 10}, 10},
    };
    const std::string sha = sha256_hex("x");
    for (const auto& c : cases) {
        service.put_file("kept.txt", "kept");
        ASSERT_TRUE(pass()) << c.name;
        auto mirror_before = remote_all(folder->engine().db);
        ASSERT_TRUE(mirror_before);
        ASSERT_TRUE(meta_set(folder->engine().db, "cursor", std::nullopt));
        // Forty pages: past them the stand-in's own listing would end it.
        for (int page = 0; page < 40; ++page) {
            std::string files;
            for (int row = 0; row < c.rows_per_page; ++row) {
                const std::string n = std::to_string(page) + "-" + std::to_string(row);
                files += (row ? "," : "") + entry("\"e" + n + "\"", "\"p" + n + ".txt\"", sha);
            }
            service.raw_next(Endpoint::List,
                             R"({"cursor":1,"files":[)" + files + R"(],"next":"n)" + std::to_string(page) + R"("})");
        }
        service.reset_counts();
        auto listed = list_remote_full(folder->engine(), c.bounds);
        ASSERT_FALSE(listed) << c.name << ": the listing went on to its end";
        EXPECT_EQ(error_text(listed.error()),
                  "No connection to dravik (the answer did not come from dravik; a network sign-in page, perhaps).")
            << c.name;
        EXPECT_LE(service.requests(Endpoint::List), c.most_requests) << c.name;
        auto mirror_after = remote_all(folder->engine().db);
        ASSERT_TRUE(mirror_after);
        EXPECT_EQ(mirror_after->size(), mirror_before->size()) << c.name;
        EXPECT_EQ(get_cursor(folder->engine().db).value_or(0), std::nullopt) << c.name;
        service.clear_faults();
    }
}

// A listing of many pages is held a page at a time until it is whole, not in
// memory: the heap grows by about a page's worth (some 9 MiB here, where the
// whole listing held in memory took over 40), however many pages follow.
TEST_F(HostileTest, ALongListingIsNotHeldInMemory) {
    constexpr int kPages = 30;
    constexpr int kRows = 5000;
    const std::string sha = sha256_hex("x");
    test::ScriptedServer listing;
    listing.http().Get("/k/abc/sync/list", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string after = request.get_param_value("after");
        const int page = after.empty() ? 0 : std::stoi(after);
        std::string body = R"({"cursor":7,"files":[)";
        for (int row = 0; row < kRows; ++row) {
            const std::string n = std::to_string(page) + "-" + std::to_string(row);
            body += (row ? "," : "") + entry("\"id-" + n + "\"", "\"folder/file-" + n + ".txt\"", sha);
        }
        body += "]";
        if (page + 1 < kPages) body += R"(,"next":")" + std::to_string(page + 1) + "\"";
        response.set_content(body + "}", "application/json");
    });
    listing.start();
    folder->engine().api.server = listing.url() + "/k/abc";

    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{0};
    const std::size_t before = test::heap_in_use();
    std::thread sampler([&] {
        while (!done) {
            const std::size_t now = test::heap_in_use();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto listed = list_remote_full(folder->engine());
    done = true;
    sampler.join();
    ASSERT_TRUE(listed) << error_text(listed.error());
    const std::size_t growth = peak > before ? peak - before : 0;
    EXPECT_LT(growth, std::size_t{20} << 20) << "the heap grew by " << (growth >> 20) << " MiB";
    EXPECT_EQ(get_cursor(folder->engine().db).value_or(std::nullopt), 7);
    std::size_t rows = 0;
    ASSERT_TRUE(remote_each(folder->engine().db, [&](RemoteRow&) { ++rows; }));
    EXPECT_EQ(rows, std::size_t{kPages} * kRows);
}

// A change feed whose cursor moves on by one with "more" for ever is followed
// for a bounded number of batches in one refresh; the rest comes at the next.
TEST_F(HostileTest, AnEndlessChangeFeedIsFollowedInBoundedSteps) {
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    const auto start = get_cursor(folder->engine().db);
    ASSERT_TRUE(start && *start);
    for (int i = 1; i <= 40; ++i) {
        service.raw_next(Endpoint::Changes,
                         R"({"events":[],"more":true,"reset":false,"cursor":)" + std::to_string(**start + i) + "}");
    }
    const MirrorBounds bounds{.change_batches = 10};
    for (int refresh = 1; refresh <= 2; ++refresh) {
        service.reset_counts();
        auto refreshed = refresh_mirror(folder->engine(), bounds);
        ASSERT_TRUE(refreshed) << error_text(refreshed.error());
        EXPECT_EQ(service.requests(Endpoint::Changes), 10u) << "refresh " << refresh;
        EXPECT_EQ(get_cursor(folder->engine().db).value_or(std::nullopt), **start + 10 * refresh)
            << "refresh " << refresh;
    }
    service.clear_faults();
    (void)meta_set(folder->engine().db, "cursor", std::nullopt);
    ASSERT_TRUE(pass());
}

// A clock whose sleeps throw: something going wrong inside a transfer worker.
class BrokenClock final : public Clock {
public:
    Monotonic::time_point now() override { return Monotonic::now(); }
    Wall::time_point wall_now() override { return Wall::now(); }
    void sleep_for(std::chrono::nanoseconds) override { throw std::runtime_error("the clock broke"); }
};

// An exception inside a transfer worker ends the pass with an error the
// status can show; the program goes on, and the next pass sends the file.
TEST_F(HostileTest, AnExceptionInsideATransferWorkerEndsThePassNotTheProgram) {
    BrokenClock broken;
    folder->engine().api.clock = &broken;
    folder->write("sent.txt", "to the service");
    service.fail_next(Endpoint::UploadPiece, 423);  // the worker pauses, and its clock throws
    auto report = pass();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, ErrorKind::Message);
    EXPECT_EQ(error_text(report.error()),
              "Something went wrong while syncing (the clock broke). It will be tried again.");

    folder->engine().api.clock = &clock;
    auto next = pass();
    ASSERT_TRUE(next) << error_text(next.error());
    ASSERT_TRUE(service.file("sent.txt"));
    EXPECT_EQ(service.file("sent.txt")->content, "to the service");
}

// Refusals over and over end the pass as signed out without a storm of requests.
TEST_F(HostileTest, RefusalStormEndsThePassWithoutHammering) {
    service.fail_next(Endpoint::Info, 401, 50);
    auto report = pass();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, ErrorKind::SignedOut) << error_text(report.error());
    EXPECT_LE(service.requests(Endpoint::Info), 3u);
}

// A request held past the time-out ends the pass with a network error; the
// next pass, with the service answering again, completes.
TEST_F(HostileTest, HangPastTheTimeOutEndsThePassAndTheNextOneCompletes) {
    AgentOptions quick;
    quick.read_timeout = std::chrono::milliseconds(700);
    quick.write_timeout = std::chrono::milliseconds(700);
    folder->engine().api.main_agent = HttpAgent(quick);
    service.put_file("later.txt", "later");
    service.hang_next(Endpoint::Info, std::chrono::seconds(20), 10);
    auto report = pass();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, ErrorKind::Network) << error_text(report.error());
    service.clear_faults();
    service.release_hangs();
    // The usual time-outs again: on a loaded machine 700 ms is too short for a whole pass.
    folder->engine().api.main_agent = HttpAgent(AgentOptions{});
    auto next = pass();
    ASSERT_TRUE(next) << error_text(next.error());
    EXPECT_EQ(test::read_bytes(folder->root() / "later.txt"), "later");
}

// Change events with paths no folder may hold: noticed, never fetched.
TEST_F(HostileTest, HostileChangeEventsAreNeverFetched) {
    ASSERT_TRUE(pass());
    const std::string sha = sha256_hex("x");
    service.raw_next(
        Endpoint::Changes,
        R"({"cursor":99,"more":false,"reset":false,"events":[)"
        R"({"n":97,"kind":"put","id":"e1","path":"../up.txt","size":1,"mtime":1,"sha":")" +
            sha +
            R"("},)"
            R"({"n":98,"kind":"move","id":"e2","was":"gone.txt","path":"/abs/x.txt","size":1,"mtime":1,"sha":")" +
            sha +
            R"("},)"
            R"({"n":99,"kind":"put","id":"e3","path":"nul\u0000x","size":1,"mtime":1,"sha":")" +
            sha + R"("}]})");
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_EQ(report->fetched, 0u);
    EXPECT_TRUE(local_names().empty());
    expect_nothing_outside();
}

// The same for a change of the feed: the file gets a line and stays as it is
// on both sides until the service says again what it holds.
TEST_F(HostileTest, AChangeWithANumberOutOfRangeIsALineAndTheFileStays) {
    const std::string id = service.put_file("kept.txt", "kept here");
    ASSERT_TRUE(pass());
    ASSERT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept here");
    const std::int64_t at = service.cursor();
    service.raw_next(Endpoint::Changes, R"({"cursor":)" + std::to_string(at + 1) +
                                            R"(,"more":false,"reset":false,"events":[{"n":)" + std::to_string(at + 1) +
                                            R"(,"kind":"put","id":")" + id +
                                            R"(","path":"kept.txt","size":1e999,"mtime":1700000000,"sha":")" +
                                            sha256_hex("something else") + R"("}]})");
    service.reset_counts();
    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_EQ(report->odd, (PathReasons{{"kept.txt", notice_text(Notice::UnreadableEntry)}}));
    EXPECT_EQ(service.requests(Endpoint::Download), 0u);
    EXPECT_EQ(test::read_bytes(folder->root() / "kept.txt"), "kept here");
    EXPECT_TRUE(service.trash(false).empty());
    expect_nothing_outside();
}

}  // namespace
}  // namespace dravik
