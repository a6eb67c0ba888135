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
    std::vector<std::string> out;
    for (const auto& a : plan.actions) {
        std::string line = std::string(action_kind_name(a.kind)) + " " + a.path;
        if (a.kind == ActionKind::MoveHere || a.kind == ActionKind::MoveThere) line += " -> " + a.payload;
        out.push_back(line);
    }
    return out;
}

using Steps = std::vector<std::string>;

class MovesTest : public ::testing::Test {
protected:
    SyncPlan plan(Engine& engine) {
        auto made = plan_folder(engine);
        EXPECT_TRUE(made) << (made ? "" : error_text(made.error()));
        return made ? std::move(*made) : SyncPlan{};
    }
    // A file agreed on both sides at `path` with service id `id`.
    void known(EngineFixture& f, const std::string& path, const std::string& id, const std::string& content,
               std::int64_t mtime = test::old_ns()) {
        f.write(path, content, mtime);
        f.agree(path, id, content);
        f.mirror(path, id, content);
    }
};

// ---- Moves in the service ----------------------------------------------------------------

TEST_F(MovesTest, RenameInTheServiceBecomesMoveHere) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "content");  // the same id, now elsewhere
    f.age_folders();
    auto p = plan(engine);
    EXPECT_EQ(steps(p), Steps{"MoveHere a/x.txt -> b/x.txt"});
    ASSERT_TRUE(p.actions[0].snapshot);
    EXPECT_EQ(p.actions[0].snapshot->abs_path, (f.root() / "a/x.txt").string());
    EXPECT_FALSE(p.actions[0].sha);
    EXPECT_EQ(p.same, 1u);  // the file at its new place is agreed
}

TEST_F(MovesTest, RenameAndEditInTheServiceMovesThenFetches) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "new content");
    auto p = plan(engine);
    EXPECT_EQ(steps(p), (Steps{"MoveHere a/x.txt -> b/x.txt", "Fetch b/x.txt"}));
    ASSERT_TRUE(p.actions[1].snapshot);
    EXPECT_EQ(p.actions[1].snapshot->abs_path, (f.root() / "b/x.txt").string());
}

TEST_F(MovesTest, RenameOfAFileEditedHereIsNoMove) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "a/x.txt", "id-1", "content");
    f.write("a/x.txt", "edited here", test::old_ns() + 1000);
    f.mirror("b/x.txt", "id-1", "content");
    auto p = plan(engine);
    EXPECT_EQ(steps(p), (Steps{"Send a/x.txt", "Fetch b/x.txt"}));
}

TEST_F(MovesTest, RenameOntoATakenPlaceIsNoMove) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "content");
    f.write("b/x.txt", "something else here");
    f.age_folders();
    auto p = plan(engine);
    // Both paths are decided on their own: the vanished service copy, the two new versions.
    EXPECT_EQ(steps(p), (Steps{"KeepBoth b/x.txt", "RemoveHere a/x.txt"}));
}

TEST_F(MovesTest, RenameIntoAServiceOnlyPlaceIsNoMove) {
    EngineFixture f("", std::nullopt, {}, {"cold"});
    Engine& engine = f.open();
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("cold/x.txt", "id-1", "content");
    auto p = plan(engine);
    EXPECT_EQ(steps(p), Steps{"RemoveHere a/x.txt"});
}

TEST_F(MovesTest, CaseOnlyRenameOnACaseInsensitiveFolder) {
    for (const bool folds : {true, false}) {
        SCOPED_TRACE(folds ? "case-insensitive" : "case-sensitive");
        EngineFixture f;
        Engine& engine = f.open();
        engine.case_insensitive = folds;
        known(f, "Report.txt", "id-1", "content");
        f.mirror("report.txt", "id-1", "content");
        // A folder that ignores case answers to both names; on this file system we show that by a second entry.
        f.write("report.txt", "content", f.stat("Report.txt").mtime);
        f.age_folders();
        auto p = plan(engine);
        if (folds) {
            ASSERT_FALSE(p.actions.empty());
            EXPECT_EQ(steps(p)[0], "MoveHere Report.txt -> report.txt");
        } else {
            for (const auto& a : p.actions) EXPECT_NE(a.kind, ActionKind::MoveHere);
        }
    }
}

TEST_F(MovesTest, BackupPairDoesNotFollowARenameInTheService) {
    EngineFixture f("", Pair{"0123456789ab", {}, "Backups", true});
    Engine& engine = f.open();
    known(f, "a/x.txt", "id-1", "content");
    f.mirror("b/x.txt", "id-1", "content");
    auto p = plan(engine);
    EXPECT_EQ(steps(p), Steps{"Send a/x.txt"});
}

// ---- Moves here ---------------------------------------------------------------------------

TEST_F(MovesTest, LocalRenameBecomesMoveThere) {
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "backup pair" : "both ways");
        EngineFixture f("", backup ? std::optional(Pair{"0123456789ab", {}, "Backups", true}) : std::nullopt);
        Engine& engine = f.open();
        known(f, "old/name.txt", "id-1", "content");
        const auto mtime = f.stat("old/name.txt").mtime;
        std::filesystem::remove_all(f.root() / "old");
        f.write("new/name.txt", "content", mtime);
        f.age_folders();
        auto p = plan(engine);
        EXPECT_EQ(steps(p), Steps{"MoveThere old/name.txt -> new/name.txt"});
        ASSERT_TRUE(p.actions[0].snapshot);
        EXPECT_EQ(p.actions[0].snapshot->abs_path, (f.root() / "new/name.txt").string());
        EXPECT_EQ(p.actions[0].sha, sha256_hex("content"));
        EXPECT_EQ(p.same, 1u);
    }
}

TEST_F(MovesTest, LocalRenameWithANewTimeIsAdoptedWithoutReadingAgain) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "old.txt", "id-1", "content");
    std::filesystem::remove(f.root() / "old.txt");
    f.write("new.txt", "content", test::old_ns() + 77);
    f.age_folders();
    auto p = plan(engine);
    EXPECT_EQ(steps(p), (Steps{"MoveThere old.txt -> new.txt", "AdoptLocal new.txt"}));
}

TEST_F(MovesTest, TheSourceWithTheSameNameIsChosen) {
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

TEST_F(MovesTest, WithoutANameMatchOneSourceMovesAndTheOtherIsRemoved) {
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
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0].kind, ActionKind::MoveThere);
    EXPECT_EQ(p.actions[0].payload, "c.txt");
    EXPECT_EQ(p.actions[1].kind, ActionKind::RemoveThere);
    EXPECT_NE(p.actions[0].path, p.actions[1].path);
}

TEST_F(MovesTest, AFileStillBeingWrittenIsNoMoveTarget) {
    EngineFixture f;
    Engine& engine = f.open();
    known(f, "old.txt", "id-1", "content");
    std::filesystem::remove(f.root() / "old.txt");
    f.age_folders();
    f.write("new.txt", "content", f.hold_clock());
    auto p = plan(engine);
    for (const auto& a : p.actions) EXPECT_NE(a.kind, ActionKind::MoveThere);
    EXPECT_TRUE(p.again);
}

TEST_F(MovesTest, NoMoveIntoAServiceOnlyPlaceOrOverTheSizeLimit) {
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
    EXPECT_EQ(pick_move_source(list, "new/y.txt"), 1u);
    EXPECT_EQ(pick_move_source(list, "y.txt"), 1u);
    EXPECT_EQ(pick_move_source(list, "z.txt"), std::nullopt);
    EXPECT_EQ(take_candidate(list, 1), "b/y.txt");
    EXPECT_EQ(list, (std::vector<std::string>{"a/x.txt", "c/y.txt"}));

    const RemoteRow moved{"id-1", "new.txt", 0, 0, std::nullopt};
    const RemoteRow stayed{"id-2", "same.txt", 0, 0, std::nullopt};
    const IdIndex ids = {{moved.id, &moved}, {stayed.id, &stayed}};
    EXPECT_EQ(cloud_move_pair(ids, BaseRow{"old.txt", "id-1", "", 0, 0}),
              std::make_pair(std::string("old.txt"), std::string("new.txt")));
    EXPECT_EQ(cloud_move_pair(ids, BaseRow{"same.txt", "id-2", "", 0, 0}), std::nullopt);
    EXPECT_EQ(cloud_move_pair(ids, BaseRow{"x.txt", "id-3", "", 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace dravik
