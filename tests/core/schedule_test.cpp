/*
 * Tests the sync scheduling rules. They cover how long a schedule minute is, when power state or
 * the configured mode holds a pass back, and when an hours window is open. They also cover when a
 * waiting status is shown, how a finished pass or an error becomes a state, note and time-out, how
 * pair reports merge into one, and how wall time becomes a local time of day. Most tests are
 * tables fed through one call each. Fakes and fixed clock values stand in for the machine's power
 * state and for the current time.
 */
#include "dravik/runner/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace dravik {
namespace {

using Mono = Clock::Monotonic::time_point;

// Answers the two power questions with fixed values and counts how often either is asked, so a
// test can tell whether the power state was consulted at all.
class FakePower final : public PowerSource {
public:
    FakePower(bool battery, bool low) : battery_(battery), low_(low) {}
    bool on_battery() override {
        ++asked;
        return battery_;
    }
    bool low_power_mode() override {
        ++asked;
        return low_;
    }
    // Raised by both questions, so any value above zero means the decision looked at power.
    int asked = 0;

private:
    bool battery_;
    bool low_;
};

// Builds a When in the order mode, every, from, to. With the defaults, the interval is 60 and the
// hours window runs from 1 to 6.
When when_of(std::string mode, std::uint32_t every = 60, std::uint32_t from = 1, std::uint32_t to = 6) {
    return When{std::move(mode), every, from, to};
}

// Accepted text is digits with at most one leading plus sign, no spaces and no fraction, and it
// must fit 64 unsigned bits. The largest such value is kept, and one more falls back to 60. Zero
// is returned as zero, not raised to a floor. A minus sign, an empty value or an unset value all
// give 60.
TEST(MinuteSeconds, ReadsAnUnsignedNumberOrFallsBackToSixty) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 60},
        {"", 60},
        {"1", 1},
        {"+2", 2},
        {"0", 0},
        {"007", 7},
        {"+", 60},
        {"-", 60},
        {"-1", 60},
        {" 1", 60},
        {"1 ", 60},
        {"1.5", 60},
        {"++1", 60},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 60},
        {"99999999999999999999999", 60},
    };
    for (const Case& c : cases) {
        // An unset value is printed as "(unset)" so a failing row can still be told apart from the
        // empty string row.
        EXPECT_EQ(minute_seconds(c.value), c.expected) << (c.value ? std::string(*c.value) : "(unset)");
    }
}

// Changing the variable between calls changes the result, so the minute is not cached. The
// variable is unset at the end so later tests see the default again.
TEST(MinuteSeconds, IsReadAfreshAtEveryUse) {
    ::setenv("DRAVIK_SYNC_MINUTE", "3", 1);
    EXPECT_EQ(minute_seconds(), 3u);
    ::setenv("DRAVIK_SYNC_MINUTE", "x", 1);
    EXPECT_EQ(minute_seconds(), 60u);
    ::unsetenv("DRAVIK_SYNC_MINUTE");
    EXPECT_EQ(minute_seconds(), 60u);
}

// Each row checks two things: whether a wait comes back, and whether the fake power source was
// asked.
TEST(PowerTest, Table) {
    struct Case {
        const char* name;
        bool setting;
        std::optional<std::string_view> env;
        bool on_battery;
        bool low_power;
        // A present value is the reason the wait gives.
        std::optional<std::string> why;  // none: the schedule decides
        bool asks_power;
    };
    // With the battery setting off, the power source and the variable are both ignored. With it
    // on, a set variable replaces detection. Exactly "1" means battery, and any other value, even
    // "1 " or "", lets the schedule decide, all without asking. Battery is checked before low
    // power.
    const Case cases[] = {
        {"setting off ignores battery", false, std::nullopt, true, true, std::nullopt, false},
        {"setting off ignores the variable", false, "1", false, false, std::nullopt, false},
        {"mains", true, std::nullopt, false, false, std::nullopt, true},
        {"battery", true, std::nullopt, true, false, "battery", true},
        {"battery wins over low power", true, std::nullopt, true, true, "battery", true},
        {"low power", true, std::nullopt, false, true, "lowpower", true},
        {"variable 1 is battery", true, "1", false, false, "battery", false},
        {"variable 0 skips the test", true, "0", true, true, std::nullopt, false},
        {"variable empty skips the test", true, "", true, true, std::nullopt, false},
        {"variable 1 with a space skips", true, "1 ", true, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        Config config;
        config.battery = c.setting;
        config.when = when_of("hours", 60, 23, 30);
        FakePower power(c.on_battery, c.low_power);
        // The last argument is the time-out in seconds, which is why the decision's time-out is
        // compared with 7s.
        auto decision = power_test(config, c.env, power, 7);
        ASSERT_EQ(decision.has_value(), c.why.has_value()) << c.name;
        EXPECT_EQ(power.asked > 0, c.asks_power) << c.name;
        if (!decision) continue;
        // The power wait has no due time and copies from and to out of config.when unchecked, so
        // 23 and 30 come back as given.
        EXPECT_EQ(decision->wait, (SyncWait{*c.why, std::nullopt, 23, 30})) << c.name;
        EXPECT_EQ(decision->timeout, 7s) << c.name;
    }
}

// When from is below to, hours inside the window satisfy from <= hour < to. When from is above to,
// the window wraps past midnight, so 22-6 holds 22, 23 and 0 to 5. Equal ends (5-5) and 0-24 hold
// every hour. A 25-30 window behaves like 1-6.
TEST(HoursWindow, Table) {
    struct Case {
        std::uint32_t from, to;
        int hour;
        bool inside;
    };
    const Case cases[] = {
        {1, 6, 0, false},  {1, 6, 1, true},   {1, 6, 5, true},    {1, 6, 6, false},
        {1, 6, 23, false}, {22, 6, 23, true}, {22, 6, 22, true},  {22, 6, 0, true},
        {22, 6, 5, true},  {22, 6, 6, false}, {22, 6, 12, false}, {0, 24, 13, true},
        {5, 5, 17, true},  {25, 30, 1, true}, {25, 30, 0, false}, {25, 30, 6, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in_hours_window(c.from, c.to, c.hour), c.inside) << c.from << "-" << c.to << " at " << c.hour;
    }
}

// Each row gives the mode, a possible due time on the monotonic clock, and the local time of day.
// The expected value is either no wait, which means go on, or the wait together with the time-out
// before asking again.
TEST(ScheduleTest, Table) {
    const Mono t0{1000h};
    struct Case {
        const char* name;
        When when;
        std::optional<Mono> next_due;
        LocalTimeOfDay local;
        std::optional<WaitDecision> expected;
    };
    // The wall-clock seconds the wait's "at" is counted from. Each expected "at" is unix0 plus the
    // seconds until the pass or window.
    const std::uint64_t unix0 = 1'700'000'000;
    // "now" and any mode that is not an exact, case-sensitive match go on. A manual wait has no
    // "at" and an hour's time-out. An every wait truncates the remaining 90.5 s to 90 in "at" but
    // keeps 90500ms as the time-out, capped at 3600s. An hours wait points "at" to the next
    // opening, for example 23:30 to 01:00 is 5400 s, and times out after min(600 s, time to
    // opening). For 25-30 at 12:15:30 the next 01:00 is 12 h 44 min 30 s away, written as 13 *
    // 3600 - 930.
    const Case cases[] = {
        {"now always goes on", when_of("now"), std::nullopt, {12, 0, 0}, std::nullopt},
        {"unknown mode goes on", when_of("sometimes"), std::nullopt, {12, 0, 0}, std::nullopt},
        {"modes compare exactly", when_of("Manual"), std::nullopt, {12, 0, 0}, std::nullopt},
        {"manual waits an hour",
         when_of("manual"),
         std::nullopt,
         {12, 0, 0},
         WaitDecision{{"manual", std::nullopt, 1, 6}, 3600s}},
        {"every without a due pass goes on", when_of("every", 5), std::nullopt, {12, 0, 0}, std::nullopt},
        {"every when due goes on", when_of("every", 5), t0, {12, 0, 0}, std::nullopt},
        {"every when overdue goes on", when_of("every", 5), t0 - 1s, {12, 0, 0}, std::nullopt},
        {"every before the due pass waits",
         when_of("every", 5),
         t0 + 90500ms,
         {12, 0, 0},
         WaitDecision{{"every", unix0 + 90, 1, 6}, 90500ms}},
        {"every waits at most an hour",
         when_of("every", 500),
         t0 + 7200s,
         {12, 0, 0},
         WaitDecision{{"every", unix0 + 7200, 1, 6}, 3600s}},
        {"hours 1-6 at 23:30",
         when_of("hours", 60, 1, 6),
         std::nullopt,
         {23, 30, 0},
         WaitDecision{{"hours", unix0 + 5400, 1, 6}, 600s}},
        {"hours 1-6 at 03:00 goes on", when_of("hours", 60, 1, 6), std::nullopt, {3, 0, 0}, std::nullopt},
        {"hours 1-6 at 00:59:59 waits a second",
         when_of("hours", 60, 1, 6),
         std::nullopt,
         {0, 59, 59},
         WaitDecision{{"hours", unix0 + 1, 1, 6}, 1s}},
        {"hours 22-6 at 23:00 goes on", when_of("hours", 60, 22, 6), std::nullopt, {23, 0, 0}, std::nullopt},
        {"hours 22-6 at 02:00 goes on", when_of("hours", 60, 22, 6), std::nullopt, {2, 0, 0}, std::nullopt},
        {"hours 22-6 at 12:00 waits ten hours",
         when_of("hours", 60, 22, 6),
         std::nullopt,
         {12, 0, 0},
         WaitDecision{{"hours", unix0 + 36000, 22, 6}, 600s}},
        {"hours 0-24 always goes on", when_of("hours", 60, 0, 24), std::nullopt, {13, 0, 0}, std::nullopt},
        {"hours keep from and to as stored",
         when_of("hours", 60, 25, 30),
         std::nullopt,
         {12, 15, 30},
         WaitDecision{{"hours", unix0 + 13 * 3600 - 930, 25, 30}, 600s}},
    };
    for (const Case& c : cases) {
        // A minute of 60 seconds gives the hours waits their 600s time-out, which is ten minutes.
        ScheduleNow now{t0, c.next_due, unix0, c.local, 60};
        EXPECT_EQ(schedule_test(c.when, now), c.expected) << c.name;
    }
}

// With a two-second minute, the hours time-out shrinks to 20s. "at" stays 5400 wall seconds ahead,
// because the window is still counted in real hours.
TEST(ScheduleTest, HoursTimeOutFollowsTheScheduleMinute) {
    ScheduleNow now{Mono{1h}, std::nullopt, 100, {23, 30, 0}, 2};
    auto decision = schedule_test(when_of("hours", 60, 1, 6), now);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->timeout, 20s);
    EXPECT_EQ(decision->wait.at, 100u + 5400u);
}

// Nothing published yet means publish. After Attention or SignedOut, only power waits (battery,
// lowpower) are shown, and schedule waits stay quiet. After Waiting, a wait is shown only if its
// why, at or window differs. After UpToDate, Offline or Paused it is always shown, even when the
// same wait is attached.
TEST(WaitingRule, Table) {
    const SyncWait manual{"manual", std::nullopt, 1, 6};
    const SyncWait battery{"battery", std::nullopt, 1, 6};
    const SyncWait lowpower{"lowpower", std::nullopt, 1, 6};
    const SyncWait every_a{"every", 100, 1, 6};
    const SyncWait every_b{"every", 160, 1, 6};
    struct Case {
        const char* name;
        std::optional<Published> last;
        SyncWait wait;
        bool publish;
    };
    const Case cases[] = {
        {"first status", std::nullopt, manual, true},
        {"after Attention a schedule wait stays quiet", Published{SyncState::Attention, std::nullopt}, manual, false},
        {"after Attention a battery wait is shown", Published{SyncState::Attention, std::nullopt}, battery, true},
        {"after SignedOut low power is shown", Published{SyncState::SignedOut, std::nullopt}, lowpower, true},
        {"after SignedOut every stays quiet", Published{SyncState::SignedOut, std::nullopt}, every_a, false},
        {"the same wait again", Published{SyncState::Waiting, manual}, manual, false},
        {"another at", Published{SyncState::Waiting, every_a}, every_b, true},
        {"another why", Published{SyncState::Waiting, manual}, battery, true},
        {"another window", Published{SyncState::Waiting, SyncWait{"manual", std::nullopt, 2, 6}}, manual, true},
        {"after UpToDate with the same wait", Published{SyncState::UpToDate, manual}, manual, true},
        {"after Offline", Published{SyncState::Offline, std::nullopt}, manual, true},
        {"after Paused", Published{SyncState::Paused, std::nullopt}, every_a, true},
    };
    for (const Case& c : cases) EXPECT_EQ(should_publish_wait(c.last, c.wait), c.publish) << c.name;
}

// The hours note names from and to whatever "at" holds, while an every wait gets the generic note.
// A waiting status carries the wait and its note but no report.
TEST(WaitingRule, NotesAndStatus) {
    EXPECT_EQ(wait_note({"hours", std::nullopt, 1, 6}), "Syncs between 1:00 and 6:00.");
    EXPECT_EQ(wait_note({"hours", 5, 22, 24}), "Syncs between 22:00 and 24:00.");
    EXPECT_EQ(wait_note({"manual", std::nullopt, 1, 6}), "Syncs when you press Sync now.");
    EXPECT_EQ(wait_note({"battery", std::nullopt, 1, 6}),
              "On battery power. Syncing waits until this computer is plugged in.");
    EXPECT_EQ(wait_note({"lowpower", std::nullopt, 1, 6}), "Low Power Mode is on. Syncing waits until it is off.");
    EXPECT_EQ(wait_note({"every", 9, 1, 6}), "Waiting for the next sync.");

    const SyncWait wait{"every", 9, 1, 6};
    const SyncStatus status = waiting_status(wait);
    EXPECT_EQ(status.state, SyncState::Waiting);
    EXPECT_EQ(status.note, "Waiting for the next sync.");
    EXPECT_EQ(status.wait, wait);
    EXPECT_FALSE(status.report);
}

// The order of precedence is held files, then files held in the service, then a full service, then
// the first problem, then the first odd name, then files still being written (Syncing), then Up to
// date. Counts of sent and fetched files never change the state.
TEST(FinishPass, StateAndNoteTakeTheFirstThatApplies) {
    struct Case {
        const char* name;
        SyncReport report;
        SyncState state;
        std::string note;
    };
    // Starts from an empty report and applies one change, so each row sets only the fields it
    // tests.
    auto with = [](auto change) {
        SyncReport r;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"clean", SyncReport{}, SyncState::UpToDate, "Up to date"},
        {"counts alone are clean", with([](SyncReport& r) {
             r.sent = 3;
             r.fetched = 2;
         }),
         SyncState::UpToDate, "Up to date"},
        {"held first", with([](SyncReport& r) {
             r.held = 12;
             r.held_in = 3;
             r.full = true;
             r.problems = {{"a", "b"}};
         }),
         SyncState::Attention, "12 files were removed from this computer. Remove them from dravik too?"},
        {"held in", with([](SyncReport& r) {
             r.held_in = 3;
             r.full = true;
         }),
         SyncState::Attention, "3 files were removed in dravik. Remove them from this computer too?"},
        {"full", with([](SyncReport& r) {
             r.full = true;
             r.problems = {{"a", "b"}};
         }),
         SyncState::Attention, "Your dravik is full. Some files were not sent."},
        {"first problem", with([](SyncReport& r) {
             r.problems = {{"x/a.txt", "denied"}, {"b", "c"}};
             r.odd = {{"o", "p"}};
         }),
         SyncState::Attention, "x/a.txt: denied"},
        {"first odd", with([](SyncReport& r) { r.odd = {{"CON", "a name Windows cannot use"}}; }), SyncState::Attention,
         "CON: a name Windows cannot use"},
        {"a file still being written is still syncing", with([](SyncReport& r) {
             r.again = true;
             r.again_paths = {"log.txt"};
             r.settling_paths = {"log.txt"};
         }),
         SyncState::Syncing, "Looking for changes"},
        {"a problem beside a file still being written", with([](SyncReport& r) {
             r.again = true;
             r.settling_paths = {"log.txt"};
             r.problems = {{"x/a.txt", "denied"}};
         }),
         SyncState::Attention, "x/a.txt: denied"},
    };
    for (const Case& c : cases) {
        auto [state, note] = pass_state_and_note(c.report);
        EXPECT_EQ(state, c.state) << c.name;
        EXPECT_EQ(note, c.note) << c.name;
    }
}

// The reports below cover a retry flag, plain problems, and held files beside problems.
TEST(FinishPass, WaitsAfterAgainProblemsAndACleanPass) {
    const Mono t0{50h};
    const std::uint64_t unix0 = 1000;
    SyncReport again;
    again.again = true;
    again.problems = {{"a", "b"}};
    SyncReport problems;
    problems.problems = {{"a", "b"}};
    SyncReport held_and_problems;
    held_and_problems.held = 2;
    held_and_problems.problems = {{"a", "b"}};
    struct Case {
        const char* name;
        SyncReport report;
        When when;
        std::uint64_t minute;
        WaitDuration timeout;
        std::optional<SyncWait> wait;
        std::optional<Mono> next_due;
    };
    // With "now", a clean pass waits the idle interval, a retry flag waits 3s, and problems wait
    // 60s. Manual and hours waits have no "at" and no due time. For "every", the interval is every
    // times the minute (5 x 60 = 300 s). An every of 0 counts as 1, giving 60 s, and a zero minute
    // makes the pass due at once. "at" and next_due both lie one interval ahead, while a retry
    // flag still shortens the time-out to 3s.
    const Case cases[] = {
        {"clean, now: idle interval", SyncReport{}, when_of("now"), 60, 3600s, std::nullopt, std::nullopt},
        {"again: 3 s", again, when_of("now"), 60, 3s, std::nullopt, std::nullopt},
        {"problems: 60 s", problems, when_of("now"), 60, 60s, std::nullopt, std::nullopt},
        {"held and problems: 60 s", held_and_problems, when_of("now"), 60, 60s, std::nullopt, std::nullopt},
        {"manual", SyncReport{}, when_of("manual"), 60, 3600s, SyncWait{"manual", std::nullopt, 1, 6}, std::nullopt},
        {"hours", SyncReport{}, when_of("hours", 60, 22, 6), 60, 3600s, SyncWait{"hours", std::nullopt, 22, 6},
         std::nullopt},
        {"every 5", SyncReport{}, when_of("every", 5), 60, 300s, SyncWait{"every", unix0 + 300, 1, 6}, t0 + 300s},
        {"every 0 is every 1", SyncReport{}, when_of("every", 0), 60, 60s, SyncWait{"every", unix0 + 60, 1, 6},
         t0 + 60s},
        {"every, again is sooner", again, when_of("every", 5), 60, 3s, SyncWait{"every", unix0 + 300, 1, 6}, t0 + 300s},
        {"every with a one-second minute", problems, when_of("every", 30), 1, 30s, SyncWait{"every", unix0 + 30, 1, 6},
         t0 + 30s},
        {"every with a zero minute is due at once", SyncReport{}, when_of("every", 30), 0, 0s,
         SyncWait{"every", unix0, 1, 6}, t0},
    };
    for (const Case& c : cases) {
        PassOutcome outcome = finish_pass(c.report, c.when, 3600s, t0, unix0, c.minute);
        EXPECT_EQ(outcome.timeout, c.timeout) << c.name;
        EXPECT_EQ(outcome.status.wait, c.wait) << c.name;
        EXPECT_EQ(outcome.next_due, c.next_due) << c.name;
        // The pass's report is kept in the status unchanged, whatever wait is chosen.
        EXPECT_EQ(outcome.status.report, c.report) << c.name;
    }
    // The idle interval is the third argument, not a fixed hour: passing 300s yields 300s.
    EXPECT_EQ(finish_pass(SyncReport{}, when_of("now"), 300s, t0, unix0, 60).timeout, 300s);
}

TEST(ErrorOutcome, StatesNotesAndTimeOuts) {
    // A network error is Offline with its detail in parentheses. It waits the current back-off and
    // hands back twice that value for the next try.
    auto offline = error_outcome(SyncError::network("connection refused"), 5);
    EXPECT_EQ(offline.status,
              make_status(SyncState::Offline, "No connection to dravik. Trying again soon. (connection refused)"));
    EXPECT_EQ(offline.timeout, 5s);
    EXPECT_EQ(offline.next_backoff, 10u);

    // Signed out always waits 30s and leaves the back-off as it was.
    auto signed_out = error_outcome(SyncError::signed_out(), 40);
    EXPECT_EQ(signed_out.status, make_status(SyncState::SignedOut, error_text(SyncError::signed_out())));
    EXPECT_EQ(signed_out.timeout, 30s);
    EXPECT_EQ(signed_out.next_backoff, 40u);

    // Every other kind becomes Attention with its error text and no report or wait. It waits 60s
    // and leaves the back-off alone.
    for (const SyncError& error : {SyncError::full(), SyncError::server(500, "boom"), SyncError::db(5, "busy"),
                                   SyncError::message("dravik sync is already running for this folder.")}) {
        auto other = error_outcome(error, 20);
        EXPECT_EQ(other.status, make_status(SyncState::Attention, error_text(error)));
        EXPECT_FALSE(other.status.report);
        EXPECT_FALSE(other.status.wait);
        EXPECT_EQ(other.timeout, 60s);
        EXPECT_EQ(other.next_backoff, 20u);
    }
}

// Feeding each next_backoff back in gives 5, 10, 20, 40, 80 and 160 seconds. After that the 320 s
// value is capped to 300 s, and it stays there.
TEST(ErrorOutcome, OfflineBackOffDoublesUpToFiveMinutes) {
    std::uint64_t backoff = kFirstOfflineBackoff;
    std::vector<WaitDuration> waits;
    for (int i = 0; i < 9; ++i) {
        auto outcome = error_outcome(SyncError::network("down"), backoff);
        waits.push_back(outcome.timeout);
        backoff = outcome.next_backoff;
    }
    const std::vector<WaitDuration> expected{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s};
    EXPECT_EQ(waits, expected);
}

TEST(MergePairOutcome, CountsListsFlagsAndErrors) {
    SyncReport into;
    into.sent = 1;
    into.problems = {{"main.txt", "denied"}};
    SyncReport pair;
    pair.sent = 2;
    pair.fetched = 3;
    pair.held_in = 1;
    pair.again = true;
    pair.odd = {{"CON", "bad name"}, {"", "folder gone"}};
    pair.problems = {{"x/y", "busy"}};
    pair.settling_paths = {"big.iso"};

    // A successful pair report returns no error. Its counts add up, its retry flag is ORed in, and
    // full stays false. Odd names, problems and settling paths get the pair name as a prefix, and
    // an empty path becomes just the name.
    EXPECT_FALSE(merge_pair_outcome(into, pair, "Photos"));
    EXPECT_EQ(into.sent, 3u);
    EXPECT_EQ(into.fetched, 3u);
    EXPECT_EQ(into.held_in, 1u);
    EXPECT_TRUE(into.again);
    EXPECT_FALSE(into.full);
    EXPECT_EQ(into.odd, (PathReasons{{"Photos/CON", "bad name"}, {"Photos", "folder gone"}}));
    EXPECT_EQ(into.problems, (PathReasons{{"main.txt", "denied"}, {"Photos/x/y", "busy"}}));
    // A pair's file still being written keeps the whole cycle syncing.
    EXPECT_EQ(into.settling_paths, std::vector<std::string>{"Photos/big.iso"});

    const SyncError server = SyncError::server(500, "boom");
    // A server error is turned into a problem listed under the pair name, and no error is
    // returned.
    EXPECT_FALSE(merge_pair_outcome(into, std::unexpected(server), "Work"));
    EXPECT_EQ(into.problems.back(), (PathReason{"Work", error_text(server)}));

    // Network and signed-out errors are returned to the caller instead, and the report is left
    // exactly as it was.
    const SyncReport before = into;
    auto network = merge_pair_outcome(into, std::unexpected(SyncError::network("down")), "Work");
    ASSERT_TRUE(network);
    EXPECT_TRUE(network->is(ErrorKind::Network));
    auto signed_out = merge_pair_outcome(into, std::unexpected(SyncError::signed_out()), "Work");
    ASSERT_TRUE(signed_out);
    EXPECT_TRUE(signed_out->is(ErrorKind::SignedOut));
    EXPECT_EQ(into, before);
}

TEST(LocalTimeOfDay, FollowsTheTimeZone) {
    // The time zone is a process-wide setting, so its old value is saved and put back at the end.
    // That way the zone does not leak into other tests.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2023-11-14 22:13:20 UTC
    const auto when = Clock::Wall::time_point{std::chrono::seconds(1'700'000'000)};
    EXPECT_EQ(local_time_of_day(when), (LocalTimeOfDay{22, 13, 20}));
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
    // The second zone is nine hours ahead, so 22:13:20 becomes 7:13:20 on the next day, with
    // minutes and seconds unchanged.
    EXPECT_EQ(local_time_of_day(when), (LocalTimeOfDay{7, 13, 20}));
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace dravik
