/*
 * Pins down the removal guard in three ways: side_asks at the edges of its threshold,
 * apply_removal_guard on a table of local and service removal counts with or without a stored
 * answer, and plan_folder over an engine fixture where a held removal is later restored. In the
 * table test, each row's answer is written to the state database under "answer" before the guard
 * runs on an empty plan. Every action, held path and flag checked afterwards therefore comes from
 * the guard alone. The stored answer is read back to see whether the guard kept or deleted it.
 */
#include "engine/guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/engine/planner.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/temp_folder.hpp"

namespace dravik {
namespace {

struct Boundary {
    std::uint64_t removals;
    std::uint64_t base_count;
    bool asks;
};

TEST(SideAsks, AtItsBoundaries) {
    // Rows sit on each side of an edge. Under 10 removals nothing asks, even with 0 or 36 base
    // rows. From 10 to 50, a side asks only when four times its removals exceed the base count: 10
    // of 39 asks since 40 > 39, while 10 of 40 does not. From 51 it asks whatever the count.
    const std::vector<Boundary> table = {
        {0, 0, false},    {9, 0, false},     {9, 36, false},     {10, 39, true},   {10, 40, false},
        {39, 155, true},  {39, 156, false},  {40, 159, true},    {40, 160, false}, {50, 199, true},
        {50, 200, false}, {50, 1000, false}, {51, 100000, true}, {51, 51, true},
    };
    for (const auto& row : table) {
        EXPECT_EQ(side_asks(row.removals, row.base_count), row.asks)
            << row.removals << " removals among " << row.base_count << " base rows";
    }
}

// One guard case: here and there are counts of generated removals, and want lists how many actions
// of each kind, held paths and flags the plan must end with.
struct GuardRow {
    const char* name;
    std::size_t here;   // files removed here (local removals)
    std::size_t there;  // files removed in the service (service removals)
    std::uint64_t base_count;
    // Empty means no answer is stored; any text is written under "answer" before the guard runs.
    std::optional<std::string> answer;
    struct Expect {
        std::size_t remove_there = 0;
        std::size_t remove_here = 0;
        std::size_t fetch = 0;
        std::size_t forget = 0;
        std::size_t held = 0;
        std::size_t held_in = 0;
        bool answer_used = false;
        bool again = false;
        bool answer_kept = false;
    } want;
};

// Lets the parameterized test name a failing row by its name field.
std::ostream& operator<<(std::ostream& out, const GuardRow& row) { return out << row.name; }

class GuardTable : public ::testing::TestWithParam<GuardRow> {};

TEST_P(GuardTable, HoldsOrLetsThrough) {
    const GuardRow& row = GetParam();
    test::ScratchFolder scratch;
    auto db = open_state_db(scratch.path());
    ASSERT_TRUE(db);
    if (row.answer) {
        ASSERT_TRUE(meta_set(*db, "answer", *row.answer));
    }

    std::vector<std::string> here;
    here.reserve(row.here);
    // Numbering from 1000 keeps every index at four digits, so the first path of each list is
    // "here/1000" or "there/1000", which the order checks below rely on.
    for (std::size_t i = 0; i < row.here; ++i) here.push_back("here/" + std::to_string(1000 + i));
    std::vector<SyncAction> there;
    for (std::size_t i = 0; i < row.there; ++i) {
        // The snapshot path is "/root/" plus the action path, the relation checked for every
        // RemoveHere and Forget below; 5 and 42 fill the entry's size and mtime.
        LocalEntry local{"/root/there/" + std::to_string(1000 + i), 5, 42};
        there.push_back(make_action("there/" + std::to_string(1000 + i), ActionKind::RemoveHere, {}, &local, {}));
    }

    SyncPlan plan;
    ASSERT_TRUE(apply_removal_guard(*db, plan, here, there, row.base_count));

    // Tallies actions per kind by enum value; the size check after the four counts catches any
    // action of another kind.
    std::size_t counts[action_kind_count] = {};
    for (const auto& action : plan.actions) ++counts[static_cast<std::size_t>(action.kind)];
    EXPECT_EQ(counts[static_cast<std::size_t>(ActionKind::RemoveThere)], row.want.remove_there);
    EXPECT_EQ(counts[static_cast<std::size_t>(ActionKind::RemoveHere)], row.want.remove_here);
    EXPECT_EQ(counts[static_cast<std::size_t>(ActionKind::Fetch)], row.want.fetch);
    EXPECT_EQ(counts[static_cast<std::size_t>(ActionKind::Forget)], row.want.forget);
    EXPECT_EQ(plan.actions.size(), row.want.remove_there + row.want.remove_here + row.want.fetch + row.want.forget);
    EXPECT_EQ(plan.held.size(), row.want.held);
    EXPECT_EQ(plan.held_in.size(), row.want.held_in);
    EXPECT_EQ(plan.answer_used, row.want.answer_used);
    EXPECT_EQ(plan.again, row.want.again);
    auto stored = meta_get(*db, "answer");
    ASSERT_TRUE(stored);
    // In every row the answer is kept exactly when the guard used it; rows with an answer but
    // nothing held expect it deleted.
    EXPECT_EQ(stored->has_value(), row.want.answer_kept);

    // The local side's steps come first, each in its list's order; a restored
    // service removal keeps its path and snapshot and carries nothing else.
    if (!plan.actions.empty() && row.here > 0 && !row.want.held) {
        // Skipped when local removals are held, because then nothing from the here list reaches
        // the actions.
        EXPECT_EQ(plan.actions.front().path, "here/1000");
    }
    for (const auto& action : plan.actions) {
        // RemoveHere and restored Forget actions both come from the service list, so they carry
        // its snapshot; RemoveThere and Fetch come from bare local paths and carry none.
        if (action.kind == ActionKind::Forget || action.kind == ActionKind::RemoveHere) {
            ASSERT_TRUE(action.snapshot);
            EXPECT_EQ(action.snapshot->abs_path, "/root/" + action.path);
        } else {
            EXPECT_FALSE(action.snapshot);
        }
        EXPECT_TRUE(action.payload.empty());
        EXPECT_FALSE(action.sha);
    }
    if (row.want.held) {
        EXPECT_EQ(plan.held.front(), "here/1000");
    }
    if (row.want.held_in) {
        EXPECT_EQ(plan.held_in.front(), "there/1000");
    }
}

// Rows cover letting removals through, asking per side, each kind of answer ("restore", "remove",
// and any other text, which also removes), and a stored answer that no longer applies being
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, GuardTable,
    ::testing::Values(
        GuardRow{"few removals go through", 9, 9, 39, {}, {.remove_there = 9, .remove_here = 9}},
        GuardRow{"10 of 40 go through", 10, 10, 40, {}, {.remove_there = 10, .remove_here = 10}},
        GuardRow{"50 of 1000 go through", 50, 50, 1000, {}, {.remove_there = 50, .remove_here = 50}},
        GuardRow{"10 of 39 here ask", 10, 0, 39, {}, {.held = 10}},
        GuardRow{"10 of 39 there ask", 0, 10, 39, {}, {.held_in = 10}},
        GuardRow{"51 of 100000 ask", 51, 51, 100000, {}, {.held = 51, .held_in = 51}},
        GuardRow{"each side judged alone", 51, 3, 100000, {}, {.remove_here = 3, .held = 51}},
        GuardRow{"remove here", 10, 0, 39, "remove", {.remove_there = 10, .answer_used = true, .answer_kept = true}},
        GuardRow{
            "remove there", 0, 51, 100000, "remove", {.remove_here = 51, .answer_used = true, .answer_kept = true}},
        GuardRow{"any other answer removes",
                 10,
                 0,
                 39,
                 "yes",
                 {.remove_there = 10, .answer_used = true, .answer_kept = true}},
        GuardRow{"restore here, the other side goes on",
                 10,
                 2,
                 39,
                 "restore",
                 {.remove_here = 2, .fetch = 10, .answer_used = true, .answer_kept = true}},
        GuardRow{"restore there",
                 0,
                 10,
                 39,
                 "restore",
                 {.forget = 10, .answer_used = true, .again = true, .answer_kept = true}},
        GuardRow{"restore both",
                 51,
                 51,
                 100000,
                 "restore",
                 {.fetch = 51, .forget = 51, .answer_used = true, .again = true, .answer_kept = true}},
        GuardRow{"stale answer deleted", 9, 9, 39, "remove", {.remove_there = 9, .remove_here = 9}},
        GuardRow{"stale answer deleted without removals", 0, 0, 0, "restore", {}}));

// ---- Through planning ------------------------------------------------------------------

TEST(GuardInPlanning, MassRemovalHereIsHeldThenRestored) {
    test::EngineFixture f;
    Engine& engine = f.open();
    // Each of the 39 files is written locally, agreed and mirrored, so removing 10 of them matches
    // the table row where 10 of 39 asks, and the plan holds them.
    for (int i = 0; i < 39; ++i) {
        const std::string path = "f" + std::to_string(i) + ".txt";
        const std::string content = "content " + std::to_string(i);
        f.write(path, content);
        f.agree(path, "id-" + std::to_string(i), content);
        f.mirror(path, "id-" + std::to_string(i), content);
    }
    for (int i = 0; i < 10; ++i) std::filesystem::remove(f.root() / ("f" + std::to_string(i) + ".txt"));
    f.age_folders();

    auto plan = plan_folder(engine);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->held.size(), 10u);
    EXPECT_TRUE(plan->actions.empty());
    // The 29 untouched files count as the same on both sides and produce no action.
    EXPECT_EQ(plan->same, 29u);

    // Answering "restore" turns each held local removal into a fetch on the next plan, and the
    // hold is cleared.
    ASSERT_TRUE(meta_set(engine.db, "answer", "restore"));
    plan = plan_folder(engine);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->actions.size(), 10u);
    for (const auto& action : plan->actions) EXPECT_EQ(action.kind, ActionKind::Fetch);
    EXPECT_TRUE(plan->answer_used);
    EXPECT_TRUE(plan->held.empty());
}

TEST(GuardInPlanning, FirstLookClearsAStaleAnswer) {
    test::EngineFixture f;
    Engine& engine = f.open();
    // An answer stored while nothing is held is not used by the first plan and is deleted, rather
    // than left to decide a later hold.
    ASSERT_TRUE(meta_set(engine.db, "answer", "remove"));
    auto plan = plan_folder(engine);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->answer_used);
    EXPECT_FALSE(meta_get(engine.db, "answer").value().has_value());
}

}  // namespace
}  // namespace dravik
