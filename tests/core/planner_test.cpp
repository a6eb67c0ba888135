/*
 * Tests the planner, which compares three views of each path (the local file, the agreed base row
 * and the service's mirror row) and returns a SyncPlan of actions, counts and notices. Three
 * decision tables, for a both-ways folder, a backup folder and a service-only folder, run as
 * parameterised tests through check_row. check_row builds one path's views from real files and
 * rows in an EngineFixture, calls plan_folder and checks every field of the plan against a Want.
 * The other tests cover what one row cannot show: the TreeShape filled beside a plan, waiting on
 * fresh files and busy folders, hashing many files together, path order and name clashes, size and
 * type limits, unusable service paths, and that planning writes nothing. Each test opens its
 * fixture before writing files or rows, and calls age_folders where folder times must not hold the
 * plan back.
 */
#include <map>

#include "dravik/engine/planner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dravik_test/engine_fixture.hpp"

namespace dravik {
namespace {

using test::EngineFixture;
using test::sha256_hex;

// kMine is 22 bytes against kAgreed's 14, so an edit here also changes the file's size, not only
// its content.
constexpr const char* kAgreed = "agreed content";
constexpr const char* kMine = "my new content, longer";
constexpr const char* kTheirs = "their content";

// Which content's hash the action's sha field should carry; None means the field is expected
// empty.
enum class Sha { None, Local, Base };
// Which content's hash the action's payload should carry; None means an empty payload string.
enum class Pay { None, Base, Remote };

// What a row of a decision table should give for the one path.
struct Want {
    // The expected action kind for the path; with no kind, check_row requires the plan to hold no
    // action at all.
    std::optional<ActionKind> kind;  // none: no action at all
    Pay payload = Pay::None;
    Sha sha = Sha::None;
    // Expected value of the plan's same count, 1 when the path is found already in agreement.
    std::uint64_t same = 0;
    // Whether the plan should ask for another pass, as when a removal has not yet settled.
    bool again = false;
    // When set, the plan's single odd entry must be this path with online_only_notice(); otherwise
    // odd must be empty.
    bool notice = false;
};

// Presets for rows with no action: nothing at all, one path counted as same, a request for another
// pass, or the online-only notice.
const Want kNothing{std::nullopt, Pay::None, Sha::None, 0, false, false};
const Want kSame{std::nullopt, Pay::None, Sha::None, 1, false, false};
const Want kAgain{std::nullopt, Pay::None, Sha::None, 0, true, false};
const Want kNotice{std::nullopt, Pay::None, Sha::None, 0, false, true};

// One case of a decision table: which of the three views exist, what they hold, and what the plan
// must give.
struct Row {
    const char* name;
    std::optional<std::string> base;    // agreed content; none: no base row
    std::optional<std::string> local;   // local content; none: no local file
    bool changed = false;               // the local time differs from the agreed one
    std::optional<std::string> remote;  // service content; none: no mirror row
    bool other_id = false;              // the service's id differs from the agreed one
    bool fresh_folder = false;          // the folder was just modified (a removal has not settled)
    Want want;
};

// Lets gtest print a parameter row by its name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// Builds the three views of `path` from real files and rows, plans, and checks the one outcome.
void check_row(EngineFixture& f, const Row& row, const std::string& path) {
    // The engine is opened first, so every file and row below is made inside its folder and
    // database.
    Engine& engine = f.open();
    // The parent folder is made even when there is no local file, because the fresh_folder step
    // sets that folder's time.
    std::filesystem::create_directories((f.root() / path).parent_path());
    if (row.local) f.write(path, *row.local);
    if (row.base) {
        std::optional<std::int64_t> lmtime;
        // With no local file there is nothing to compare against, so the agreed time is set five
        // seconds before old_ns() just as for a changed file; otherwise lmtime stays empty.
        if (row.changed || !row.local) lmtime = test::old_ns() - 5'000'000'000;
        f.agree(path, "id-1", *row.base, lmtime);
    }
    // The base row always uses "id-1", so other_id gives the mirror a different id for the same
    // path and content.
    if (row.remote) f.mirror(path, row.other_id ? "id-2" : "id-1", row.remote);
    // Folders are aged before the fresh_folder step, so at most the path's own parent is fresh.
    f.age_folders();
    if (row.fresh_folder) test::set_mtime((f.root() / path).parent_path(), f.hold_clock());

    auto plan = plan_folder(engine);
    ASSERT_TRUE(plan) << error_text(plan.error());
    // same, again and big are checked on every row, so a row that expects an action also proves
    // the path was not counted twice.
    EXPECT_EQ(plan->same, row.want.same);
    EXPECT_EQ(plan->again, row.want.again);
    EXPECT_EQ(plan->big, 0u);
    EXPECT_TRUE(plan->held.empty() && plan->held_in.empty());
    if (row.want.notice) {
        ASSERT_EQ(plan->odd.size(), 1u);
        EXPECT_EQ(plan->odd[0], PathReason(path, online_only_notice()));
    } else {
        // gtest builds the streamed message only when the expectation fails, and then odd is
        // non-empty, so odd[0] is there to print.
        EXPECT_TRUE(plan->odd.empty()) << plan->odd[0].first << ": " << plan->odd[0].second;
    }
    if (!row.want.kind) {
        // As above, actions[0] is only read when the plan has an action the row did not expect.
        EXPECT_TRUE(plan->actions.empty()) << action_kind_name(plan->actions[0].kind);
        return;
    }
    ASSERT_EQ(plan->actions.size(), 1u);
    const SyncAction& action = plan->actions[0];
    EXPECT_EQ(action.kind, *row.want.kind) << action_kind_name(action.kind);
    EXPECT_EQ(action.path, path);

    std::string payload;
    // Payload expectations are hashes of a view's content: for "edited here" in both ways it is
    // the agreed content's hash, in backup "edited on both" the service content's hash.
    if (row.want.payload == Pay::Base) payload = sha256_hex(*row.base);
    if (row.want.payload == Pay::Remote) payload = sha256_hex(*row.remote);
    EXPECT_EQ(action.payload, payload);

    std::optional<std::string> sha;
    if (row.want.sha == Sha::Local) sha = sha256_hex(*row.local);
    if (row.want.sha == Sha::Base) sha = sha256_hex(*row.base);
    EXPECT_EQ(action.sha, sha);

    // The step carries the local file as the planner saw it whenever there is one.
    if (row.local && action.kind != ActionKind::RemoveThere) {
        ASSERT_TRUE(action.snapshot);
        EXPECT_EQ(action.snapshot->abs_path, (f.root() / path).string());
        EXPECT_EQ(action.snapshot->size, row.local->size());
        // The snapshot's mtime must match what the fixture reads back now, since nothing touches
        // the file between planning and this check.
        EXPECT_EQ(action.snapshot->mtime, f.stat(path).mtime);
    } else {
        EXPECT_FALSE(action.snapshot);
    }
}

// clang-format off
const std::vector<Row> kBothWays = {
    {"new in the service", {}, {}, false, kTheirs, false, false, {ActionKind::Fetch}},
    {"new here", {}, kMine, false, {}, false, false, {ActionKind::Send, Pay::None, Sha::Local}},
    {"new on both, same", {}, kMine, false, kMine, false, false, {ActionKind::AdoptRemote, Pay::None, Sha::Local}},
    {"new on both, different", {}, kMine, false, kTheirs, false, false, {ActionKind::KeepBoth, Pay::None, Sha::Local}},
    {"gone on both sides", kAgreed, {}, false, {}, false, false, {ActionKind::Forget}},
    {"removed here, changed there", kAgreed, {}, false, kTheirs, false, false, {ActionKind::Fetch}},
    {"removed here, settled", kAgreed, {}, false, kAgreed, false, false, {ActionKind::RemoveThere}},
    {"removed here, folder still busy", kAgreed, {}, false, kAgreed, false, true, kAgain},
    {"removed there, unchanged here", kAgreed, kAgreed, false, {}, false, false, {ActionKind::RemoveHere}},
    {"removed there, touched here", kAgreed, kAgreed, true, {}, false, false, {ActionKind::RemoveHere}},
    {"removed there, edited here", kAgreed, kMine, true, {}, false, false, {ActionKind::Send, Pay::None, Sha::Local}},
    {"changed there", kAgreed, kAgreed, false, kTheirs, false, false, {ActionKind::Fetch}},
    {"in sync", kAgreed, kAgreed, false, kAgreed, false, false, kSame},
    {"in sync, new id", kAgreed, kAgreed, false, kAgreed, true, false, {ActionKind::AdoptRemote, Pay::None, Sha::Base}},
    {"touched here, changed there", kAgreed, kAgreed, true, kTheirs, false, false, {ActionKind::Fetch}},
    {"touched here", kAgreed, kAgreed, true, kAgreed, false, false, {ActionKind::AdoptLocal, Pay::None, Sha::Local}},
    {"edited here", kAgreed, kMine, true, kAgreed, false, false, {ActionKind::Send, Pay::Base, Sha::Local}},
    {"edited on both", kAgreed, kMine, true, kTheirs, false, false, {ActionKind::KeepBoth, Pay::None, Sha::Local}},
    {"edited alike on both", kAgreed, kMine, true, kMine, false, false, {ActionKind::AdoptRemote, Pay::None, Sha::Local}},
};
// clang-format on

class BothWaysTable : public ::testing::TestWithParam<Row> {};

// Every row decides the same relative path, each in a fresh fixture, so rows never see each
// other's files or rows.
TEST_P(BothWaysTable, DecidesThePath) {
    EngineFixture f;
    check_row(f, GetParam(), "docs/report.txt");
}

// One test is made per row of kBothWays, each named by its index and printed by the row name.
INSTANTIATE_TEST_SUITE_P(Rows, BothWaysTable, ::testing::ValuesIn(kBothWays));

// clang-format off
const std::vector<Row> kBackup = {
    {"new in the service stays there", {}, {}, false, kTheirs, false, false, kNothing},
    {"new here", {}, kMine, false, {}, false, false, {ActionKind::Send, Pay::None, Sha::Local}},
    {"new on both, same", {}, kMine, false, kMine, false, false, {ActionKind::AdoptRemote, Pay::None, Sha::Local}},
    {"new on both, different", {}, kMine, false, kTheirs, false, false, {ActionKind::Send, Pay::Remote, Sha::Local}},
    {"removed here", kAgreed, {}, false, kAgreed, false, false, {ActionKind::Forget}},
    {"removed on both", kAgreed, {}, false, {}, false, false, {ActionKind::Forget}},
    {"in sync", kAgreed, kAgreed, false, kAgreed, false, false, kSame},
    {"in sync, new id", kAgreed, kAgreed, false, kAgreed, true, false, {ActionKind::AdoptRemote, Pay::None, Sha::Base}},
    {"changed there only", kAgreed, kAgreed, false, kTheirs, false, false, kSame},
    {"removed there, unchanged here", kAgreed, kAgreed, false, {}, false, false, {ActionKind::Send, Pay::None, Sha::Local}},
    {"removed there, edited here", kAgreed, kMine, true, {}, false, false, {ActionKind::Send, Pay::None, Sha::Local}},
    {"edited alike on both", kAgreed, kMine, true, kMine, false, false, {ActionKind::AdoptRemote, Pay::None, Sha::Local}},
    {"touched here, changed there", kAgreed, kAgreed, true, kTheirs, false, false, {ActionKind::AdoptLocal, Pay::None, Sha::Local}},
    {"edited on both", kAgreed, kMine, true, kTheirs, false, false, {ActionKind::Send, Pay::Remote, Sha::Local}},
};
// clang-format on

class BackupTable : public ::testing::TestWithParam<Row> {};

// Compared with the both-ways table, changes made only in the service are counted as same, files
// new in the service stay there, and a removal in the service leads to a Send.
TEST_P(BackupTable, DecidesThePath) {
    // This fixture is given a Pair whose last field is true; the table's rows show how that
    // changes the outcome.
    EngineFixture f("", Pair{"0123456789ab", {}, "Backups", true});
    check_row(f, GetParam(), "docs/report.txt");
}

INSTANTIATE_TEST_SUITE_P(Rows, BackupTable, ::testing::ValuesIn(kBackup));

// clang-format off
const std::vector<Row> kServiceOnly = {
    {"new here", {}, kMine, false, {}, false, false, kNotice},
    {"new here and there", {}, kMine, false, kTheirs, false, false, kNotice},
    {"only in the service", {}, {}, false, kTheirs, false, false, kNothing},
    {"gone here", kAgreed, {}, false, kAgreed, false, false, {ActionKind::Forget}},
    {"edited here", kAgreed, kMine, true, kAgreed, false, false, kNotice},
    {"unchanged, gone there", kAgreed, kAgreed, false, {}, false, false, {ActionKind::RemoveHere}},
    {"unchanged, kept there", kAgreed, kAgreed, false, kAgreed, false, false, {ActionKind::KeepOnlineOnly}},
};
// clang-format on

class ServiceOnlyTable : public ::testing::TestWithParam<Row> {};

// Here a local edit or new local file yields the online-only notice rather than a Send, and an
// unchanged file kept in the service gets KeepOnlineOnly.
TEST_P(ServiceOnlyTable, DecidesThePath) {
    // The folder "cold" is given to the fixture, and the path lies under it so that its rows
    // apply.
    EngineFixture f("", std::nullopt, {}, {"cold"});
    check_row(f, GetParam(), "cold/report.txt");
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceOnlyTable, ::testing::ValuesIn(kServiceOnly));

// ---- Around the tables -----------------------------------------------------------

class PlannerTest : public ::testing::Test {
protected:
    // Records a failure when planning fails and returns an empty SyncPlan, so a test's later
    // checks still run and report against empty results.
    SyncPlan plan() {
        auto made = plan_folder(f.engine());
        EXPECT_TRUE(made) << (made ? "" : error_text(made.error()));
        return made ? std::move(*made) : SyncPlan{};
    }
    EngineFixture f;
};

// A pass without steps hands the mirror's paths to the folder upkeep, which
// then need not read the table again; they must be the table's paths exactly.
TEST_F(PlannerTest, PathsOfTheMirrorGoToTheUpkeepOnlyWhenTheyAreTheTableAsItIs) {
    // want is the list expected in TreeShape::service_paths; none means the planner must not hand
    // the mirror's paths over.
    struct Case {
        const char* name;
        const char* extra_service_path;  // another service file without a hash yet (no step)
        bool new_here;                   // a settled new file here (a step)
        std::optional<std::vector<std::string>> want;
    };
    const std::vector<Case> cases = {
        {"all agreed or waiting", "c/new.txt", false,
         std::vector<std::string>{"b.txt", "c/new.txt", "docs/a.txt", "docs/sub/d.txt"}},
        {"a service name spelled otherwise", "cafe\xcc\x81/new.txt", false, std::nullopt},
        {"a step planned", "c/new.txt", true, std::nullopt},
    };
    // Each case gets its own fixture, so the extra service path and the new local file stay within
    // that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture fixture;
        fixture.open();
        for (const char* path : {"docs/a.txt", "b.txt", "docs/sub/d.txt"}) {
            std::filesystem::create_directories((fixture.root() / path).parent_path());
            fixture.write(path, kAgreed);
            fixture.agree(path, std::string("id-") + path, kAgreed);
            fixture.mirror(path, std::string("id-") + path, kAgreed);
        }
        // A mirror row with no content has no hash, so it gives no step but is still one of the
        // table's paths.
        fixture.mirror(c.extra_service_path, "id-extra", std::nullopt);
        if (c.new_here) fixture.write("mine.txt", kMine);
        fixture.age_folders();

        TreeShape shape;
        // Passing a TreeShape asks plan_folder to fill it beside the plan.
        auto made = plan_folder(fixture.engine(), &shape);
        ASSERT_TRUE(made) << error_text(made.error());
        // Only the case with a new local file should plan a step; that step alone must stop the
        // paths being handed over.
        EXPECT_EQ(made->actions.empty(), !c.new_here);
        EXPECT_EQ(shape.service_paths, c.want);
    }
}

TEST_F(PlannerTest, FreshFileWaitsForALaterPass) {
    f.open();
    // The file's time is the held clock's now, so it counts as still being written and is left for
    // a later pass.
    f.write("new.txt", "being written", f.hold_clock());
    auto p = plan();
    EXPECT_TRUE(p.actions.empty());
    EXPECT_TRUE(p.again);
}

TEST_F(PlannerTest, FileDatedFarAheadIsSentAndDoesNotHoldThePassForEver) {
    f.open();
    const std::int64_t now = f.hold_clock();
    // 365 × 24 × 3600 = 31,536,000 seconds, times 10^9 gives about 3.15 × 10^16 ns; the ll suffix
    // keeps the product in 64 bits.
    const std::int64_t next_year = now + 365ll * 24 * 3600 * 1'000'000'000;
    f.write("future.txt", "from a fast clock", next_year);
    f.write("soon.txt", "just now", now + 1'000'000'000);
    auto p = plan();
    ASSERT_EQ(p.actions.size(), 1u);
    EXPECT_EQ(p.actions[0].kind, ActionKind::Send);
    EXPECT_EQ(p.actions[0].path, "future.txt");
    // The far-ahead file is sent rather than waited on, which would never end; only the near one
    // holds the pass.
    EXPECT_TRUE(p.again);  // the file dated one second ahead is still treated as being written
}

TEST_F(PlannerTest, UnchangedFileIsNeverRead) {
    f.open();
    // The agreed hash does not match the content: only reading the file could tell.
    f.write("big.bin", "content on disk");
    BaseRow row{"big.bin", "id-1", sha256_hex("other content!!"), 15, f.stat("big.bin").mtime};
    ASSERT_TRUE(base_upsert(f.engine().db, row));
    f.mirror("big.bin", "id-1", "other content!!");
    auto p = plan();
    // With no action and same at 1, the planner took the file as unchanged from its size and time
    // alone, without hashing.
    EXPECT_TRUE(p.actions.empty());
    EXPECT_EQ(p.same, 1u);
}

// Enough files whose content decides them that planning hashes them ahead
// on several threads: every path still gets its own file's hash and the step
// it gets alone.
TEST_F(PlannerTest, ManyFilesHashedTogetherEachGetTheirOwnHashAndStep) {
    f.open();
    struct Expected {
        ActionKind kind;
        std::string sha;
        std::string payload;
    };
    std::map<std::string, Expected> want;
    // 60 rounds of three paths give 180 files, enough for the planner to hash them ahead on
    // several threads.
    for (int i = 0; i < 60; ++i) {
        const std::string n = std::to_string(i);
        const std::string same = "same/" + n + ".txt", both = "both/" + n + ".txt", edited = "edited/" + n + ".txt";
        f.write(same, "alike " + n);  // new on both sides, alike
        f.mirror(same, "id-s" + n, "alike " + n);
        want[same] = {ActionKind::AdoptRemote, sha256_hex("alike " + n), ""};
        f.write(both, "mine " + n);  // new on both sides, made differently
        f.mirror(both, "id-b" + n, "theirs " + n);
        want[both] = {ActionKind::KeepBoth, sha256_hex("mine " + n), ""};
        f.write(edited, "edited " + n);  // edited here only
        // The base row's time is five seconds before old_ns(), so the file counts as changed and
        // is hashed to find the edit.
        f.agree(edited, "id-e" + n, "agreed " + n, test::old_ns() - 5'000'000'000);
        f.mirror(edited, "id-e" + n, "agreed " + n);
        // A Send carries the agreed content's hash as its payload and the new local hash as its
        // sha.
        want[edited] = {ActionKind::Send, sha256_hex("edited " + n), sha256_hex("agreed " + n)};
    }
    f.age_folders();
    auto p = plan();
    EXPECT_TRUE(p.odd.empty());
    EXPECT_FALSE(p.again);
    // 180 actions: one for each path, none missing or repeated.
    ASSERT_EQ(p.actions.size(), want.size());
    for (const SyncAction& action : p.actions) {
        SCOPED_TRACE(action.path);
        const auto expected = want.find(action.path);
        ASSERT_NE(expected, want.end());
        EXPECT_EQ(action.kind, expected->second.kind) << action_kind_name(action.kind);
        EXPECT_EQ(action.sha, expected->second.sha);
        EXPECT_EQ(action.payload, expected->second.payload);
        ASSERT_TRUE(action.snapshot);
        EXPECT_EQ(action.snapshot->abs_path, (f.root() / action.path).string());
    }
}

// The rows of both tables meet the scanned files by path after the walk:
// every path, whatever it shares with the one before (a folder, part of a
// name, part of a letter of several bytes), meets its own file, and every
// kind of row between them keeps its decision.
TEST_F(PlannerTest, RowsMeetTheirOwnFilesWhateverTheirPathsShare) {
    f.open();
    const std::string long_name(200, 'n');
    std::vector<std::string> paths = {
        "a b.txt",
        "a.txt",
        "a/b.txt",
        "a/b/c.txt",
        "a/bc.txt",
        "ab.txt",
        "ab/c.txt",
        "caf\xc3\xa9/\xc3\xa8.txt",
        "caf\xc3\xa9/\xc3\xa9.txt",
        "caf\xc3\xa9/\xc3\xa9\xc3\xa9.txt",
        "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
        "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4/\xed\x8c\x8c\xec\x9d\xbc \xec\x9d\xb4\xeb\xa6\x84.txt",
        "d1/d2/d3/d4/d5/d6/deep.txt",
        "d1/d2/d3/d4/d5/d6/deeper.txt",
        "d1/d2/e.txt",
        "long/" + long_name + "a",
        "long/" + long_name + "b",
        "long/" + long_name,
        "z.txt"};
    // Sorting puts paths in byte order, since std::string compares chars as unsigned, so the part
    // given by index follows path order.
    std::sort(paths.begin(), paths.end());
    // Each path plays the next part in turn, so that every part stands beside every other.
    enum class Part { Agreed, Touched, RemovedHere, RemovedThere, NewThere, NewHere };
    // Nine parts over 20 paths: Agreed falls on cycle places 0, 2, 4 and 7, so indices 0, 2, 4, 7,
    // 9, 11, 13, 16 and 18 agree and same should be 9.
    const std::vector<Part> parts = {Part::Agreed,   Part::Touched,      Part::Agreed, Part::RemovedHere, Part::Agreed,
                                     Part::NewThere, Part::RemovedThere, Part::Agreed, Part::NewHere};
    std::map<std::string, ActionKind> want;
    std::uint64_t same = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const std::string id = "id-" + std::to_string(i);
        switch (parts[i % parts.size()]) {
            case Part::Agreed:
                f.write(path, kAgreed);
                f.agree(path, id, kAgreed);
                f.mirror(path, id, kAgreed);
                ++same;
                break;
            case Part::Touched:
                f.write(path, kAgreed);
                // The agreed time is five seconds before old_ns(), so the unchanged content counts
                // as touched and is adopted as local.
                f.agree(path, id, kAgreed, test::old_ns() - 5'000'000'000);
                f.mirror(path, id, kAgreed);
                want[path] = ActionKind::AdoptLocal;
                break;
            case Part::RemovedHere:
                // No file is written: the base row and mirror row remain, so the path was removed
                // here.
                f.agree(path, id, kAgreed, test::old_ns());
                f.mirror(path, id, kAgreed);
                want[path] = ActionKind::RemoveThere;
                break;
            case Part::RemovedThere:
                f.write(path, kAgreed);
                f.agree(path, id, kAgreed);
                // No mirror row: the file was removed in the service.
                want[path] = ActionKind::RemoveHere;
                break;
            case Part::NewThere:
                f.mirror(path, id, kTheirs);
                want[path] = ActionKind::Fetch;
                break;
            case Part::NewHere:
                f.write(path, kMine);
                want[path] = ActionKind::Send;
                break;
        }
    }
    f.age_folders();
    auto p = plan();
    EXPECT_TRUE(p.odd.empty());
    EXPECT_FALSE(p.again);
    // Agreed paths get no action and are counted only in same, so they stay out of the want map.
    EXPECT_EQ(p.same, same);
    std::map<std::string, ActionKind> got;
    for (const SyncAction& action : p.actions) got[action.path] = action.kind;
    EXPECT_EQ(got, want);
}

// Files changed here are decided by their rows whether there are a few of
// them or more than are worth reading one by one, among files that agree.
TEST_F(PlannerTest, FilesTouchedHereAmongAgreedOnesAreEachDecidedOnce) {
    struct Case {
        const char* name;
        int files;
        int every;  // every so many files in path order is agreed, the others touched
    };
    // With -100 the files 0, 100 and 200 are touched, 3 of 300; with 10 every file but each tenth
    // is touched, 2160 of 2400.
    for (const Case& c : {Case{"a few", 300, -100}, Case{"nearly all", 2400, 10}}) {
        SCOPED_TRACE(c.name);
        EngineFixture fixture;
        fixture.open();
        std::set<std::string> want;
        for (int i = 0; i < c.files; ++i) {
            char name[32];
            // Paths are grouped a hundred to a folder: file 1234 becomes "f12/01234.txt".
            std::snprintf(name, sizeof name, "f%02d/%05d.txt", i / 100, i);
            const std::string id = "id-" + std::to_string(i);
            fixture.write(name, kAgreed);
            // A negative `every`: every so many is touched, the others agreed.
            const bool touched = c.every > 0 ? i % c.every != 0 : i % -c.every == 0;
            fixture.agree(name, id, kAgreed,
                          touched ? std::optional<std::int64_t>(test::old_ns() - 5'000'000'000) : std::nullopt);
            fixture.mirror(name, id, kAgreed);
            if (touched) want.insert(name);
        }
        fixture.age_folders();
        auto made = plan_folder(fixture.engine());
        ASSERT_TRUE(made) << error_text(made.error());
        // Agreed files count as same: 297 in the first case and 240 in the second.
        EXPECT_EQ(made->same, static_cast<std::uint64_t>(c.files) - want.size());
        EXPECT_TRUE(made->odd.empty());
        std::set<std::string> got;
        for (const SyncAction& action : made->actions) {
            EXPECT_EQ(action.kind, ActionKind::AdoptLocal) << action.path;
            // insert's second member is false for a path seen before, so an action planned twice
            // fails here.
            EXPECT_TRUE(got.insert(action.path).second) << action.path << " twice";
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(PlannerTest, ServiceFileWithoutHashWaits) {
    f.open();
    // A mirror row with no content has no hash; the new file gets no Fetch.
    f.mirror("new.txt", "id-1", std::nullopt);
    f.write("kept.txt", kAgreed);
    f.agree("kept.txt", "id-2", kAgreed);
    f.mirror("kept.txt", "id-2", std::nullopt);
    auto p = plan();
    EXPECT_TRUE(p.actions.empty());
    // The kept file is not counted as same while its service hash is missing, yet waiting does not
    // ask for another pass.
    EXPECT_EQ(p.same, 0u);
    EXPECT_FALSE(p.again);
}

TEST_F(PlannerTest, SizeLimitCountsBigOrSame) {
    f.config().rules.max_mb = 1;
    f.open();
    // 2 × 1048576 = 2,097,152 bytes, twice the 1 MB limit set above.
    const std::string two_mib(2 * 1048576, 'x');
    f.write("new-here.bin", two_mib);
    f.mirror("new-there.bin", "id-9", two_mib);
    f.write("agreed.bin", two_mib);
    f.agree("agreed.bin", "id-1", two_mib);
    f.mirror("agreed.bin", "id-1", two_mib);
    auto p = plan();
    EXPECT_TRUE(p.actions.empty());
    // The file new here and the file new in the service both count as big; the agreed one at the
    // same size is counted as same instead.
    EXPECT_EQ(p.big, 2u);
    EXPECT_EQ(p.same, 1u);
}

TEST_F(PlannerTest, ExcludedPathKeepsItsBaseRowAndGetsNoStep) {
    f.config().rules.types = {"tmp"};
    f.open();
    // A base row and a mirror row with no local file: removed here.
    f.agree("scratch.tmp", "id-1", kAgreed, test::old_ns());  // removed here
    f.mirror("scratch.tmp", "id-1", kAgreed);
    f.write("gone-there.tmp", kAgreed);
    f.agree("gone-there.tmp", "id-2", kAgreed);  // removed in the service
    f.age_folders();
    auto p = plan();
    EXPECT_TRUE(p.actions.empty());
    // Neither removal is planned, and the base row of the excluded path is still in the database.
    EXPECT_TRUE(base_get(f.engine().db, "scratch.tmp").value().has_value());
}

TEST_F(PlannerTest, CaseInsensitiveFolderFetchesTheFirstOfTwoNames) {
    Engine& engine = f.open();
    // Set after open, so the planner compares names here without regard to case.
    engine.case_insensitive = true;
    f.mirror("Report.txt", "id-1", "a");
    f.mirror("report.txt", "id-2", "b");
    auto p = plan();
    ASSERT_EQ(p.actions.size(), 1u);
    EXPECT_EQ(p.actions[0].kind, ActionKind::Fetch);
    // Byte order puts "Report.txt" first, since 'R' sorts before 'r', so it is fetched and the
    // other name gets the odd entry below.
    EXPECT_EQ(p.actions[0].path, "Report.txt");
    ASSERT_EQ(p.odd.size(), 1u);
    EXPECT_EQ(p.odd[0], PathReason("report.txt",
                                   "A file here has the same name in other capitals (Report.txt). This computer can't "
                                   "hold both."));
}

TEST_F(PlannerTest, ServicePathsThatCannotBeHeldHereNeverLeadToALocalStep) {
    f.open();
    const std::vector<std::string> bad = {
        "../outside.txt", "/etc/passwd", "a/../../b.txt", ".dravik", ".dravik-tmp/x.part",
        "a//b.txt",       "a/./b.txt",   "trailing/",     "",        "back\\slash.txt"};
    int id = 0;
    // Each unusable path gets its own id, so the mirror holds all ten as separate rows.
    for (const auto& path : bad) f.mirror(path, "id-" + std::to_string(id++), "x");
    auto p = plan();
    EXPECT_TRUE(p.actions.empty()) << p.actions[0].path;
    // Every one of the ten paths gets its own odd entry, including the empty one.
    ASSERT_EQ(p.odd.size(), bad.size());
    for (const auto& [path, reason] : p.odd) EXPECT_EQ(reason, "This name can't be used on this computer.") << path;
}

TEST_F(PlannerTest, ServicePathThroughALinkHereIsNotFetched) {
    f.open();
    const auto outside = f.scratch() / "outside";
    std::filesystem::create_directories(outside);
    // The link inside the folder points to a folder outside it, under the fixture's scratch space.
    std::filesystem::create_directory_symlink(outside, f.root() / "link");
    f.write("plain", "a file where a folder would be");
    f.mirror("link/evil.txt", "id-1", "x");
    f.mirror("plain/inner.txt", "id-2", "y");
    f.mirror("real/fine.txt", "id-3", "z");
    auto p = plan();
    // The link is shown where the service has something under it; "plain" is
    // a new local file where the service has a folder, and the service's file
    // under it has a file in its way here: neither side can take the other's.
    std::vector<std::string> steps;
    steps.reserve(p.actions.size());
    for (const auto& a : p.actions) steps.push_back(a.path);
    EXPECT_EQ(steps, std::vector<std::string>{"real/fine.txt"});
    // Odd entries come in path order, as the three checks below expect.
    ASSERT_EQ(p.odd.size(), 3u);
    EXPECT_EQ(p.odd[0].first, "link");
    EXPECT_EQ(p.odd[1].first, "plain");
    EXPECT_EQ(p.odd[2].first, "plain/inner.txt");
    EXPECT_FALSE(p.again);
}

TEST_F(PlannerTest, FileThatChangedWhileHashedIsLeftForTheNextPass) {
    f.open();
    f.write("a.txt", "one");
    // The entry is taken from a scan before the file changes, as the planner would hold it.
    auto scan = scan_tree(f.root(), {});
    ASSERT_TRUE(scan);
    LocalEntry entry = scan->entry("a.txt");
    // New content of another size and a time seven after old_ns(), so the file no longer matches
    // the scanned entry.
    f.write("a.txt", "two!", test::old_ns() + 7);
    auto hashed = hash_local_file(f.root(), entry);
    ASSERT_TRUE(hashed);
    // hash_local_file succeeds but reports no hash for a file that changed since the scan, rather
    // than failing.
    EXPECT_FALSE(*hashed);
    // An entry whose file is missing also gives no hash, not an error.
    entry.abs_path = (f.root() / "missing.txt").string();
    hashed = hash_local_file(f.root(), entry);
    ASSERT_TRUE(hashed);
    EXPECT_FALSE(*hashed);
}

TEST_F(PlannerTest, StepsFollowPathOrder) {
    f.open();
    f.write("b.txt", "b");
    f.write("a/z.txt", "z");
    f.mirror("a.txt", "id-1", "remote a");
    auto p = plan();
    std::vector<std::string> paths;
    paths.reserve(p.actions.size());
    for (const auto& a : p.actions) paths.push_back(a.path);
    // "a.txt" comes before "a/z.txt" because '.' sorts before '/'; actions follow path order
    // whichever side each comes from.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "a/z.txt", "b.txt"}));
}

TEST_F(PlannerTest, DeletionSettlesWithTheNearestFolderStillThere) {
    Engine& engine = f.open();
    const std::int64_t now = f.hold_clock();
    f.write("x/y/z.txt", "z");
    f.age_folders();
    // deletion_settled judges a path by the nearest folder of it still there.
    EXPECT_TRUE(deletion_settled(engine, "x/y/z.txt"));
    test::set_mtime(f.root() / "x", now);
    EXPECT_TRUE(deletion_settled(engine, "x/y/z.txt"));  // x/y is quiet
    std::filesystem::remove_all(f.root() / "x/y");       // x/y went too: x decides, and x just changed
    EXPECT_FALSE(deletion_settled(engine, "x/y/z.txt"));
    // A folder dated far ahead is not being changed now; it must not hold removals back for ever.
    test::set_mtime(f.root() / "x", now + 3600ll * 1'000'000'000);
    EXPECT_TRUE(deletion_settled(engine, "x/y/z.txt"));
}

TEST_F(PlannerTest, PlanningAloneChangesNoFileAndNoBaseRow) {
    f.open();
    f.write("local.txt", kMine);
    f.write("both.txt", kMine);
    // The agreed time differs from the file's, so both.txt counts as changed here while the
    // service holds other content.
    f.agree("both.txt", "id-1", kAgreed, test::old_ns() - 9);
    f.mirror("both.txt", "id-1", kTheirs);
    f.write("gone-there.txt", kAgreed);
    f.agree("gone-there.txt", "id-2", kAgreed);
    f.agree("gone-here.txt", "id-3", kAgreed, test::old_ns());
    f.mirror("gone-here.txt", "id-3", kAgreed);
    f.mirror("theirs.txt", "id-4", kTheirs);
    f.age_folders();
    const auto before_tree = f.local_tree();
    const auto before_base = base_all(f.engine().db).value();
    auto p = plan();
    // At least five actions: the new local file, the file changed on both sides, each of the two
    // removals and the new service file.
    EXPECT_GE(p.actions.size(), 5u);
    EXPECT_EQ(f.local_tree(), before_tree);
    auto after_base = base_all(f.engine().db).value();
    EXPECT_EQ(after_base, before_base);
}

// Only a folder whose every file the plan takes away is held by leaving: one
// that keeps another file still holds files after the steps.
TEST(PlannerShape, AFolderIsHeldByLeavingOnlyWhenEveryFileInItLeaves) {
    EngineFixture fixture;
    fixture.open();
    for (const char* path : {"docs/gone.txt", "docs/kept.txt", "emptied/gone.txt", "top.txt"}) {
        std::filesystem::create_directories((fixture.root() / path).parent_path());
        fixture.write(path, kAgreed);
        fixture.agree(path, std::string("id-") + path, kAgreed);
    }
    // Removed in the service: the mirror lacks them.
    for (const char* path : {"docs/kept.txt", "top.txt"}) fixture.mirror(path, std::string("id-") + path, kAgreed);
    fixture.age_folders();

    TreeShape shape;
    auto made = plan_folder(fixture.engine(), &shape);
    ASSERT_TRUE(made) << error_text(made.error());
    std::vector<std::string> removed;
    for (const auto& action : made->actions)
        if (action.kind == ActionKind::RemoveHere) removed.push_back(action.path);
    ASSERT_EQ(removed, (std::vector<std::string>{"docs/gone.txt", "emptied/gone.txt"}));
    // "docs" keeps kept.txt, so only "emptied" loses every file.
    EXPECT_EQ(shape.held_by_leaving, std::set<std::string>{"emptied"});
}

}  // namespace
}  // namespace dravik
