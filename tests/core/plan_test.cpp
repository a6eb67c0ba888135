/*
 * Tests the plan types the sync engine uses between planning and acting. It checks the fixed
 * numbering and names of ActionKind and how make_action fills an action's path, payload, snapshot
 * and hash. It also checks how labelled problem lists are merged, how a SyncReport is started from
 * a SyncPlan and summed with add_counts, which counter each kind raises, and the progress line
 * printed for each kind. Last, it checks how ShaText keeps and compares hash text; entry builds
 * the LocalEntry snapshots passed to make_action.
 */
#include "dravik/engine/plan.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dravik {
namespace {

// A 64-digit lower-case hex text used as a well-formed hash; the tests rely only on its shape.
const std::string kHash64 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Only path, size and mtime are set and the rest keeps LocalEntry's defaults, so equal arguments
// give equal entries.
LocalEntry entry(std::string_view abs, std::uint64_t size, std::int64_t mtime) {
    LocalEntry e;
    e.abs_path = abs;
    e.size = size;
    e.mtime = mtime;
    return e;
}

// The numeric values are checked as well as the names. The table must list exactly
// action_kind_count kinds, so a new kind fails here until its row is added; only Send and the two
// moves carry a payload.
TEST(ActionKind, ValuesAndNamesAreFixed) {
    struct Case {
        ActionKind kind;
        int value;
        const char* name;
        bool payload;
    };
    const Case cases[] = {
        {ActionKind::AdoptRemote, 0, "AdoptRemote", false},
        {ActionKind::AdoptLocal, 1, "AdoptLocal", false},
        {ActionKind::Fetch, 2, "Fetch", false},
        {ActionKind::Send, 3, "Send", true},
        {ActionKind::KeepBoth, 4, "KeepBoth", false},
        {ActionKind::RemoveThere, 5, "RemoveThere", false},
        {ActionKind::RemoveHere, 6, "RemoveHere", false},
        {ActionKind::MoveHere, 7, "MoveHere", true},
        {ActionKind::MoveThere, 8, "MoveThere", true},
        {ActionKind::Forget, 9, "Forget", false},
        {ActionKind::KeepOnlineOnly, 10, "KeepOnlineOnly", false},
    };
    ASSERT_EQ(std::size(cases), action_kind_count);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.kind), c.value) << c.name;
        EXPECT_EQ(action_kind_name(c.kind), c.name);
        EXPECT_EQ(kind_has_payload(c.kind), c.payload) << c.name;
    }
}

// For Send the payload is the base hash given as the third argument, empty for a file new on both
// sides, and the fifth argument becomes sha.
TEST(MakeAction, SendPayloadIsTheBaseHashOrEmpty) {
    const auto local = entry("/home/p/dravik/a.txt", 5, 1'700'000'000'123'456'789);

    const auto fresh = make_action("a.txt", ActionKind::Send, "", &local, kHash64);
    EXPECT_EQ(fresh.kind, ActionKind::Send);
    EXPECT_TRUE(fresh.payload.empty()) << "a file new on both sides expects no base";

    const auto over = make_action("a.txt", ActionKind::Send, kHash64, &local, std::string(64, 'a'));
    EXPECT_EQ(over.payload, kHash64);
    EXPECT_EQ(over.payload.size(), 64u);
    EXPECT_EQ(over.sha, std::string(64, 'a'));
}

// path keeps the old place and payload carries the new one.
TEST(MakeAction, MovesCarryTheNewPathAndKeepTheOldOne) {
    const auto local = entry("/r/new/b.txt", 9, 42);
    for (auto kind : {ActionKind::MoveHere, ActionKind::MoveThere}) {
        const auto a = make_action("old/b.txt", kind, "new/b.txt", &local, std::nullopt);
        EXPECT_EQ(a.path, "old/b.txt") << action_kind_name(kind);
        EXPECT_EQ(a.payload, "new/b.txt") << action_kind_name(kind);
    }
}

// Kinds without a payload drop the third argument even when one is given.
TEST(MakeAction, KindsWithoutPayloadDropAStrayOne) {
    for (auto kind :
         {ActionKind::AdoptRemote, ActionKind::AdoptLocal, ActionKind::Fetch, ActionKind::KeepBoth,
          ActionKind::RemoveThere, ActionKind::RemoveHere, ActionKind::Forget, ActionKind::KeepOnlineOnly}) {
        const auto a = make_action("x", kind, "should not stay", nullptr, std::nullopt);
        EXPECT_TRUE(a.payload.empty()) << action_kind_name(kind);
        EXPECT_EQ(a.kind, kind);
    }
}

// The entry is copied into snapshot, the path is kept as given with no NFC step, and the hash is
// taken without checking it is hex.
TEST(MakeAction, CopiesTheLocalFileAndTakesTheHashUnchanged) {
    auto local = entry("/r/caf\x65\xcc\x81.txt", 123, -5);  // decomposed name bytes kept as listed
    const auto a = make_action("caf\xc3\xa9.txt", ActionKind::KeepBoth, "", &local, std::string("ABC not hex"));
    local.size = 999;  // the action owns its copy; later changes to the scan do not reach it
    local.abs_path = "/elsewhere";
    EXPECT_EQ(a.snapshot, entry("/r/caf\x65\xcc\x81.txt", 123, -5));
    EXPECT_EQ(a.path, "caf\xc3\xa9.txt");
    EXPECT_EQ(a.sha, "ABC not hex");

    // A null entry and nullopt hash leave both optional fields empty.
    const auto none = make_action("gone.txt", ActionKind::RemoveThere, "", nullptr, std::nullopt);
    EXPECT_FALSE(none.snapshot.has_value());
    EXPECT_FALSE(none.sha.has_value());

    const auto empty_hash = make_action("e", ActionKind::AdoptLocal, "", nullptr, std::string());
    ASSERT_TRUE(empty_hash.sha.has_value()) << "an empty hash is a value, not an absent one";
    EXPECT_TRUE(empty_hash.sha->empty());
}

// Each path gets the label and a slash in front and an empty path becomes the label itself.
// Reasons are kept, and items go after the existing ones in order.
TEST(AppendLabelledItems, PutsThePathsUnderTheLabel) {
    PathReasons target = {{"top.txt", "already here"}};
    const PathReasons items = {
        {"2024/a.jpg", "This name can't be used in dravik."},
        {"", "dravik answered 500: oops"},
        {"b", ""},
    };
    append_labelled_items(target, items, "Photos");
    const PathReasons want = {
        {"top.txt", "already here"},
        {"Photos/2024/a.jpg", "This name can't be used in dravik."},
        {"Photos", "dravik answered 500: oops"},
        {"Photos/b", ""},
    };
    EXPECT_EQ(target, want);
}

// A label holding slashes is used as is, and an empty list adds nothing.
TEST(AppendLabelledItems, NestedLabelAndNoItems) {
    PathReasons target;
    append_labelled_items(target, {}, "Photos");
    EXPECT_TRUE(target.empty());
    append_labelled_items(target, {{"x/y", "r"}}, "Work/2025");
    EXPECT_EQ(target, (PathReasons{{"Work/2025/x/y", "r"}}));
}

// With the same vector as target and items, each original item must be appended once, labelled,
// and none of the newly added ones again.
TEST(AppendLabelledItems, AppendingAListToItselfIsSafe) {
    PathReasons list = {{"a", "1"}, {"", "2"}};
    append_labelled_items(list, list, "L");
    const PathReasons want = {{"a", "1"}, {"", "2"}, {"L/a", "1"}, {"L", "2"}};
    EXPECT_EQ(list, want);
}

// A fresh report has all thirteen counters at zero, both lists empty and both flags false.
TEST(SyncReport, StartsEmptyAndPlacedAndFreedStayZero) {
    const SyncReport fresh;
    EXPECT_TRUE(fresh.odd.empty());
    EXPECT_TRUE(fresh.problems.empty());
    for (auto v : {fresh.sent, fresh.fetched, fresh.moved, fresh.kept_both, fresh.removed_here, fresh.removed_there,
                   fresh.cleared, fresh.same, fresh.held, fresh.held_in, fresh.big, fresh.placed, fresh.freed})
        EXPECT_EQ(v, 0u);
    EXPECT_FALSE(fresh.again);
    EXPECT_FALSE(fresh.full);
}

// start_report copies odd, same, big and again from the plan and turns held and held_in into their
// sizes. The actions and answer_used are not carried over, and the counters the actions raise
// start at zero.
TEST(SyncReport, StartReportTakesWhatThePlanHandsOver) {
    SyncPlan plan;
    plan.actions.push_back(make_action("f", ActionKind::Fetch, "", nullptr, std::nullopt));
    plan.held = {"a", "b", "c"};
    plan.held_in = {"d"};
    plan.odd = {{"bad\\name", "This name can't be used in dravik."}};
    plan.same = 41;
    plan.big = 2;
    plan.again = true;
    plan.answer_used = true;

    SyncReport want;
    want.odd = plan.odd;
    want.same = 41;
    want.held = 3;
    want.held_in = 1;
    want.big = 2;
    want.again = true;
    EXPECT_EQ(start_report(plan), want);
}

TEST(SyncReport, QuietPassCountsOnlySame) {
    SyncPlan plan;
    plan.same = 7;
    const auto report = start_report(plan);
    SyncReport want;
    want.same = 7;
    EXPECT_EQ(report, want);
}

// add_counts sums the thirteen counters and leaves the target's odd, problems, again and full
// untouched.
TEST(SyncReport, AddCountsAddsAllThirteenAndNothingElse) {
    SyncReport into;
    into.sent = 1000;
    into.odd = {{"keep", "me"}};
    into.again = false;
    SyncReport from;
    from.sent = 1;
    from.fetched = 2;
    from.moved = 3;
    from.kept_both = 4;
    from.removed_here = 5;
    from.removed_there = 6;
    from.cleared = 7;
    from.same = 8;
    from.held = 9;
    from.held_in = 10;
    from.big = 11;
    from.placed = 12;
    from.freed = 13;
    from.odd = {{"not", "copied"}};
    from.problems = {{"not", "copied"}};
    from.again = true;
    from.full = true;

    add_counts(into, from);
    SyncReport want = from;
    want.sent = 1001;
    want.odd = {{"keep", "me"}};
    want.problems = {};
    want.again = false;
    want.full = false;
    EXPECT_EQ(into, want);
}

// report_counter gives a pointer to the counter a kind raises, or null for Forget; both adopt
// kinds count as same and both moves as moved. Each row's member pointer builds the expected
// report with exactly that field at 1.
TEST(SyncReport, EachKindIncreasesItsCounter) {
    struct Case {
        ActionKind kind;
        std::uint64_t SyncReport::* counter;  // null: counts nothing
    };
    const Case cases[] = {
        {ActionKind::AdoptRemote, &SyncReport::same},        {ActionKind::AdoptLocal, &SyncReport::same},
        {ActionKind::Fetch, &SyncReport::fetched},           {ActionKind::Send, &SyncReport::sent},
        {ActionKind::KeepBoth, &SyncReport::kept_both},      {ActionKind::RemoveThere, &SyncReport::removed_there},
        {ActionKind::RemoveHere, &SyncReport::removed_here}, {ActionKind::MoveHere, &SyncReport::moved},
        {ActionKind::MoveThere, &SyncReport::moved},         {ActionKind::Forget, nullptr},
        {ActionKind::KeepOnlineOnly, &SyncReport::cleared},
    };
    for (const auto& c : cases) {
        SyncReport report;
        auto* counter = report_counter(report, c.kind);
        if (c.counter == nullptr) {
            EXPECT_EQ(counter, nullptr) << action_kind_name(c.kind);
            continue;
        }
        ASSERT_NE(counter, nullptr) << action_kind_name(c.kind);
        ++*counter;
        SyncReport want;
        want.*(c.counter) = 1;
        EXPECT_EQ(report, want) << action_kind_name(c.kind);
    }
}

// The path and, for KeepBoth and the moves, the second text go into the line as given. Both adopt
// kinds and Forget give no line.
TEST(ProgressLine, EachKindReportsItsLine) {
    struct Case {
        ActionKind kind;
        const char* second;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {ActionKind::AdoptRemote, "", std::nullopt},
        {ActionKind::AdoptLocal, "", std::nullopt},
        {ActionKind::Fetch, "", "Fetching dir/a b.txt"},
        {ActionKind::Send, "", "Sending dir/a b.txt"},
        {ActionKind::KeepBoth, "a b (from pc, Mar 5).txt", "Keeping both: dir/a b.txt and a b (from pc, Mar 5).txt"},
        {ActionKind::RemoveThere, "", "Removing from dravik (to Trash): dir/a b.txt"},
        {ActionKind::RemoveHere, "", "Removing here (to the trash): dir/a b.txt"},
        {ActionKind::MoveHere, "new/c.txt", "Moving here: dir/a b.txt -> new/c.txt"},
        {ActionKind::MoveThere, "new/c.txt", "Moving in dravik: dir/a b.txt -> new/c.txt"},
        {ActionKind::Forget, "", std::nullopt},
        {ActionKind::KeepOnlineOnly, "", "Keeping in dravik only: dir/a b.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_line(c.kind, "dir/a b.txt", c.second), c.line) << action_kind_name(c.kind);
}

// A step's hash reads back as exactly the text it was made from, whether it
// is held as a hash's bytes or as text, and two different texts never meet.
TEST(ShaText, ReadsAsTheTextItWasMadeFrom) {
    // The same hash in capitals must count as a different text.
    std::string upper = kHash64;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"a hash", kHash64},
        {"the same hash in capitals", upper},
        {"another hash", std::string(64, '0')},
        {"one digit short", kHash64.substr(1)},
        {"one digit more", kHash64 + "0"},
        {"a letter past f", "g" + kHash64.substr(1)},
        {"not hex", "ABC not hex"},
        {"empty", ""},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        const ShaText sha(text);
        ASSERT_TRUE(sha.has_value());
        EXPECT_EQ(sha.value(), text);
        EXPECT_EQ(*sha, text);
        EXPECT_EQ(sha->size(), text.size());
        EXPECT_TRUE(sha.equals(text));
        EXPECT_EQ(sha, std::optional<std::string>(text));
        EXPECT_FALSE(sha == std::optional<std::string>());
        ShaText copy = sha;
        EXPECT_EQ(copy, sha);
        const ShaText moved = std::move(copy);
        EXPECT_EQ(moved, sha);
        EXPECT_EQ(moved.value(), text);
        ShaText assigned(std::string_view("something else"));
        assigned = sha;
        EXPECT_EQ(assigned.value(), text);
        for (const auto& [other_name, other] : texts) {
            if (other == text) continue;
            EXPECT_FALSE(sha == ShaText(other)) << other_name;
            EXPECT_FALSE(sha.equals(other)) << other_name;
        }
    }
    // A default ShaText holds nothing: it is unequal even to an empty text, and value() on it
    // returns an empty string.
    const ShaText none;
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none, std::optional<std::string>());
    EXPECT_FALSE(none.equals(""));
    EXPECT_FALSE(none == ShaText(std::string_view("")));
    EXPECT_EQ(none.value(), "");
}

}  // namespace
}  // namespace dravik
