// Whole passes end to end: a real folder, a real state.db, the stand-in of the
// service on 127.0.0.1. Each test changes one or both sides, runs passes and
// compares both sides, the last agreed state and the report.
#include "dravik/engine/apply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "dravik/base/notices.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/settings.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/flush_record.hpp"
#include "dravik_test/full_disk.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/rename_faults.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"
#include "engine/effects.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::Endpoint;
using test::read_bytes;
using test::sha256_hex;

class PassTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        folder.emplace(service.key_url());
        folder->open();
    }

    Result<SyncReport> pass() {
        lines.clear();
        return sync_pass(folder->engine(), [this](std::string_view line) { lines.emplace_back(line); }, trash);
    }
    SyncReport good_pass() {
        auto report = pass();
        EXPECT_TRUE(report) << (report ? "" : error_text(report.error()));
        return report ? *report : SyncReport{};
    }
    // Passes until one leaves nothing unsettled (at most five).
    SyncReport settle() {
        SyncReport last;
        for (int i = 0; i < 5; ++i) {
            last = good_pass();
            if (!last.again) break;
        }
        return last;
    }
    Result<SyncPlan> plan() { return plan_pass(folder->engine()); }
    Result<SyncReport> apply(const SyncPlan& plan) {
        return apply_plan(folder->engine(), plan, [this](std::string_view line) { lines.emplace_back(line); }, trash);
    }

    fs::path at(const std::string& rel) { return folder->root() / rel; }
    std::string here(const std::string& rel) { return read_bytes(at(rel)); }
    std::optional<std::string> there(const std::string& rel) {
        auto file = service.file(rel);
        return file ? std::optional(file->content) : std::nullopt;
    }
    std::optional<BaseRow> base(const std::string& rel) {
        auto row = base_get(folder->engine().db, rel);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::string copy_name(const std::string& rel, int n = 1) {
        const LocalDate today = local_date(real_clock());
        return conflict_copy_name(rel, folder->config().device, folder->config().lang, today.month, today.day, n);
    }
    std::size_t transfers() { return service.requests(Endpoint::UploadStart) + service.requests(Endpoint::Download); }
    // The part files in the temporary area.
    std::vector<std::string> parts_left() {
        std::vector<std::string> names;
        if (!fs::exists(at(std::string(kTempArea)))) return names;
        for (const auto& entry : fs::directory_iterator(at(std::string(kTempArea))))
            if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
        return names;
    }

    test::StandIn service;
    std::optional<test::EngineFixture> folder;
    test::ScratchFolder trash_folder;
    test::FakeTrash trash{trash_folder.path()};
    std::vector<std::string> lines;
};

TEST_F(PassTest, FirstSyncWithContentOnBothSides) {
    folder->write("mine.txt", "only here");
    folder->write("docs/same.txt", "on both sides");
    folder->write("docs/differs.txt", "this computer's");
    service.put_file("theirs.txt", "only there", 1700000000.25);
    service.put_file("docs/same.txt", "on both sides");
    service.put_file("docs/differs.txt", "the service's");

    const auto report = settle();

    EXPECT_EQ(here("theirs.txt"), "only there");
    EXPECT_EQ(there("mine.txt"), "only here");
    EXPECT_EQ(here("docs/differs.txt"), "the service's");
    const std::string copy = copy_name("docs/differs.txt");
    EXPECT_EQ(copy,
              "docs/differs (from Test Computer, " +
                  std::string(std::array<const char*, 12>{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
                                                          "Oct", "Nov", "Dec"}[local_date(real_clock()).month - 1]) +
                  " " + std::to_string(local_date(real_clock()).day) + ").txt");
    EXPECT_EQ(here(copy), "this computer's");
    EXPECT_EQ(there(copy), "this computer's");
    EXPECT_EQ(there("docs/differs.txt"), "the service's");
    // The fetched file carries the service's time.
    EXPECT_EQ(folder->stat("theirs.txt").mtime, 1700000000250000000);
    // Nothing was removed anywhere.
    EXPECT_TRUE(service.trash(false).empty());
    EXPECT_FALSE(fs::exists(folder->config().state_dir / "trash"));
    EXPECT_TRUE(trash.given.empty());
    for (const auto& rel : {"mine.txt", "theirs.txt", "docs/same.txt", "docs/differs.txt"}) {
        ASSERT_TRUE(base(rel)) << rel;
        EXPECT_EQ(base(rel)->sha, sha256_hex(here(rel))) << rel;
    }
    ASSERT_TRUE(base(copy));
    EXPECT_FALSE(report.again);
    EXPECT_TRUE(report.problems.empty());
}

TEST_F(PassTest, FirstSyncCountsAndAdoptsWithoutTransfer) {
    folder->write("mine.txt", "only here");
    folder->write("same.txt", "on both sides");
    folder->write("differs.txt", "this computer's");
    service.put_file("theirs.txt", "only there");
    service.put_file("same.txt", "on both sides");
    service.put_file("differs.txt", "the service's");
    service.reset_counts();

    const auto report = good_pass();
    EXPECT_EQ(report.sent, 1u);
    EXPECT_EQ(report.fetched, 1u);
    EXPECT_EQ(report.kept_both, 1u);
    EXPECT_EQ(report.same, 1u);
    EXPECT_EQ(report.removed_here + report.removed_there + report.moved + report.cleared, 0u);
    // One upload and one download each for the plain send and fetch, and one of
    // each for the conflict; the identical file moved no bytes.
    EXPECT_EQ(service.requests(Endpoint::UploadStart), 2u);
    EXPECT_EQ(service.requests(Endpoint::Download), 2u);
    for (const auto& start : service.recorded(Endpoint::UploadStart))
        EXPECT_EQ(start.body.find("same.txt"), std::string::npos);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Fetching theirs.txt"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Sending mine.txt"), lines.end());
}

// A folder met for the first time is read while the service lists its
// side: each file still gets its own hash and the step it gets alone, and a
// file still being written waits for a later pass.
TEST_F(PassTest, FirstPassOverManyFilesDecidesEachByItsOwnContent) {
    for (int i = 0; i < 80; ++i) {
        const std::string n = std::to_string(i);
        folder->write("same/" + n + ".txt", "alike " + n);
        service.put_file("same/" + n + ".txt", "alike " + n);
        folder->write("both/" + n + ".txt", "mine " + n);
        service.put_file("both/" + n + ".txt", "theirs " + n);
    }
    folder->write("fresh.txt", "being written", folder->hold_clock());
    service.put_file("fresh.txt", "the service's");

    auto planned = plan();
    ASSERT_TRUE(planned) << error_text(planned.error());
    EXPECT_TRUE(planned->again);
    EXPECT_EQ(planned->again_paths, std::vector<std::string>{"fresh.txt"});
    ASSERT_EQ(planned->actions.size(), 160u);
    for (const SyncAction& action : planned->actions) {
        SCOPED_TRACE(action.path);
        const bool alike = action.path.starts_with("same/");
        const std::string n = action.path.substr(5, action.path.size() - 9);
        EXPECT_EQ(action.kind, alike ? ActionKind::AdoptRemote : ActionKind::KeepBoth);
        EXPECT_EQ(action.sha, sha256_hex((alike ? "alike " : "mine ") + n));
    }
}

// A folder met for the first time is decided from the early look's hashes
// while the mirror is read: the plan is the one that planning again from
// the mirror gives, each path by the same table row, for a both-ways folder
// and a backup pair, with every service name in NFC and with one that is not.
struct FirstLookCase {
    const char* name;
    bool backup = false;
    bool spelled_otherwise = false;  // one service name in another Unicode form
};

class FirstLookPlan : public ::testing::TestWithParam<FirstLookCase> {};

TEST_P(FirstLookPlan, DecidesAsPlanningFromTheMirror) {
    const FirstLookCase& c = GetParam();
    test::StandIn service;
    service.start();
    Rules rules;
    rules.names = {"left-out.txt"};
    rules.max_mb = 1;
    std::optional<Pair> pair;
    if (c.backup) pair = Pair{"0123456789ab", {}, "Backups", true};
    test::EngineFixture f(service.key_url(), pair, rules);
    Engine& engine = f.open();
    const std::string there = c.backup ? "Backups/" : "";
    const auto both = [&](const std::string& rel, const std::string& mine, const std::string& theirs) {
        f.write(rel, mine);
        service.put_file(there + rel, theirs);
    };
    for (int i = 0; i < 70; ++i)
        both("same/" + std::to_string(i) + ".txt", "alike " + std::to_string(i), "alike " + std::to_string(i));
    both("differs.txt", "mine", "theirs");
    both("docs/left-out.txt", "alike", "alike");                            // excluded by name
    both("big.bin", std::string(1048577, 'b'), std::string(1048577, 'b'));  // over the size limit
    f.write("fresh.txt", "alike", f.hold_clock());                          // still being written
    service.put_file(there + "fresh.txt", "alike");
    both("ahead.txt", "alike", "alike");
    test::set_mtime(f.root() / "ahead.txt", test::now_ns() + 3'600'000'000'000);  // dated far ahead
    f.write("mine.txt", "only here");
    service.put_file(there + "theirs.txt", "only there");
    service.put_file(there + "link.txt", "alike");
    fs::create_symlink("mine.txt", f.root() / "link.txt");  // a link where the service has a file
    if (c.spelled_otherwise) both("zz/Cafe\xCC\x81.txt", "alike", "alike");
    f.age_folders();

    TreeShape first_shape, again_shape;
    auto first = plan_pass(engine, &first_shape);
    ASSERT_TRUE(first) << error_text(first.error());
    auto again = plan_folder(engine, &again_shape);
    ASSERT_TRUE(again) << error_text(again.error());
    EXPECT_EQ(*first, *again);
    // The upkeep meets the service's side as planning read it either way.
    EXPECT_EQ(first_shape.planned_service_paths, again_shape.planned_service_paths);
    EXPECT_EQ(first_shape.service_paths, again_shape.service_paths);
    const auto adopted = std::count_if(first->actions.begin(), first->actions.end(),
                                       [](const SyncAction& action) { return action.kind == ActionKind::AdoptRemote; });
    EXPECT_EQ(adopted, c.spelled_otherwise ? 72 : 71);
    EXPECT_EQ(first->big, 1u);
    EXPECT_EQ(first->settling_paths, std::vector<std::string>{"fresh.txt"});
}

INSTANTIATE_TEST_SUITE_P(PassTest, FirstLookPlan,
                         ::testing::Values(FirstLookCase{"both_ways"},
                                           FirstLookCase{"both_ways_spelled_otherwise", false, true},
                                           FirstLookCase{"backup", true},
                                           FirstLookCase{"backup_spelled_otherwise", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pass over a folder met for the first time carries the files found alike
// on both sides apart from the plan's steps: it writes the rows, counts and
// lines that carrying out the plan's own steps gives, over several runs of
// rows written at once, with a file listed in another Unicode form than its
// path and other steps among them.
TEST(FirstPassAdoptionTest, WritesWhatThePlansOwnStepsWrite) {
    test::StandIn service;
    service.start();
    const auto same = [](int i) { return "same/" + std::to_string(i / 10) + "/" + std::to_string(i) + ".txt"; };
    constexpr int kAlike = 150;
    for (int i = 0; i < kAlike; ++i) service.put_file(same(i), "alike " + std::to_string(i));
    service.put_file("Caf\xC3\xA9.txt", "accent");
    service.put_file("m/theirs.txt", "only there");
    service.put_file("fresh.txt", "being written");
    // One time for both folders' files: their rows must match to the nanosecond.
    const std::int64_t old = test::old_ns();
    const auto fill = [&](test::EngineFixture& f) {
        for (int i = 0; i < kAlike; ++i) f.write(same(i), "alike " + std::to_string(i), old);
        f.write("Cafe\xCC\x81.txt", "accent", old);  // listed decomposed
        f.write("fresh.txt", "being written", f.hold_clock());
        f.age_folders();
    };
    test::EngineFixture stepwise(service.key_url());
    test::EngineFixture carried(service.key_url());
    stepwise.open();
    carried.open();
    fill(stepwise);
    fill(carried);
    test::ScratchFolder trash_folder;
    test::FakeTrash trash{trash_folder.path()};

    auto plan = plan_pass(stepwise.engine());
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(std::count_if(plan->actions.begin(), plan->actions.end(),
                            [](const SyncAction& action) { return action.kind == ActionKind::AdoptRemote; }),
              kAlike + 1);
    std::vector<std::string> by_steps_lines, by_pass_lines;
    auto by_steps =
        apply_plan(stepwise.engine(), *plan, [&](std::string_view line) { by_steps_lines.emplace_back(line); }, trash);
    ASSERT_TRUE(by_steps) << error_text(by_steps.error());
    auto by_pass = sync_pass(carried.engine(), [&](std::string_view line) { by_pass_lines.emplace_back(line); }, trash);
    ASSERT_TRUE(by_pass) << error_text(by_pass.error());

    EXPECT_EQ(by_pass->same, static_cast<std::uint64_t>(kAlike + 1));
    EXPECT_EQ(by_pass->fetched, 1u);
    EXPECT_EQ(by_pass->again_paths, std::vector<std::string>{"fresh.txt"});
    EXPECT_EQ(*by_pass, *by_steps);
    EXPECT_EQ(by_pass_lines, by_steps_lines);
    auto stepwise_rows = base_all(stepwise.engine().db);
    auto carried_rows = base_all(carried.engine().db);
    ASSERT_TRUE(stepwise_rows && carried_rows);
    EXPECT_EQ(carried_rows->size(), static_cast<std::size_t>(kAlike + 2));
    EXPECT_EQ(*carried_rows, *stepwise_rows);
    auto stepwise_dirs = dirs_all(stepwise.engine().db);
    auto carried_dirs = dirs_all(carried.engine().db);
    ASSERT_TRUE(stepwise_dirs && carried_dirs);
    EXPECT_EQ(*carried_dirs, *stepwise_dirs);
}

TEST_F(PassTest, EditsTravelBothWaysWithTheirBaseAndTime) {
    folder->write("up.txt", "version 1");
    service.put_file("down.txt", "version 1");
    settle();
    const std::string old_sha = sha256_hex("version 1");

    folder->write("up.txt", "version 2 from here");
    service.put_file("down.txt", "version 2 from there", 1710000000.5);
    service.reset_counts();
    const auto report = settle();

    EXPECT_EQ(report.sent, 1u);
    EXPECT_EQ(report.fetched, 1u);
    EXPECT_EQ(there("up.txt"), "version 2 from here");
    EXPECT_EQ(here("down.txt"), "version 2 from there");
    EXPECT_EQ(folder->stat("down.txt").mtime, 1710000000500000000);
    const auto starts = service.recorded(Endpoint::UploadStart);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].body.find("\"base\":\"" + old_sha + "\""), std::string::npos) << starts[0].body;
    EXPECT_EQ(base("up.txt")->sha, sha256_hex("version 2 from here"));
    EXPECT_EQ(base("down.txt")->sha, sha256_hex("version 2 from there"));
    EXPECT_EQ(base("down.txt")->lmtime, 1710000000500000000);
}

TEST_F(PassTest, BothChangedDifferentlyKeepsBothAlikeAdopts) {
    folder->write("a.txt", "agreed");
    folder->write("b.txt", "agreed");
    service.put_file("a.txt", "agreed");
    service.put_file("b.txt", "agreed");
    settle();

    folder->write("a.txt", "edited here");
    service.put_file("a.txt", "edited there");
    folder->write("b.txt", "edited alike");
    service.put_file("b.txt", "edited alike");
    service.reset_counts();
    const auto report = good_pass();

    EXPECT_EQ(report.kept_both, 1u);
    EXPECT_EQ(here("a.txt"), "edited there");
    EXPECT_EQ(here(copy_name("a.txt")), "edited here");
    EXPECT_EQ(there(copy_name("a.txt")), "edited here");
    EXPECT_EQ(here("b.txt"), "edited alike");
    EXPECT_EQ(base("b.txt")->sha, sha256_hex("edited alike"));
    // Only the conflict moved bytes: one download, one upload.
    EXPECT_EQ(service.requests(Endpoint::Download), 1u);
    EXPECT_EQ(service.requests(Endpoint::UploadStart), 1u);
}

TEST_F(PassTest, FileChangedAfterPlanningIsNeverOverwritten) {
    folder->write("fetch.txt", "agreed");
    folder->write("send.txt", "agreed");
    service.put_file("fetch.txt", "agreed");
    service.put_file("send.txt", "agreed");
    settle();

    service.put_file("fetch.txt", "newer there");
    folder->write("send.txt", "newer here");
    auto planned = plan();
    ASSERT_TRUE(planned);
    // The person edits both files between planning and carrying out.
    folder->write("fetch.txt", "edited here meanwhile", test::old_ns() + 7);
    folder->write("send.txt", "edited again meanwhile", test::old_ns() + 9);
    auto report = apply(*planned);
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_TRUE(report->again);
    EXPECT_EQ(report->fetched, 0u);
    EXPECT_EQ(report->sent, 0u);
    EXPECT_EQ(here("fetch.txt"), "edited here meanwhile");
    EXPECT_EQ(there("send.txt"), "agreed");

    // The next passes settle it: a conflict for one, a plain send for the other.
    settle();
    EXPECT_EQ(here("fetch.txt"), "newer there");
    EXPECT_EQ(here(copy_name("fetch.txt")), "edited here meanwhile");
    EXPECT_EQ(there("send.txt"), "edited again meanwhile");
}

TEST_F(PassTest, LocalRemovalReachesTheServiceTrashUnlessTheServiceHasNewer) {
    folder->write("old.txt", "remove me");
    folder->write("kept.txt", "keep me");
    service.put_file("old.txt", "remove me");
    service.put_file("kept.txt", "keep me");
    settle();

    fs::remove(at("old.txt"));
    fs::remove(at("kept.txt"));
    folder->age_folders();
    auto planned = plan();
    ASSERT_TRUE(planned);
    // Another computer changes kept.txt after this plan was made.
    service.put_file("kept.txt", "changed elsewhere");
    auto report = apply(*planned);
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_EQ(report->removed_there, 1u);
    EXPECT_TRUE(report->again);
    EXPECT_FALSE(there("old.txt"));
    ASSERT_EQ(service.trash(false).size(), 1u);
    EXPECT_EQ(service.trash(false)[0].path, "old.txt");
    EXPECT_FALSE(base("old.txt"));

    settle();
    EXPECT_EQ(here("kept.txt"), "changed elsewhere");
    EXPECT_EQ(there("kept.txt"), "changed elsewhere");
}

TEST_F(PassTest, ServiceRemovalGoesToTheTrashHereAndAChangedFileIsSentAgain) {
    const fs::path day = folder->config().state_dir / "trash" / date_folder_name(local_date(real_clock()));
    test::write_bytes(day / "docs" / "gone.txt", "an earlier one");
    folder->write("docs/gone.txt", "removed there");
    folder->write("edited.txt", "agreed");
    service.put_file("docs/gone.txt", "removed there");
    service.put_file("edited.txt", "agreed");
    settle();

    service.remove_file("docs/gone.txt");
    service.remove_file("edited.txt");
    folder->write("edited.txt", "changed here since");
    const auto report = settle();

    EXPECT_FALSE(fs::exists(at("docs/gone.txt")));
    EXPECT_EQ(read_bytes(day / "docs" / "gone.txt (2)"), "removed there");
    EXPECT_EQ(read_bytes(day / "docs" / "gone.txt"), "an earlier one");
    EXPECT_FALSE(base("docs/gone.txt"));
    EXPECT_EQ(there("edited.txt"), "changed here since");
    EXPECT_EQ(here("edited.txt"), "changed here since");
}

TEST_F(PassTest, BrokenDownloadResumesWithRangeAndCorruptBytesAreNeverPlaced) {
    const std::string big(300000, 'z');
    service.put_file("big.bin", big);
    service.cut_download_next(100000);
    auto broken = pass();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::Network);
    EXPECT_FALSE(fs::exists(at("big.bin")));

    service.reset_counts();
    settle();
    EXPECT_EQ(here("big.bin"), big);
    const auto gets = service.recorded(Endpoint::Download);
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.front().range, "bytes=100000-");

    service.put_file("small.txt", "exact bytes");
    service.corrupt_download_next();
    auto corrupt = good_pass();
    EXPECT_TRUE(corrupt.again);
    EXPECT_EQ(corrupt.fetched, 0u);
    EXPECT_FALSE(fs::exists(at("small.txt")));
    settle();
    EXPECT_EQ(here("small.txt"), "exact bytes");
}

// A part file under the content's name may hold bytes of another file or of
// a version replaced while it was fetched; going on from them fails the check,
// and the file is then fetched from its start in the same pass.
TEST_F(PassTest, PartFileOfOtherBytesCostsNoPass) {
    const std::string content = "the content the service holds";
    service.put_file("a.txt", content);
    fs::create_directories(at(std::string(kTempArea)));
    test::write_bytes(at(std::string(kTempArea)) / part_name(sha256_hex(content)), "another file");
    const auto report = good_pass();
    EXPECT_FALSE(report.again);
    EXPECT_EQ(report.fetched, 1u);
    EXPECT_EQ(here("a.txt"), content);
}

// The service's file is no longer as long as its listing says (it changed
// while it was being fetched, or the listing is wrong either way): its bytes
// never stay under the listed content's name, even while that content is
// still wanted, the file gets a line saying so, and the rest of the pass goes on.
TEST_F(PassTest, AFileOfAnotherSizeIsALineAndLeavesNoPartFile) {
    const std::string listed = "the content the listing names, longer than what is there";
    // The listed content stays wanted: a file in sync holds it.
    service.put_file("same.txt", listed);
    folder->write("same.txt", listed);
    settle();
    for (const std::string& held : {std::string("shorter"), listed + " and a good many bytes more"}) {
        SCOPED_TRACE(held.size());
        service.put_file("a.txt", held);
        service.put_file("other.txt", "other beside " + held);
        std::string files;
        for (const auto& file : service.files(false)) {
            const bool misnamed = file.path == "a.txt";
            if (!files.empty()) files += ",";
            files += R"({"id":")" + file.id + R"(","path":")" + file.path + R"(","size":)" +
                     std::to_string(misnamed ? listed.size() : file.size) + R"(,"mtime":1700000000,"sha":")" +
                     (misnamed ? sha256_hex(listed) : file.sha) + R"("})";
        }
        service.raw_next(Endpoint::List,
                         R"({"cursor":)" + std::to_string(service.cursor()) + R"(,"files":[)" + files + "]}");
        ASSERT_TRUE(meta_set(folder->engine().db, "cursor", std::nullopt));

        const auto report = good_pass();
        EXPECT_EQ(report.problems, (PathReasons{{"a.txt", notice_text(Notice::SizeMismatch)}}));
        EXPECT_FALSE(fs::exists(at("a.txt")));
        EXPECT_EQ(here("other.txt"), "other beside " + held);
        EXPECT_EQ(parts_left(), std::vector<std::string>{});
    }
    // The service's true listing brings the file.
    ASSERT_TRUE(meta_set(folder->engine().db, "cursor", std::nullopt));
    settle();
    EXPECT_EQ(here("a.txt"), listed + " and a good many bytes more");
}

// A disk that fills up while a file comes: its part file goes at once (what
// it holds would keep the disk full for every later write), and so do the
// parts earlier downloads left to go on from; the file gets a line in this
// program's words, and everything else in the pass goes on.
TEST_F(PassTest, AFullDiskDuringADownloadIsALineAndTheRestGoesOn) {
    // What an earlier download that broke off left, of a content still wanted.
    const std::string kept = "a file in sync, once fetched only in part";
    service.put_file("kept.txt", kept);
    settle();
    test::write_bytes(at(std::string(kTempArea)) / part_name(sha256_hex(kept)), kept.substr(0, 10));

    const std::string big(3u << 20, 'b');
    service.put_file("big.bin", big);
    service.put_file("small.txt", "small");
    folder->write("mine.txt", "sent while the disk is full");
    SyncReport report;
    {
        test::FullDisk full(at(std::string(kTempArea)), 1u << 20);
        report = good_pass();
        EXPECT_GT(test::FullDisk::refused(), 0);
    }
    EXPECT_EQ(report.problems,
              (PathReasons{{"big.bin", "There isn't enough free space on this computer for this file."}}));
    EXPECT_EQ(parts_left(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(at("big.bin")));
    EXPECT_EQ(here("small.txt"), "small");
    EXPECT_EQ(there("mine.txt"), "sent while the disk is full");
    ASSERT_TRUE(base("mine.txt"));
    EXPECT_EQ(base("mine.txt")->sha, sha256_hex("sent while the disk is full"));

    // With room again, the file comes.
    settle();
    EXPECT_TRUE(here("big.bin") == big);
}

// The same on a real disk that fills up and also holds the state folder:
// the part file of the download that filled it goes at once, so the state
// database still records what was sent and removed, and the next file fits.
// However many folders a group holds, each is flushed once, and every one
// before `flush_all` returns (a long list is flushed by several threads).
TEST(FolderFlushesTest, EveryFolderIsFlushedOnceBeforeFlushAllReturns) {
    for (const std::size_t count : {0, 1, 7, 8, 9, 40}) {
        SCOPED_TRACE(count);
        test::ScratchFolder scratch;
        std::vector<UniqueFd> opened;
        FolderFlushes flushes;
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path folder = scratch.path() / std::to_string(i);
            fs::create_directories(folder);
            opened.emplace_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(opened.back());
            flushes.add(opened.back().get());
            flushes.add(opened.back().get());  // the same folder again is not added twice
        }
        test::record_flushes();
        flushes.flush_all();
        test::stop_recording_flushes();
        EXPECT_EQ(test::folders_flushed(), count);
        EXPECT_TRUE(flushes.empty());
    }
}

TEST(FullDiskTest, ADownloadThatFillsTheDiskLeavesRoomForTheRest) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root to mount";
    test::ScratchFolder scratch;
    const fs::path disk = scratch.path() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no small file system could be mounted: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};

    test::StandIn service;
    service.start();
    Config config;
    config.root = disk / "Dravik";
    config.state_dir = disk / "state";
    config.server = service.key_url();
    config.account = "http://127.0.0.1:9/account";
    config.device = "Test Computer";
    config.lang = "en";
    config.when = default_when();
    ASSERT_TRUE(save_config(config));
    fs::create_directories(config.root);
    auto opened = open_engine(config);
    ASSERT_TRUE(opened) << error_text(opened.error());
    Engine& engine = *opened;
    ASSERT_TRUE(check_folder_identity(engine));
    test::FakeTrash trash(scratch.path() / "trash");
    const auto pass = [&] { return sync_pass(engine, [](std::string_view) {}, trash); };
    const auto parts = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(config.root / kTempArea))
            if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
        return names;
    };

    service.put_file("edit.txt", "first");
    service.put_file("gone.txt", "removed here soon");
    auto first = pass();
    ASSERT_TRUE(first) << error_text(first.error());
    ASSERT_EQ(first->fetched, 2u);

    // Here a file is edited and one removed; in the service comes a file
    // twice as large as the whole disk.
    test::write_bytes(config.root / "edit.txt", "edited here");
    test::set_mtime(config.root / "edit.txt", test::old_ns());
    fs::remove(config.root / "gone.txt");
    test::set_mtime(config.root, test::old_ns());
    std::string big(8u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    service.put_file("big.bin", big);

    auto second = pass();
    ASSERT_TRUE(second) << error_text(second.error());
    EXPECT_EQ(second->problems,
              (PathReasons{{"big.bin", "There isn't enough free space on this computer for this file."}}));
    EXPECT_EQ(parts(), std::vector<std::string>{});
    EXPECT_EQ(service.file("edit.txt")->content, "edited here");
    auto sent = base_get(engine.db, "edit.txt");
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->sha, sha256_hex("edited here"));
    EXPECT_FALSE(service.file("gone.txt"));
    auto removed = base_get(engine.db, "gone.txt");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);

    // The next small file fits.
    service.remove_file("big.bin");
    service.put_file("small.txt", std::string(3000, 's'));
    auto third = pass();
    ASSERT_TRUE(third) << error_text(third.error());
    EXPECT_EQ(read_bytes(config.root / "small.txt"), std::string(3000, 's'));
    EXPECT_EQ(parts(), std::vector<std::string>{});
}

TEST_F(PassTest, FullServiceSkipsSendsAndSaysSo) {
    service.put_file("there.txt", "fetch me anyway");
    folder->write("a.txt", std::string(1000, 'a'));
    folder->write("b.txt", std::string(1000, 'b'));
    folder->write("c.txt", "conflict here");
    service.put_file("c.txt", "conflict there");
    service.set_quota(service.used() + 10);

    const auto report = good_pass();
    EXPECT_TRUE(report.full);
    EXPECT_EQ(report.sent, 0u);
    EXPECT_EQ(report.kept_both, 0u);
    EXPECT_EQ(report.fetched, 1u);
    EXPECT_EQ(here("there.txt"), "fetch me anyway");
    EXPECT_FALSE(there("a.txt"));
    EXPECT_EQ(here("c.txt"), "conflict here");
    EXPECT_TRUE(report.problems.empty());
}

TEST_F(PassTest, RenamesOnEitherSideBecomeMovesWithoutTransfers) {
    folder->write("here/old.txt", "moved here");
    service.put_file("there/old.txt", "moved there");
    settle();

    fs::create_directories(at("here2"));
    fs::rename(at("here/old.txt"), at("here2/new.txt"));
    service.move_file("there/old.txt", "there/new.txt");
    folder->age_folders();
    service.reset_counts();
    const auto report = settle();

    EXPECT_EQ(transfers(), 0u);
    EXPECT_EQ(there("here2/new.txt"), "moved here");
    EXPECT_FALSE(there("here/old.txt"));
    EXPECT_EQ(here("there/new.txt"), "moved there");
    EXPECT_FALSE(fs::exists(at("there/old.txt")));
    EXPECT_TRUE(base("here2/new.txt"));
    EXPECT_TRUE(base("there/new.txt"));
    EXPECT_FALSE(base("there/old.txt"));
    (void)report;
}

// After a pass with steps, the folder upkeep works from the planning scan
// brought up to date with what the steps did here. It decides as it does
// after a fresh walk of the tree: two folders alike, one synced by whole
// passes and one whose upkeep walks again, end with the same folders here, in
// the service and in `dirs`, pass after pass.
TEST_F(PassTest, UpkeepAfterStepsDecidesAsAfterAFreshWalk) {
    test::StandIn walked_service;
    walked_service.start();
    test::EngineFixture walked(walked_service.key_url());
    walked.open();
    struct Side {
        test::StandIn& service;
        test::EngineFixture& folder;
        bool walks;
    };
    Side sides[] = {{service, *folder, false}, {walked_service, walked, true}};
    const auto run = [&](Side& side) {
        SyncReport report;
        if (side.walks) {
            auto planned = plan_pass(side.folder.engine());
            EXPECT_TRUE(planned);
            auto applied = apply_plan(side.folder.engine(), *planned, [](std::string_view) {}, trash);
            EXPECT_TRUE(applied) << (applied ? "" : error_text(applied.error()));
            if (applied) report = *applied;
        } else {
            auto passed = sync_pass(side.folder.engine(), [](std::string_view) {}, trash);
            EXPECT_TRUE(passed) << (passed ? "" : error_text(passed.error()));
            if (passed) report = *passed;
        }
        return report;
    };
    const auto folders_here = [](test::EngineFixture& f) {
        std::set<std::string> found;
        for (auto& entry : fs::recursive_directory_iterator(f.root())) {
            const auto rel = fs::relative(entry.path(), f.root()).string();
            if (!rel.starts_with(".dravik") && entry.is_directory()) found.insert(rel);
        }
        return found;
    };
    const auto same_folders = [&](const std::string& when) {
        EXPECT_EQ(folders_here(*folder), folders_here(walked)) << when;
        EXPECT_EQ(service.folders(), walked_service.folders()) << when;
        EXPECT_EQ(dirs_all(folder->engine().db).value(), dirs_all(walked.engine().db).value()) << when;
    };

    for (Side& side : sides) {
        for (const char* path : {"keep/a.txt", "lone/only.txt", "gone/x.txt", "whole/p1.txt", "whole/p2.txt",
                                 "whole/sub/p3.txt", "half/stays.txt", "half/goes.txt"}) {
            side.folder.write(path, std::string("content of ") + path);
            side.service.put_file(path, std::string("content of ") + path);
        }
        side.folder.age_folders();
        for (int i = 0; i < 3; ++i) run(side);
    }
    same_folders("settled");

    const auto passes = [&](const std::string& what) {
        for (int pass = 1; pass <= 3; ++pass) {
            for (Side& side : sides) run(side);
            same_folders(what + ", pass " + std::to_string(pass));
        }
    };

    // A file fetched into new folders, in a pass that reads no folder list.
    for (Side& side : sides) side.service.put_file("new/deep/f.txt", "fetched");
    passes("fetched");

    for (Side& side : sides) {
        // In the service: the only file of a folder removed, a folder moved
        // as a whole, a file moved out of a folder.
        ASSERT_TRUE(side.service.remove_file("lone/only.txt"));
        for (const char* path : {"p1.txt", "p2.txt", "sub/p3.txt"})
            ASSERT_TRUE(side.service.move_file(std::string("whole/") + path, std::string("moved/whole/") + path));
        ASSERT_TRUE(side.service.move_file("half/goes.txt", "elsewhere/goes.txt"));
        // Here: an empty new folder, a file in a new folder, a file removed.
        fs::create_directories(side.folder.root() / "empty here/inner");
        side.folder.write("fresh/n.txt", "sent");
        fs::remove(side.folder.root() / "gone/x.txt");
        side.folder.age_folders();
    }
    passes("moved and removed");
    EXPECT_TRUE(fs::is_directory(at("new/deep")));
    EXPECT_TRUE(fs::is_directory(at("moved/whole/sub")));
    EXPECT_TRUE(fs::is_directory(at("empty here/inner")));
}

// A folder renamed only in capitals in the service, on a folder that ignores
// case: the files follow here as moves, without a download and without a
// trip through the trash; the folder here takes the new capitals.
TEST_F(PassTest, FolderRenamedInCapitalsInTheServiceIsRenamedHere) {
    struct FoldCase {
        FoldCase() { ::setenv("DRAVIK_SYNC_FOLD", "", 1); }
        ~FoldCase() { ::unsetenv("DRAVIK_SYNC_FOLD"); }
    } fold;
    const std::map<std::string, std::string> files = {
        {"Docs/a.txt", "a"}, {"Docs/b.txt", "b"}, {"Docs/sub/c.txt", "c"}, {"notes.txt", "n"}};
    for (const auto& [path, content] : files) service.put_file(path, content);
    settle();
    ASSERT_EQ(here("Docs/sub/c.txt"), "c");
    struct stat folder_before{};
    ASSERT_EQ(::stat(at("Docs").c_str(), &folder_before), 0);

    for (const auto& [path, content] : files) {
        if (!path.starts_with("Docs/")) continue;
        ASSERT_TRUE(service.move_file(path, "docs/" + path.substr(5)));
    }
    ASSERT_TRUE(service.remove_folder("Docs"));
    service.reset_counts();
    std::uint64_t moved = 0, fetched = 0, removed_here = 0;
    for (int i = 0; i < 4; ++i) {
        const auto report = good_pass();
        moved += report.moved;
        fetched += report.fetched;
        removed_here += report.removed_here;
        EXPECT_TRUE(report.problems.empty()) << testing::PrintToString(report.problems);
        EXPECT_TRUE(report.odd.empty()) << testing::PrintToString(report.odd);
        if (!report.again) break;
    }

    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(removed_here, 0u);
    EXPECT_EQ(transfers(), 0u);
    // The old folder is at most asked away when empty; no file is removed there.
    for (const auto& request : service.recorded(Endpoint::Delete))
        EXPECT_EQ(nlohmann::json::parse(request.body).value("empty", false), true) << request.body;
    EXPECT_TRUE(trash.given.empty());
    EXPECT_FALSE(fs::exists(folder->config().state_dir / "trash"));
    std::map<std::string, std::string> now_here;
    for (const auto& [path, entry] : folder->local_tree()) now_here[path] = entry.first;
    EXPECT_EQ(now_here, (std::map<std::string, std::string>{
                            {"docs/a.txt", "a"}, {"docs/b.txt", "b"}, {"docs/sub/c.txt", "c"}, {"notes.txt", "n"}}));
    EXPECT_FALSE(fs::exists(at("Docs")));
    // The folder itself took the new capitals: on a folder that ignores case
    // no other "docs" could be made beside it.
    struct stat folder_after{};
    ASSERT_EQ(::stat(at("docs").c_str(), &folder_after), 0);
    EXPECT_EQ(folder_after.st_ino, folder_before.st_ino);
    for (const auto* path : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt"}) {
        ASSERT_TRUE(base(path)) << path;
        EXPECT_EQ(base(path)->id, service.file(path)->id) << path;
    }
    EXPECT_FALSE(base("Docs/a.txt"));
    EXPECT_TRUE(service.trash(false).empty());
    // Only the new spelling of the folder is known on either side.
    const std::set<std::string> folders = {"docs", "docs/sub"};
    EXPECT_EQ(dirs_all(folder->engine().db).value(), folders);
    const auto service_folders = service.folders();
    EXPECT_EQ(std::set<std::string>(service_folders.begin(), service_folders.end()), folders);
}

TEST_F(PassTest, HostileServicePathsWriteNothingOutsideTheFolder) {
    const fs::path outside = folder->scratch() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, at("link"));
    const std::string sha = sha256_hex("x");
    const std::string listing = R"({"cursor":1,"files":[)"
                                R"({"id":"h1","path":"../escape.txt","size":1,"mtime":1,"sha":")" +
                                sha +
                                R"("},)"
                                R"({"id":"h2","path":"/tmp/absolute.txt","size":1,"mtime":1,"sha":")" +
                                sha +
                                R"("},)"
                                R"({"id":"h3","path":"back\\slash.txt","size":1,"mtime":1,"sha":")" +
                                sha +
                                R"("},)"
                                R"({"id":"h4","path":".dravik-tmp/x","size":1,"mtime":1,"sha":")" +
                                sha +
                                R"("},)"
                                R"({"id":"h5","path":"link/through.txt","size":1,"mtime":1,"sha":")" +
                                sha + R"("}]})";
    service.raw_next(Endpoint::List, listing);

    auto report = pass();
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(folder->root().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
    EXPECT_FALSE(fs::exists(at("back\\slash.txt")));
    EXPECT_FALSE(fs::exists(at(".dravik-tmp/x")));
    EXPECT_EQ(report->fetched, 0u);
    EXPECT_EQ(service.requests(Endpoint::Download), 0u);
    EXPECT_FALSE(report->odd.empty());
}

TEST_F(PassTest, LinkedTemporaryAreaNeverReceivesADownload) {
    const fs::path outside = folder->scratch() / "outside";
    fs::create_directories(outside);
    service.put_file("a.txt", "content");
    // The link appears after planning: carrying out the plan must still refuse it.
    auto planned = plan();
    ASSERT_TRUE(planned) << error_text(planned.error());
    fs::remove_all(at(".dravik-tmp"));
    fs::create_directory_symlink(outside, at(".dravik-tmp"));
    auto report = apply(*planned);
    ASSERT_TRUE(report) << error_text(report.error());
    EXPECT_EQ(report->fetched, 0u);
    ASSERT_EQ(report->problems.size(), 1u);
    EXPECT_EQ(report->problems[0].first, "a.txt");
    EXPECT_FALSE(fs::exists(outside / (sha256_hex("content") + ".part")));
    EXPECT_FALSE(fs::exists(at("a.txt")));
    // A link already there when planning starts stops the pass with a clear message.
    auto replanned = plan();
    ASSERT_FALSE(replanned);
    EXPECT_NE(error_text(replanned.error()).find("is not a folder of its own"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(PassTest, NetworkFailureMidPhaseKeepsWhatFinishedAndTheNextPassCompletes) {
    for (int i = 0; i < 6; ++i) service.put_file("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    // The second download request to arrive fails as if the service were away.
    service.hang_next(Endpoint::Download, std::chrono::milliseconds(300));
    service.fail_next(Endpoint::Download, 503);
    auto broken = pass();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::Network);
    std::size_t placed = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "f" + std::to_string(i) + ".txt";
        if (fs::exists(at(rel))) {
            ++placed;
            // Whatever was placed was recorded.
            ASSERT_TRUE(base(rel)) << rel;
            EXPECT_EQ(here(rel), "content " + std::to_string(i));
        } else {
            EXPECT_FALSE(base(rel)) << rel;
        }
    }
    EXPECT_LT(placed, 6u);
    EXPECT_GE(placed, 1u);  // the held first request finished and was put in place

    const auto report = settle();
    EXPECT_EQ(report.fetched, 6u - placed);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(here("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
}

TEST_F(PassTest, PlacesKeptInTheServiceOnlyAreClearedHere) {
    folder->write("cloud/a.txt", "in the service too");
    folder->write("cloud/b.txt", "agreed");
    folder->write("local.txt", "stays");
    service.put_file("cloud/a.txt", "in the service too");
    service.put_file("cloud/b.txt", "agreed");
    service.put_file("local.txt", "stays");
    settle();

    folder->main_config().skip = {"cloud"};
    ASSERT_TRUE(save_config(folder->main_config()));
    const auto report = good_pass();
    EXPECT_EQ(report.cleared, 2u);
    EXPECT_FALSE(fs::exists(at("cloud")));
    EXPECT_EQ(there("cloud/a.txt"), "in the service too");
    EXPECT_EQ(here("local.txt"), "stays");
    EXPECT_FALSE(base("cloud/a.txt"));
}

TEST_F(PassTest, KeepingOnlineOnlyKeepsTheOnlyCopyOfOldContent) {
    folder->write("cloud/b.txt", "agreed");
    service.put_file("cloud/b.txt", "agreed");
    settle();
    folder->main_config().skip = {"cloud"};
    ASSERT_TRUE(save_config(folder->main_config()));
    service.put_file("cloud/b.txt", "replaced elsewhere");
    const auto report = good_pass();
    EXPECT_EQ(report.cleared, 1u);
    EXPECT_FALSE(fs::exists(at("cloud/b.txt")));
    const fs::path day = folder->config().state_dir / "trash" / date_folder_name(local_date(real_clock()));
    EXPECT_EQ(read_bytes(day / "cloud" / "b.txt"), "agreed");
}

TEST_F(PassTest, FileRewrittenDuringItsUploadIsNotTakenHalfWay) {
    service.set_piece_size(4096);
    const std::string first(40000, 'a');
    const std::string second(40000, 'b');
    folder->write("big.txt", first);
    auto planned = plan();
    ASSERT_TRUE(planned);
    // The first piece is held at the service while the person saves a new version.
    service.hang_next(Endpoint::UploadPiece, std::chrono::milliseconds(600));
    std::optional<Result<SyncReport>> report;
    std::thread carrying([&] { report = apply(*planned); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    folder->write("big.txt", second, test::old_ns() + 5);
    carrying.join();
    ASSERT_TRUE(*report) << error_text(report->error());
    EXPECT_TRUE((*report)->again);
    EXPECT_EQ((*report)->sent, 0u);
    EXPECT_FALSE(there("big.txt"));
    EXPECT_EQ(here("big.txt"), second);
    EXPECT_FALSE(base("big.txt"));

    settle();
    EXPECT_EQ(there("big.txt"), second);
}

TEST_F(PassTest, AtMostFourTransfersRunAtOnce) {
    for (int i = 0; i < 9; ++i) service.put_file("n" + std::to_string(i) + ".txt", "nine " + std::to_string(i));
    service.hang_next(Endpoint::Download, std::chrono::milliseconds(400), 9);
    const auto started = std::chrono::steady_clock::now();
    const auto report = good_pass();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(report.fetched, 9u);
    // Nine held downloads on four workers need three rounds; five workers would need two.
    EXPECT_GE(took, std::chrono::milliseconds(1200));
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Fetching "); }), 9);
}

TEST_F(PassTest, AnswerIsDeletedAfterUse) {
    auto planned = plan();
    ASSERT_TRUE(planned);
    ASSERT_TRUE(meta_set(folder->engine().db, "answer", std::string("remove")));
    SyncPlan used = *planned;
    used.answer_used = true;
    auto report = apply(used);
    ASSERT_TRUE(report);
    auto answer = meta_get(folder->engine().db, "answer");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

// ---- Hand-made plans: the phase rules one by one -------------------------------

class PhaseTest : public test::PassFixture {
protected:
    SyncReport good(const SyncPlan& plan) {
        auto report = apply(plan);
        EXPECT_TRUE(report) << (report ? "" : error_text(report.error()));
        return report ? *report : SyncReport{};
    }
};

TEST_F(PhaseTest, SameContentTwiceIsFetchedOncePerPhaseAndAgainAfter) {
    remote("one/a.txt", "shared content");
    remote("two/b.txt", "shared content");
    SyncPlan plan;
    plan.actions.push_back(make_action("one/a.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
    plan.actions.push_back(make_action("two/b.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
    service.reset_counts();
    const auto report = good(plan);
    EXPECT_EQ(report.fetched, 2u);
    EXPECT_EQ(service.requests(test::Endpoint::Download), 2u);
    EXPECT_EQ(read_bytes(at("one/a.txt")), "shared content");
    EXPECT_EQ(read_bytes(at("two/b.txt")), "shared content");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Fetching two/b.txt"), 1);
}

// A fetch planned into an empty place looks at that place again before it
// downloads: whatever came there since planning stays, and nothing is
// downloaded for it, in the fetch phase and for a second path of the same
// content alike; a place whose folders are not made yet is fetched.
TEST_F(PhaseTest, AFetchIntoAPlaceNoLongerEmptyDownloadsNothing) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> came;  // at the file's place, after planning
        bool fetched;
    };
    const Case cases[] = {
        {"nothing came, its folders are not made yet", [](const fs::path&) {}, true},
        {"a file came", [](const fs::path& p) { test::write_bytes(p, "mine"); }, false},
        {"a folder came", [](const fs::path& p) { fs::create_directories(p); }, false},
        {"a link came",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             fs::create_symlink("elsewhere", p);
         },
         false},
        {"a file came in its folder's place",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path().parent_path());
             test::write_bytes(p.parent_path(), "mine");
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const bool duplicate : {false, true}) {
            const std::string content = "content " + std::to_string(n);
            const std::string first = "first" + std::to_string(n) + "/in/a.txt";
            const std::string rel = "case" + std::to_string(n++) + "/in/b.txt";
            remote(first, content);
            remote(rel, duplicate ? content : content + " alone");
            SyncPlan plan;
            // As a duplicate, the path's content is fetched by the phase for
            // the first path, and the path itself is fetched on its own after.
            if (duplicate) plan.actions.push_back(make_action(first, ActionKind::Fetch, "", nullptr, std::nullopt));
            plan.actions.push_back(make_action(rel, ActionKind::Fetch, "", nullptr, std::nullopt));
            c.came(at(rel));
            service.reset_counts();
            const auto report = good(plan);
            const std::string name = std::string(c.name) + (duplicate ? ", a duplicate" : "");
            const std::size_t firsts = duplicate ? 1u : 0u;
            EXPECT_EQ(report.fetched, firsts + (c.fetched ? 1u : 0u)) << name;
            EXPECT_EQ(service.requests(test::Endpoint::Download), firsts + (c.fetched ? 1u : 0u)) << name;
            EXPECT_EQ(report.again, !c.fetched) << name;
            if (c.fetched) {
                EXPECT_EQ(read_bytes(at(rel)), duplicate ? content : content + " alone") << name;
            }
            if (std::string_view(c.name) == "a file came") {
                EXPECT_EQ(read_bytes(at(rel)), "mine") << name;
            }
        }
    }
}

TEST_F(PhaseTest, ServiceTimesThatAreNoFileTimeGiveTheEpoch) {
    int n = 0;
    for (double bad : {0.0, -5.0, -std::numeric_limits<double>::infinity()}) {
        const std::string rel = "t" + std::to_string(n++) + ".txt";
        auto row = remote(rel, "timed");
        row.mtime = bad;
        ASSERT_TRUE(remote_upsert(*db, row));
        SyncPlan plan;
        plan.actions.push_back(make_action(rel, ActionKind::Fetch, "", nullptr, std::nullopt));
        const auto report = good(plan);
        EXPECT_EQ(report.fetched, 1u) << bad;
        EXPECT_EQ(file_size_mtime(at(rel))->mtime, 0) << bad;
    }
    // Beyond what a time in nanoseconds can hold: held at its last whole second, no failure.
    auto row = remote("far.txt", "far");
    row.mtime = 1e30;
    ASSERT_TRUE(remote_upsert(*db, row));
    SyncPlan plan;
    plan.actions.push_back(make_action("far.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
    EXPECT_EQ(good(plan).fetched, 1u);
    EXPECT_EQ(base("far.txt")->lmtime, 9223372035LL * 1000000000LL);
    EXPECT_EQ(file_size_mtime(at("far.txt"))->mtime, 9223372035LL * 1000000000LL);
}

// A placement that fails is a problem line; one whose way a file took since
// planning waits for the next plan, which shows the file in the way.
TEST_F(PhaseTest, AFailedPlacementIsAProblemAndTheOthersStillCount) {
    remote("ok.txt", "fine");
    remote("broken.txt", "refused by the folder");
    remote("blocked/x.txt", "cannot go there");
    test::write_bytes(at("blocked"), "a file where a folder should be");
    SyncPlan plan;
    plan.actions.push_back(make_action("blocked/x.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
    plan.actions.push_back(make_action("broken.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
    plan.actions.push_back(make_action("ok.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
    test::fail_renames_to("broken.txt", EIO);
    const auto report = good(plan);
    test::clear_rename_faults();
    EXPECT_EQ(report.fetched, 1u);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].first, "broken.txt");
    EXPECT_TRUE(report.again);
    EXPECT_EQ(report.again_paths, std::vector<std::string>{"blocked/x.txt"});
    EXPECT_EQ(read_bytes(at("blocked")), "a file where a folder should be");
    EXPECT_EQ(read_bytes(at("ok.txt")), "fine");
}

// Files are made lasting in groups; a phase larger than several groups must
// still give every placed file its row, and list problems in the plan's order
// whatever order the workers finished in.
TEST_F(PhaseTest, ManyFetchesInGroupsAllGetTheirRowsAndProblemsKeepTheirOrder) {
    constexpr int kFiles = 200;  // several groups of 16 for each of the four workers
    constexpr int kLate = 150;
    const auto rel = [](int i) { return "g" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"; };
    SyncPlan plan;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = (i == kLate ? "late/" : i == 3 ? "early/" : "") + rel(i);
        remote(path, "content " + std::to_string(i));
        plan.actions.push_back(make_action(path, ActionKind::Fetch, "", nullptr, std::nullopt));
    }
    // Two files cannot be put in place: the folder refuses them.
    test::fail_renames_to("f3.txt", EIO);
    test::fail_renames_to("f" + std::to_string(kLate) + ".txt", EIO);

    const auto report = good(plan);
    test::clear_rename_faults();
    EXPECT_EQ(report.fetched, static_cast<std::uint64_t>(kFiles - 2));
    ASSERT_EQ(report.problems.size(), 2u);
    EXPECT_EQ(report.problems[0].first, "early/" + rel(3));
    EXPECT_EQ(report.problems[1].first, "late/" + rel(kLate));
    for (int i = 0; i < kFiles; ++i) {
        if (i == 3 || i == kLate) continue;
        const std::string content = "content " + std::to_string(i);
        ASSERT_EQ(read_bytes(at(rel(i))), content) << rel(i);
        const auto row = base(rel(i));
        ASSERT_TRUE(row) << rel(i);
        EXPECT_EQ(row->sha, sha256_hex(content)) << rel(i);
        EXPECT_EQ(row->lmtime, file_size_mtime(at(rel(i)))->mtime) << rel(i);
    }
}

// Workers flush small files together, while the next ones arrive; however
// they are grouped, no file is put in place before it was flushed, and a
// file whose bytes did not match is neither placed nor left behind.
TEST_F(PhaseTest, EveryFetchedFileIsFlushedBeforeItIsPutInPlace) {
    constexpr int kSmall = 70;  // several groups of each of the four workers
    const auto rel = [](int i) { return "s" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"; };
    SyncPlan plan;
    for (int i = 0; i < kSmall; ++i) {
        remote(rel(i), "small " + std::to_string(i));
        plan.actions.push_back(make_action(rel(i), ActionKind::Fetch, "", nullptr, std::nullopt));
        if (i == 20) {
            // A large one in between, and one whose bytes are not what the mirror says.
            std::string large(3u << 20, 'L');
            for (std::size_t k = 0; k < large.size(); k += 4093) large[k] = static_cast<char>('a' + k % 26);
            remote("large.bin", large);
            plan.actions.push_back(make_action("large.bin", ActionKind::Fetch, "", nullptr, std::nullopt));
            auto wrong = remote("wrong.txt", "the service's bytes");
            wrong.sha = sha256_hex("other bytes");
            ASSERT_TRUE(remote_upsert(*db, wrong));
            plan.actions.push_back(make_action("wrong.txt", ActionKind::Fetch, "", nullptr, std::nullopt));
        }
    }

    test::record_flushes();
    const auto report = good(plan);
    test::stop_recording_flushes();
    EXPECT_EQ(report.fetched, static_cast<std::uint64_t>(kSmall + 1));
    EXPECT_EQ(test::files_placed(), static_cast<std::size_t>(kSmall + 1));
    EXPECT_EQ(test::files_placed_unflushed(), 0u);
    EXPECT_EQ(report.again_paths, std::vector<std::string>{"wrong.txt"});
    EXPECT_FALSE(fs::exists(at("wrong.txt")));
    for (int i = 0; i < kSmall; ++i) {
        ASSERT_EQ(read_bytes(at(rel(i))), "small " + std::to_string(i)) << rel(i);
        ASSERT_TRUE(base(rel(i))) << rel(i);
    }
    EXPECT_EQ(fs::file_size(at("large.bin")), 3u << 20);
    EXPECT_TRUE(base("large.bin"));
    for (const auto& entry : fs::directory_iterator(at(".dravik-tmp")))
        ADD_FAILURE() << "left behind: " << entry.path().filename();
}

// A small file whose flush fails, in a group flushed while its worker goes on
// with later files: that file alone is a problem line, never put in place and
// without a row; every other file of its group and the others is placed. The
// next pass fetches it.
TEST_F(PhaseTest, AFetchedFileWhoseFlushFailsIsAProblemAndItsGroupStillCounts) {
    constexpr int kSmall = 80;  // more than a group for each of the four workers
    const auto rel = [](int i) { return "u" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"; };
    const std::string unlucky(777, 'u');  // the only file of its size
    SyncPlan plan;
    for (int i = 0; i < kSmall; ++i) {
        remote(rel(i), i == 3 ? unlucky : "small " + std::to_string(i));
        plan.actions.push_back(make_action(rel(i), ActionKind::Fetch, "", nullptr, std::nullopt));
    }

    test::record_flushes();
    test::fail_flushes_of_size(unlucky.size());
    const auto report = good(plan);
    test::fail_flushes_of_size(0);
    test::stop_recording_flushes();
    EXPECT_EQ(report.fetched, static_cast<std::uint64_t>(kSmall - 1));
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].first, rel(3));
    EXPECT_EQ(test::files_placed(), static_cast<std::size_t>(kSmall - 1));
    EXPECT_EQ(test::files_placed_unflushed(), 0u);
    EXPECT_FALSE(fs::exists(at(rel(3))));
    EXPECT_FALSE(base(rel(3)));
    for (int i = 0; i < kSmall; ++i) {
        if (i == 3) continue;
        ASSERT_EQ(read_bytes(at(rel(i))), "small " + std::to_string(i)) << rel(i);
        ASSERT_TRUE(base(rel(i))) << rel(i);
    }

    SyncPlan again;
    again.actions.push_back(make_action(rel(3), ActionKind::Fetch, "", nullptr, std::nullopt));
    const auto next = good(again);
    EXPECT_EQ(next.fetched, 1u);
    EXPECT_TRUE(next.problems.empty());
    EXPECT_EQ(read_bytes(at(rel(3))), unlucky);
    EXPECT_TRUE(base(rel(3)));
    for (const auto& entry : fs::directory_iterator(at(".dravik-tmp")))
        ADD_FAILURE() << "left behind: " << entry.path().filename();
}

// A fetched small file has the service's time before it is flushed, so that
// the time recorded in its row outlasts a crash as its bytes do.
TEST_F(PhaseTest, AFetchedFileHasItsTimeWhenItIsFlushed) {
    constexpr int kSmall = 40;
    SyncPlan plan;
    for (int i = 0; i < kSmall; ++i) {
        const std::string path = "t/f" + std::to_string(i) + ".txt";
        auto row = remote(path, "timed " + std::to_string(i));
        row.mtime = 1'600'000'000.25 + i;
        ASSERT_TRUE(remote_upsert(*db, row));
        plan.actions.push_back(make_action(path, ActionKind::Fetch, "", nullptr, std::nullopt));
    }
    test::record_flushes();
    const auto report = good(plan);
    test::stop_recording_flushes();
    EXPECT_EQ(report.fetched, static_cast<std::uint64_t>(kSmall));
    EXPECT_EQ(test::files_placed(), static_cast<std::size_t>(kSmall));
    EXPECT_EQ(test::files_placed_unflushed(), 0u);
    EXPECT_EQ(test::files_placed_with_time_unflushed(), 0u);
    for (int i = 0; i < kSmall; ++i) {
        const std::string path = "t/f" + std::to_string(i) + ".txt";
        EXPECT_EQ(file_size_mtime(at(path))->mtime, (1'600'000'000LL + i) * 1'000'000'000LL + 250'000'000LL) << path;
        EXPECT_EQ(base(path)->lmtime, (1'600'000'000LL + i) * 1'000'000'000LL + 250'000'000LL) << path;
    }
}

// Files moved in the service are moved here in groups: each folder is
// flushed once for its group (not twice for every file) before the group's
// rows are written, and every row follows its file, also when one move takes
// the name another move of the same plan has just left.
TEST_F(PhaseTest, MovesHereFlushEachFolderOncePerGroupAndMoveEveryRow) {
    constexpr int kFiles = 60;
    const auto from = [](int i) { return "old/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"; };
    const auto to = [](int i) { return "new/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"; };
    std::vector<LocalEntry> snaps;
    std::vector<std::string> ids;
    for (int i = 0; i < kFiles; ++i) {
        const std::string content = "moved " + std::to_string(i);
        snaps.push_back(local(from(i), content));
        const auto row = remote(to(i), content);
        agree(from(i), row, snaps.back());
        ids.push_back(row.id);
    }
    local("old/d0/stays.txt", "not moved");  // the folder as a whole stays
    const auto first = local("x/a.txt", "first");
    const auto first_row = remote("x/b.txt", "first");
    agree("x/a.txt", first_row, first);
    const auto second = local("x/c.txt", "second");
    const auto second_row = remote("x/a.txt", "second");
    agree("x/c.txt", second_row, second);

    SyncPlan plan;
    for (int i = 0; i < kFiles; ++i)
        plan.actions.push_back(
            make_action(from(i), ActionKind::MoveHere, to(i), &snaps[static_cast<std::size_t>(i)], std::nullopt));
    plan.actions.push_back(make_action("x/a.txt", ActionKind::MoveHere, "x/b.txt", &first, std::nullopt));
    plan.actions.push_back(make_action("x/c.txt", ActionKind::MoveHere, "x/a.txt", &second, std::nullopt));

    test::record_flushes();
    const auto report = good(plan);
    test::stop_recording_flushes();
    EXPECT_EQ(report.moved, static_cast<std::uint64_t>(kFiles + 2));
    EXPECT_FALSE(report.again);
    // Seven folders, the new ones made on the way, and the two moves in x in two groups.
    EXPECT_LE(test::folders_flushed(), 16u);
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(read_bytes(at(to(i))), "moved " + std::to_string(i)) << to(i);
        ASSERT_FALSE(fs::exists(at(from(i)))) << from(i);
        const auto row = base(to(i));
        ASSERT_TRUE(row) << to(i);
        EXPECT_EQ(row->id, ids[static_cast<std::size_t>(i)]);
        EXPECT_FALSE(base(from(i))) << from(i);
    }
    EXPECT_EQ(read_bytes(at("x/b.txt")), "first");
    EXPECT_EQ(read_bytes(at("x/a.txt")), "second");
    ASSERT_TRUE(base("x/b.txt"));
    EXPECT_EQ(base("x/b.txt")->id, first_row.id);
    ASSERT_TRUE(base("x/a.txt"));
    EXPECT_EQ(base("x/a.txt")->id, second_row.id);
    EXPECT_FALSE(base("x/c.txt"));
}

// A folder whose every file moved with it in the service is moved here in
// one rename, its subfolders with it; where it stood, the folders stay empty
// as single moves would have left them, for the folder upkeep to settle.
TEST_F(PhaseTest, AFolderMovedAsAWholeIsMovedInOneRename) {
    const auto from = [](int i) {
        return std::string(i % 2 ? "album/sub/" : "album/") + "p" + std::to_string(i) + ".jpg";
    };
    const auto to = [](int i) {
        return std::string(i % 2 ? "photos/album 2/sub/" : "photos/album 2/") + "p" + std::to_string(i) + ".jpg";
    };
    constexpr int kFiles = 12;
    std::vector<LocalEntry> snaps;
    std::vector<std::string> ids;
    for (int i = 0; i < kFiles; ++i) {
        const std::string content = "photo " + std::to_string(i);
        snaps.push_back(local(from(i), content));
        const auto row = remote(to(i), content);
        agree(from(i), row, snaps.back());
        ids.push_back(row.id);
    }
    SyncPlan plan;
    for (int i = 0; i < kFiles; ++i)
        plan.actions.push_back(
            make_action(from(i), ActionKind::MoveHere, to(i), &snaps[static_cast<std::size_t>(i)], std::nullopt));

    test::record_flushes();
    const auto report = good(plan);
    test::stop_recording_flushes();
    EXPECT_EQ(report.moved, static_cast<std::uint64_t>(kFiles));
    EXPECT_FALSE(report.again);
    EXPECT_EQ(test::files_placed(), 0u);  // no file renamed on its own
    EXPECT_LE(test::folders_flushed(), 6u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Moving here: "); }),
              kFiles);
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(read_bytes(at(to(i))), "photo " + std::to_string(i)) << to(i);
        const auto row = base(to(i));
        ASSERT_TRUE(row) << to(i);
        EXPECT_EQ(row->id, ids[static_cast<std::size_t>(i)]);
        EXPECT_FALSE(base(from(i))) << from(i);
    }
    for (const char* left : {"album", "album/sub"}) EXPECT_TRUE(fs::is_directory(at(left))) << left;
    std::vector<std::string> in_old;
    for (const auto& entry : fs::recursive_directory_iterator(at("album")))
        if (!entry.is_directory()) in_old.push_back(entry.path().string());
    EXPECT_TRUE(in_old.empty());
}

// Not as a whole: a file of the folder that stays, one changed since
// planning, a taken target folder, or an empty folder inside (which the
// service did not get with the files) leave every file to its own move.
TEST_F(PhaseTest, AFolderNotMovedAsAWholeMovesFileByFile) {
    enum class Odd { FileStays, FileChanged, TargetTaken, EmptyFolderInside };
    for (const Odd odd : {Odd::FileStays, Odd::FileChanged, Odd::TargetTaken, Odd::EmptyFolderInside}) {
        const std::string from = "f" + std::to_string(static_cast<int>(odd));
        const std::string to = "g" + std::to_string(static_cast<int>(odd));
        std::vector<LocalEntry> snaps;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "/n" + std::to_string(i) + ".txt";
            snaps.push_back(local(from + name, "n" + std::to_string(i)));
            agree(from + name, remote(to + name, "n" + std::to_string(i)), snaps.back());
        }
        if (odd == Odd::FileStays) local(from + "/stays.txt", "stays");
        if (odd == Odd::FileChanged) local(from + "/n1.txt", "changed since planning", 1742000000);
        if (odd == Odd::TargetTaken) local(to + "/other.txt", "already there");
        if (odd == Odd::EmptyFolderInside) fs::create_directories(at(from + "/empty"));
        SyncPlan plan;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "/n" + std::to_string(i) + ".txt";
            plan.actions.push_back(make_action(from + name, ActionKind::MoveHere, to + name,
                                               &snaps[static_cast<std::size_t>(i)], std::nullopt));
        }
        test::record_flushes();
        const auto report = good(plan);
        test::stop_recording_flushes();
        const int unchanged = odd == Odd::FileChanged ? 2 : 3;
        EXPECT_EQ(report.moved, static_cast<std::uint64_t>(unchanged)) << from;
        EXPECT_EQ(test::files_placed(), static_cast<std::size_t>(unchanged)) << from;
        EXPECT_EQ(report.again, odd == Odd::FileChanged) << from;
        if (odd == Odd::FileStays) {
            EXPECT_EQ(read_bytes(at(from + "/stays.txt")), "stays");
        }
        if (odd == Odd::FileChanged) {
            EXPECT_EQ(read_bytes(at(from + "/n1.txt")), "changed since planning");
            EXPECT_TRUE(base(from + "/n1.txt"));
        }
        if (odd == Odd::TargetTaken) {
            EXPECT_EQ(read_bytes(at(to + "/other.txt")), "already there");
        }
        if (odd == Odd::EmptyFolderInside) {
            EXPECT_TRUE(fs::is_directory(at(from + "/empty")));
            EXPECT_FALSE(fs::exists(at(to + "/empty")));
        }
        EXPECT_EQ(read_bytes(at(to + "/n0.txt")), "n0") << from;
        EXPECT_TRUE(base(to + "/n0.txt")) << from;
        EXPECT_FALSE(base(from + "/n0.txt")) << from;
    }
}

TEST_F(PhaseTest, ManySendsInGroupsAllGetTheirRows) {
    constexpr int kFiles = 700;
    std::vector<LocalEntry> snaps;
    snaps.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i)
        snaps.push_back(local("s/f" + std::to_string(i) + ".txt", "sent " + std::to_string(i)));
    SyncPlan plan;
    for (int i = 0; i < kFiles; ++i) {
        const std::string content = "sent " + std::to_string(i);
        plan.actions.push_back(make_action("s/f" + std::to_string(i) + ".txt", ActionKind::Send, "",
                                           &snaps[static_cast<std::size_t>(i)], sha256_hex(content)));
    }
    const auto report = good(plan);
    EXPECT_EQ(report.sent, static_cast<std::uint64_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "s/f" + std::to_string(i) + ".txt";
        const auto agreed = base(path);
        const auto mirrored = mirror(path);
        ASSERT_TRUE(agreed && mirrored) << path;
        EXPECT_EQ(agreed->sha, sha256_hex("sent " + std::to_string(i))) << path;
        EXPECT_EQ(mirrored->sha, agreed->sha) << path;
        EXPECT_EQ(mirrored->id, agreed->id) << path;
        ASSERT_TRUE(service.file(path)) << path;
    }
}

TEST_F(PhaseTest, SendsWithoutSnapshotOrHashArePassedOverAndChangedOnesAskAgain) {
    auto changed = local("changed.txt", "planned");
    test::write_bytes(at("changed.txt"), "edited since");
    auto fine = local("fine.txt", "fine");
    SyncPlan plan;
    plan.actions.push_back(make_action("nosnap.txt", ActionKind::Send, "", nullptr, sha256_hex("x")));
    plan.actions.push_back(make_action("fine.txt", ActionKind::Send, "", &fine, std::nullopt));
    plan.actions.push_back(make_action("changed.txt", ActionKind::Send, "", &changed, sha256_hex("planned")));
    service.reset_counts();
    const auto report = good(plan);
    EXPECT_EQ(report.sent, 0u);
    EXPECT_TRUE(report.again);
    EXPECT_EQ(lines, std::vector<std::string>{"Sending changed.txt"});
    EXPECT_EQ(service.requests(test::Endpoint::UploadStart), 0u);
}

TEST_F(PhaseTest, CloudChangedWithoutEntryDropsTheMirrorRow) {
    auto snap = local("a.txt", "mine");
    remote("a.txt", "theirs");
    service.raw_next(test::Endpoint::UploadStart, R"({"error":"changed"})", 409);
    SyncPlan plan;
    plan.actions.push_back(make_action("a.txt", ActionKind::Send, sha256_hex("older"), &snap, sha256_hex("mine")));
    const auto report = good(plan);
    EXPECT_TRUE(report.again);
    EXPECT_EQ(report.sent, 0u);
    EXPECT_FALSE(mirror("a.txt"));
}

TEST_F(PhaseTest, FullDuringSendsStopsTheWorkersAndLaterConflicts) {
    std::vector<LocalEntry> snaps;
    SyncPlan plan;
    for (int i = 0; i < 8; ++i) {
        const std::string rel = "f" + std::to_string(i) + ".txt";
        snaps.push_back(local(rel, std::string(100, static_cast<char>('a' + i))));
    }
    for (int i = 0; i < 8; ++i) {
        const std::string rel = "f" + std::to_string(i) + ".txt";
        plan.actions.push_back(make_action(rel, ActionKind::Send, "", &snaps[static_cast<std::size_t>(i)],
                                           sha256_hex(std::string(100, static_cast<char>('a' + i)))));
    }
    auto mine = local("both.txt", "mine");
    remote("both.txt", "theirs");
    plan.actions.push_back(make_action("both.txt", ActionKind::KeepBoth, "", &mine, sha256_hex("mine")));
    service.fail_next(test::Endpoint::UploadStart, 507, 8);
    service.reset_counts();
    const auto report = good(plan);
    EXPECT_TRUE(report.full);
    EXPECT_EQ(report.sent, 0u);
    // Each of the four workers stops after its refused job: no new job is taken.
    EXPECT_LE(service.requests(test::Endpoint::UploadStart), 4u);
    EXPECT_EQ(report.kept_both, 0u);
    EXPECT_EQ(read_bytes(at("both.txt")), "mine");
}

}  // namespace
}  // namespace dravik
