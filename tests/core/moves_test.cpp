/*
 * Checks how the sync planner detects moves. Most cases are table rows: each row builds a fixture
 * for one folder kind, opens the engine, arranges the local files, the agreed record and the
 * service mirror, then plans once. The planned steps are rendered as strings and compared, and the
 * row can also check one step's snapshot path and hash and the count of agreed paths. Standalone
 * tests cover case-only renames, choosing among same-content sources, files still being written,
 * service-only places and the size limit, and the move helpers.
 */
#include "engine/moves.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dravik/engine/planner.hpp"
#include "dravik_test/engine_fixture.hpp"

namespace dravik {
namespace {

using test::EngineFixture;
using test::sha256_hex;

// "Kind path [-> payload]" for every step, in plan order.
std::vector<std::string> steps(const SyncPlan& plan) {
    // Only move kinds carry a target in `payload`, so only they get the arrow. For example,
    // MoveHere with path a/x.txt and payload b/x.txt renders as "MoveHere a/x.txt -> b/x.txt".
    std::vector<std::string> out;
    for (const auto& a : plan.actions) {
        std::string line = std::string(action_kind_name(a.kind)) + " " + a.path;
        if (a.kind == ActionKind::MoveHere || a.kind == ActionKind::MoveThere) line += " -> " + a.payload;
        out.push_back(line);
    }
    return out;
}

using Steps = std::vector<std::string>;

// A file agreed on both sides at `path` with service id `id`.
void known(EngineFixture& f, const std::string& path, const std::string& id, const std::string& content,
           std::int64_t mtime = test::old_ns()) {
    // Writes the local copy, records the agreed state and mirrors the service copy, all with the
    // same id and content, so only what the arrange function changes afterwards differs between
    // sides.
    f.write(path, content, mtime);
    f.agree(path, id, content);
    f.mirror(path, id, content);
}

SyncPlan plan(Engine& engine) {
    // A failed plan is a non-fatal expectation carrying the error text, and an empty plan is
    // returned, so the caller's comparisons report the failure instead of touching an empty
    // result.
    auto made = plan_folder(engine);
    EXPECT_TRUE(made) << (made ? "" : error_text(made.error()));
    return made ? std::move(*made) : SyncPlan{};
}

// Where the pair points and what it leaves out.
enum class Folder { BothWays, Backup, ColdInService };

EngineFixture fixture_for(Folder folder) {
    // A backup pair targets the "Backups" folder. ColdInService passes {"cold"}, which the enum
    // comment calls the place the pair leaves in the service.
    if (folder == Folder::Backup) return EngineFixture("", Pair{"0123456789ab", {}, "Backups", true});
    if (folder == Folder::ColdInService) return EngineFixture("", std::nullopt, {}, {"cold"});
    return EngineFixture();
}

// What a row checks of the step it names, beside the list of steps.
enum class Sha { Unchecked, None, Content };

// One table case. Optional checks stay off unless set; rows written with `{}` as `step` check only
// the list of steps.
struct MoveRow {
    const char* name;
    Folder folder;
    // Runs after the engine is opened, so the arrangement is what the first plan sees.
    void (*arrange)(EngineFixture&);  // the two sides as the row has them, before the plan
    Steps want;
    std::optional<std::size_t> step;                   // the step whose local file and hash are checked
    const char* snapshot = nullptr;                    // that step's local file; none: not checked
    Sha sha = Sha::Unchecked;                          // Content: the hash of "content"
    std::optional<std::uint64_t> same = std::nullopt;  // paths found agreed; none: not checked
};

// Lets gtest print a failing row by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const MoveRow& row) { return out << row.name; }

// ---- Moves in the service ----------------------------------------------------------------

void renamed_there(EngineFixture& f) {
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "content");  // the same id, now elsewhere
    // The folders are aged after the rename; compare the backup row, which uses a variant without
    // this call.
    f.age_folders();
}
void renamed_and_edited_there(EngineFixture& f) {
    known(f, "a/x.txt", "id-1", "content");
    // The content differs from the agreed one, so a Fetch of the new path follows the move.
    f.mirror("b/x.txt", "id-1", "new content");
}
void renamed_there_edited_here(EngineFixture& f) {
    known(f, "a/x.txt", "id-1", "content");
    // The newer time and different bytes mark a local edit, so the file is sent and the service
    // copy fetched instead of moved.
    f.write("a/x.txt", "edited here", test::old_ns() + 1000);
    f.mirror("b/x.txt", "id-1", "content");
}
void renamed_there_while_the_folders_are_fresh(EngineFixture& f) {
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "content");
}
void renamed_there_onto_a_taken_place(EngineFixture& f) {
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "content");
    // A different local file already sits at the target, so the planner keeps both rather than
    // moving over it.
    f.write("b/x.txt", "something else here");
    f.age_folders();
}
void renamed_there_into_a_cold_folder(EngineFixture& f) {
    known(f, "a/x.txt", "id-1", "content");
    // "cold" is service-only in the ColdInService fixture, so the local copy is only removed.
    f.mirror("cold/x.txt", "id-1", "content");
}

// Two files moved in the service, one of them into a folder that is a file here.
void moved_there_into_a_file_here(EngineFixture& f, const char* first, const char* second) {
    known(f, "a/1.txt", "id-1", "one");
    known(f, "a/2.txt", "id-2", "two");
    f.mirror(first, "id-1", "one");
    f.mirror(second, "id-2", "two");
    // "free" exists as a folder, while "taken" below is a plain file, so no path under it can be
    // created here.
    std::filesystem::create_directories(f.root() / "free");
    f.write("taken", "a file here");
    f.age_folders();
}
void moved_there_into_a_file_then_free(EngineFixture& f) {
    // The two order variants show that a blocked move does not block the one after or before it.
    moved_there_into_a_file_here(f, "taken/1.txt", "free/2.txt");
}
void moved_there_free_then_into_a_file(EngineFixture& f) {
    moved_there_into_a_file_here(f, "free/1.txt", "taken/2.txt");
}

// ---- Moves here ---------------------------------------------------------------------------

void renamed_here(EngineFixture& f) {
    known(f, "old/name.txt", "id-1", "content");
    // Keeping the old time makes the new file look like a rename rather than a fresh write.
    const auto mtime = f.stat("old/name.txt").mtime;
    std::filesystem::remove_all(f.root() / "old");
    f.write("new/name.txt", "content", mtime);
    f.age_folders();
}
void renamed_here_with_a_new_time(EngineFixture& f) {
    known(f, "old.txt", "id-1", "content");
    std::filesystem::remove(f.root() / "old.txt");
    // The time differs from the agreed one, so the plan adopts the local state after the move, per
    // the row's name.
    f.write("new.txt", "content", test::old_ns() + 77);
    f.age_folders();
}

// Both paths of a rename onto a taken place are decided on their own: the vanished service copy, the two new
// versions. A file edited here, a place the pair leaves in the service, a backup pair: no move.
// clang-format off
const std::vector<MoveRow> kMoves = {
    {"rename in the service becomes MoveHere", Folder::BothWays, renamed_there, {"MoveHere a/x.txt -> b/x.txt"}, 0, "a/x.txt", Sha::None, 1},
    {"rename and edit in the service moves then fetches", Folder::BothWays, renamed_and_edited_there, {"MoveHere a/x.txt -> b/x.txt", "Fetch b/x.txt"}, 1, "b/x.txt"},
    {"rename of a file edited here is no move", Folder::BothWays, renamed_there_edited_here, {"Send a/x.txt", "Fetch b/x.txt"}, {}},
    {"rename onto a taken place is no move", Folder::BothWays, renamed_there_onto_a_taken_place, {"KeepBoth b/x.txt", "RemoveHere a/x.txt"}, {}},
    {"rename into a service-only place is no move", Folder::ColdInService, renamed_there_into_a_cold_folder, {"RemoveHere a/x.txt"}, {}},
    {"rename into a file here is no move, the next one is", Folder::BothWays, moved_there_into_a_file_then_free, {"MoveHere a/2.txt -> free/2.txt", "RemoveHere a/1.txt"}, {}},
    {"rename into a file here is no move, the one before is", Folder::BothWays, moved_there_free_then_into_a_file, {"MoveHere a/1.txt -> free/1.txt", "RemoveHere a/2.txt"}, {}},
    {"backup pair does not follow a rename in the service", Folder::Backup, renamed_there_while_the_folders_are_fresh, {"Send a/x.txt"}, {}},
    {"local rename becomes MoveThere", Folder::BothWays, renamed_here, {"MoveThere old/name.txt -> new/name.txt"}, 0, "new/name.txt", Sha::Content, 1},
    {"local rename becomes MoveThere in a backup pair", Folder::Backup, renamed_here, {"MoveThere old/name.txt -> new/name.txt"}, 0, "new/name.txt", Sha::Content, 1},
    {"local rename with a new time is adopted without reading again", Folder::BothWays, renamed_here_with_a_new_time, {"MoveThere old.txt -> new.txt", "AdoptLocal new.txt"}, {}},
};
// clang-format on

class MoveTable : public ::testing::TestWithParam<MoveRow> {};

TEST_P(MoveTable, PlansTheSteps) {
    const MoveRow& row = GetParam();
    EngineFixture f = fixture_for(row.folder);
    Engine& engine = f.open();
    row.arrange(f);
    auto p = plan(engine);
    EXPECT_EQ(steps(p), row.want);
    if (row.step) {
        // Guards the index before it is used to read the action.
        ASSERT_LT(*row.step, p.actions.size());
        const SyncAction& action = p.actions[*row.step];
        if (row.snapshot) {
            // The snapshot must be present before its path can be compared.
            ASSERT_TRUE(action.snapshot);
            EXPECT_EQ(action.snapshot->abs_path, (f.root() / row.snapshot).string());
        }
        if (row.sha == Sha::None) {
            EXPECT_FALSE(action.sha);
        }
        if (row.sha == Sha::Content) {
            // Every row using Sha::Content arranges the bytes "content".
            EXPECT_EQ(action.sha, sha256_hex("content"));
        }
    }
    if (row.same) {
        EXPECT_EQ(p.same, *row.same);
    }
}

// One test per row. Failures show the row name through operator<< above.
INSTANTIATE_TEST_SUITE_P(Rows, MoveTable, ::testing::ValuesIn(kMoves));

TEST(MovesTest, CaseOnlyRenameOnACaseInsensitiveFolder) {
    // The same arrangement is run with folding on and off, so only the engine setting differs.
    for (const bool folds : {true, false}) {
        SCOPED_TRACE(folds ? "case-insensitive" : "case-sensitive");
        EngineFixture f;
        Engine& engine = f.open();
        // Set after opening and before planning, so it applies to this plan.
        engine.case_insensitive = folds;
        known(f, "Report.txt", "id-1", "content");
        f.mirror("report.txt", "id-1", "content");
        // A folder that ignores case answers to both names; on this file system we show that by a second entry.
        f.write("report.txt", "content", f.stat("Report.txt").mtime);
        f.age_folders();
        auto p = plan(engine);
        if (folds) {
            ASSERT_FALSE(p.actions.empty());
            // Only the first step is checked. Other steps may follow.
            EXPECT_EQ(steps(p)[0], "MoveHere Report.txt -> report.txt");
        } else {
            // Without folding, the two names are separate files and no MoveHere may appear at all.
            for (const auto& a : p.actions) EXPECT_NE(a.kind, ActionKind::MoveHere);
        }
    }
}

// Both sources hold the same bytes. The new name b.txt matches two/b.txt, so that one moves, and
// one/a.txt is removed as the last step.
TEST(MovesTest, TheSourceWithTheSameNameIsChosen) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "one/a.txt", "id-1", "same bytes");
    known(f, "two/b.txt", "id-2", "same bytes");
    std::filesystem::remove_all(f.root() / "one");
    std::filesystem::remove_all(f.root() / "two");
    f.write("three/b.txt", "same bytes");
    f.age_folders();
    auto p = plan(engine);
    ASSERT_FALSE(p.actions.empty());
    EXPECT_EQ(steps(p)[0], "MoveThere two/b.txt -> three/b.txt");
    EXPECT_EQ(steps(p).back(), "RemoveThere one/a.txt");
}

// No source shares the name c.txt, so either may move. The test checks only that the moved and
// removed paths differ.
TEST(MovesTest, WithoutANameMatchOneSourceMovesAndTheOtherIsRemoved) {
    EngineFixture f;
    Engine& engine = f.open();
    // One time for all three, as a rename keeps it (old_ns() moves on with the clock).
    const std::int64_t when = test::old_ns();
    known(f, "a.txt", "id-1", "same bytes", when);
    known(f, "b.txt", "id-2", "same bytes", when);
    std::filesystem::remove(f.root() / "a.txt");
    std::filesystem::remove(f.root() / "b.txt");
    f.write("c.txt", "same bytes", when);
    f.age_folders();
    auto p = plan(engine);
    // Exactly one move and one removal, with nothing else planned.
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0].kind, ActionKind::MoveThere);
    EXPECT_EQ(p.actions[0].payload, "c.txt");
    EXPECT_EQ(p.actions[1].kind, ActionKind::RemoveThere);
    EXPECT_NE(p.actions[0].path, p.actions[1].path);
}

// The old file is gone and the new one is written with the held current time after the folders are
// aged, so it still counts as being written.
TEST(MovesTest, AFileStillBeingWrittenIsNoMoveTarget) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "old.txt", "id-1", "content");
    std::filesystem::remove(f.root() / "old.txt");
    f.age_folders();
    f.write("new.txt", "content", f.hold_clock());
    auto p = plan(engine);
    for (const auto& a : p.actions) EXPECT_NE(a.kind, ActionKind::MoveThere);
    // The plan asks to be made again once the file settles.
    EXPECT_TRUE(p.again);
}

// max_mb is 1, and 1048577 bytes is 1048576 plus one, one byte over a mebibyte, so big2.bin cannot
// be a move target. cold/small.txt lands in the service-only place.
TEST(MovesTest, NoMoveIntoAServiceOnlyPlaceOrOverTheSizeLimit) {
    Rules rules;
    rules.max_mb = 1;
    EngineFixture f("", std::nullopt, rules, {"cold"});
    Engine& engine = f.open();
    const std::string big(1048577, 'b');
    known(f, "small.txt", "id-1", "small");
    known(f, "big.bin", "id-2", big);
    std::filesystem::remove(f.root() / "small.txt");
    std::filesystem::remove(f.root() / "big.bin");
    f.write("cold/small.txt", "small");
    f.write("big2.bin", big);
    f.age_folders();
    auto p = plan(engine);
    for (const auto& a : p.actions) EXPECT_NE(a.kind, ActionKind::MoveThere) << a.path;
}

TEST(MoveHelpers, PickAndTake) {
    std::vector<std::string> list = {"a/x.txt", "b/y.txt", "c/y.txt"};
    // Both "new/y.txt" and "y.txt" match by file name. The first match, index 1, wins over c/y.txt
    // at index 2.
    EXPECT_EQ(pick_move_source(list, "new/y.txt"), 1u);
    EXPECT_EQ(pick_move_source(list, "y.txt"), 1u);
    EXPECT_EQ(pick_move_source(list, "z.txt"), std::nullopt);
    // Taking removes the candidate from the list and returns it.
    EXPECT_EQ(take_candidate(list, 1), "b/y.txt");
    EXPECT_EQ(list, (std::vector<std::string>{"a/x.txt", "c/y.txt"}));

    const RemoteRow moved{"id-1", "new.txt", 0, 0, std::nullopt};
    const RemoteRow stayed{"id-2", "same.txt", 0, 0, std::nullopt};
    const IdIndex ids = {{moved.id, &moved}, {stayed.id, &stayed}};
    // The id is found at a different service path, so the old and new paths are returned.
    EXPECT_EQ(cloud_move_pair(ids, BaseRow{"old.txt", "id-1", "", 0, 0}),
              std::make_pair(std::string("old.txt"), std::string("new.txt")));
    // Same path under the same id is no move, and an unknown id gives nothing either.
    EXPECT_EQ(cloud_move_pair(ids, BaseRow{"same.txt", "id-2", "", 0, 0}), std::nullopt);
    EXPECT_EQ(cloud_move_pair(ids, BaseRow{"x.txt", "id-3", "", 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace dravik
