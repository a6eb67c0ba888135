// Pausing with a deadline: the deadlines across time zones and clock changes,
// and the timer that resumes syncing once its deadline has passed.
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/zone_guard.hpp"
#include "shell/pause.hpp"
#include "shell_fakes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dravik::shell {
namespace {

using dravik::test::ZoneGuard;

using test::ShellFixture;

// timegm reads the fields as UTC whatever the process's zone is, so expected values do not shift
// when ZoneGuard changes the zone.
std::int64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

// This evaluates pause_deadline at a fixed instant, `now` seconds after the epoch, through a
// FakeClock made just for the call.
std::optional<std::int64_t> deadline_at(std::string_view how, std::int64_t now) {
    dravik::test::FakeClock clock(Clock::Wall::time_point{} + std::chrono::seconds(now));
    return pause_deadline(how, clock);
}

// A zone that moves its clocks at 06:00: forward on 8 March 2026 (06:00 never
// happens) and back at 07:00 on 1 November 2026 (06:00 happens twice).
constexpr const char* kSixOClockZone = "XST5XDT,M3.2.0/6,M11.1.0/7";

TEST(PauseDeadline, TomorrowMorningAcrossZonesAndClockChanges) {
    struct Case {
        const char* zone;
        const char* what;
        std::int64_t now;
        std::int64_t expected;
    };
    // Each case expects the next local 06:00 after now, as UTC. For example, New York in winter is
    // UTC-5, so 04:59 UTC is 23:59 local on 31 December, and the answer is 06:00 local on 1
    // January, which is 11:00 UTC.
    const Case cases[] = {
        {"America/New_York", "23:59 on 31 December gives 06:00 on 1 January", utc(2027, 1, 1, 4, 59),
         utc(2027, 1, 1, 11, 0)},
        {"America/New_York", "00:30 gives the next day, not the same one", utc(2026, 6, 15, 4, 30),
         utc(2026, 6, 16, 10, 0)},
        {"America/New_York", "the night the clocks go forward", utc(2026, 3, 8, 3, 0), utc(2026, 3, 8, 10, 0)},
        {"America/New_York", "the night the clocks go back", utc(2026, 11, 1, 2, 0), utc(2026, 11, 1, 11, 0)},
        {"Europe/Madrid", "ahead of UTC just after midnight: the local date counts", utc(2026, 6, 14, 22, 30),
         utc(2026, 6, 16, 4, 0)},
        {"Europe/Madrid", "the night the clocks go back", utc(2026, 10, 24, 18, 0), utc(2026, 10, 25, 5, 0)},
        {"Europe/Madrid", "the night the clocks go forward", utc(2026, 3, 28, 21, 0), utc(2026, 3, 29, 4, 0)},
        {"Europe/Madrid", "29 February in a leap year", utc(2028, 2, 28, 20, 0), utc(2028, 2, 29, 5, 0)},
        {kSixOClockZone, "06:00 happens twice: the earlier one", utc(2026, 10, 31, 16, 0), utc(2026, 11, 1, 10, 0)},
    };
    for (const Case& c : cases) {
        // The guard is made inside the loop, so each case's zone is in place only for that case's
        // check.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(deadline_at("tomorrow", c.now), std::optional<std::int64_t>(c.expected)) << c.zone << ": " << c.what;
    }
}

TEST(PauseDeadline, ClocksJumpingOverSixGiveADayFromNow) {
    ZoneGuard zone(kSixOClockZone);
    // At 17:00 UTC the zone reads 12:00 (UTC-5). The next 06:00 would fall on 8 March, which the
    // clocks skip, so the answer is exactly 86400 seconds from now.
    const std::int64_t now = utc(2026, 3, 7, 17, 0);
    EXPECT_EQ(deadline_at("tomorrow", now), std::optional<std::int64_t>(now + 86400));
}

TEST(PauseDeadline, HourIsAnHourInEveryZoneAndOtherWordsGiveNone) {
    const std::int64_t now = utc(2026, 6, 15, 12, 0);
    for (const char* name : {"UTC", "America/New_York", "Asia/Seoul"}) {
        ZoneGuard zone(name);
        // An hour is 3600 seconds of elapsed time, whatever the zone.
        EXPECT_EQ(deadline_at("hour", now), std::optional<std::int64_t>(now + 3600)) << name;
    }
    // Only the exact lowercase words give a deadline; other case, a plural, an empty word and
    // "always" all give none.
    for (const char* how : {"always", "", "Hour", "TOMORROW", "hours"}) {
        EXPECT_EQ(deadline_at(how, now), std::nullopt) << how;
    }
}

struct PauseTest : ::testing::Test {
    // The app gets a Shared over a folder that does not exist, so these tests can change pause
    // state without running setup.
    PauseTest() { shell.app->shared = std::make_unique<Shared>("/nonexistent/dravik-state", "en"); }
    Shared& shared() { return *shell.app->shared; }
    // This reads the time from the shell's clock, which here is the gated FakeClock.
    std::int64_t now() { return static_cast<std::int64_t>(unix_now(*shell.clock)); }

    ShellFixture shell;
};

TEST_F(PauseTest, TheTimerResumesOnlyOnceItsDeadlineHasPassed) {
    const std::int64_t deadline = now() + 3600;
    // A pause with a deadline starts one timer thread, and it sleeps on the gated clock.
    set_paused(*shell.app, true, deadline);
    EXPECT_EQ(shell.threads.started, 1);
    EXPECT_EQ(shared().pause_until.get(), std::optional<std::int64_t>(deadline));
    // The test waits until the timer is asleep, so allow acts on a known sleeper.
    ASSERT_TRUE(shell.gated_clock.wait_for_sleepers(1));
    shell.gated_clock.allow(1);  // 20 s later: not yet
    // The timer finds its deadline still ahead and sleeps again; waiting for that keeps the check
    // below from racing it.
    ASSERT_TRUE(shell.gated_clock.wait_for_sleepers(1));
    EXPECT_TRUE(shared().paused.get());

    // The clock moves past the deadline, so the next allowed sleep wakes the timer to find it
    // passed. The timer then resumes and returns, and join_all waits for that.
    shell.gated_clock.advance(std::chrono::seconds(3600));
    shell.gated_clock.allow(1);
    shell.threads.join_all();
    EXPECT_FALSE(shared().paused.get());
    EXPECT_EQ(shared().pause_until.get(), std::nullopt);
    // Pause, then the timer's resume: two rebuilds posted to the main thread.
    EXPECT_EQ(shell.main_thread.drain(), 2);
}

TEST_F(PauseTest, AReplacedDeadlineEndsTheOldTimerWithoutResuming) {
    set_paused(*shell.app, true, now() + 3600);
    const auto tomorrow = pause_deadline("tomorrow", *shell.clock);
    set_paused(*shell.app, true, tomorrow);
    // Each pause with a deadline starts its own timer, and the older one is not stopped here.
    EXPECT_EQ(shell.threads.started, 2);
    ASSERT_TRUE(shell.gated_clock.wait_for_sleepers(2));
    // This is past the first deadline, which no longer applies, but not past the morning's.
    shell.gated_clock.advance(std::chrono::seconds(3600 + 60));
    // Both timers wake. The hour's timer finds its deadline replaced and returns without resuming;
    // the morning's finds its deadline ahead and sleeps again.
    shell.gated_clock.allow(2);
    // The hour's timer ends; the morning's sleeps again.
    ASSERT_TRUE(shell.gated_clock.wait_for_sleepers(1));
    EXPECT_TRUE(shared().paused.get());
    EXPECT_EQ(shared().pause_until.get(), tomorrow);
}

TEST_F(PauseTest, ResumedByHandThenPausedUntilResumedStaysPaused) {
    set_paused(*shell.app, true, now() + 3600);
    // Resuming by hand clears the deadline, so the hour's timer later finds nothing to resume.
    set_paused(*shell.app, false, std::nullopt);
    set_paused(*shell.app, true, std::nullopt);
    EXPECT_EQ(shell.threads.started, 1);  // only a deadline starts a timer
    // Two hours pass, beyond the first deadline, yet the pause without a deadline stays.
    shell.gated_clock.advance(std::chrono::hours(2));
    shell.gated_clock.allow(1);
    shell.threads.join_all();
    EXPECT_TRUE(shared().paused.get());
    EXPECT_EQ(shared().pause_until.get(), std::nullopt);
}

TEST_F(PauseTest, ResumingIgnoresTheDeadline) {
    // With paused false, the deadline is dropped and no timer starts.
    set_paused(*shell.app, false, now() + 3600);
    EXPECT_FALSE(shared().paused.get());
    EXPECT_EQ(shared().pause_until.get(), std::nullopt);
    EXPECT_EQ(shell.threads.started, 0);
}

}  // namespace
}  // namespace dravik::shell
