// The runner's decisions, as pure functions of what they look at: whether a
// cycle runs a pass now or waits (power, schedule), what a finished pass or a
// failed one publishes and how long the runner then waits, and the back-off
// while the service cannot be reached. Time comes in as values, so every rule
// is tested as a table without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/local/system.hpp"
#include "dravik/runner/status.hpp"

namespace dravik {

// Waits are monotonic durations; nanoseconds keep the fractions.
using WaitDuration = std::chrono::nanoseconds;

// `seconds` as a wait, saturating instead of overflowing.
WaitDuration wait_seconds(std::uint64_t seconds);

// The length in seconds of a schedule minute: `DRAVIK_SYNC_MINUTE` read as an
// unsigned decimal number with an optional leading "+"; 60 when unset, empty,
// a lone sign, any other character, or beyond 64 bits.
std::uint64_t minute_seconds(std::optional<std::string_view> env_value);
// The same, reading the variable afresh.
std::uint64_t minute_seconds();

// The local time of day: hour 0-23, minute, second.
struct LocalTimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const LocalTimeOfDay&) const = default;
};

// The time of day at `when` in the system's time zone.
LocalTimeOfDay local_time_of_day(Clock::Wall::time_point when);

// A cycle that runs no pass: the wait it would publish and how long the runner
// then waits for a command.
struct WaitDecision {
    SyncWait wait;
    WaitDuration timeout{};

    bool operator==(const WaitDecision&) const = default;
};

// The power test. Only with the setting `battery` on. `env_battery` is
// `DRAVIK_SYNC_BATTERY`: exactly "1" means on battery; any other value skips
// the test. Otherwise the power source is asked: on battery, then Low Power
// Mode. None when the cycle goes on to the schedule.
std::optional<WaitDecision> power_test(const Config& config, std::optional<std::string_view> env_battery,
                                       PowerSource& power, std::uint64_t minute);

// What the schedule test looks at besides the settings.
struct ScheduleNow {
    Clock::Monotonic::time_point mono;                     // now, monotonic
    std::optional<Clock::Monotonic::time_point> next_due;  // mode "every": the next pass
    std::uint64_t unix_seconds = 0;                        // now, whole Unix seconds
    LocalTimeOfDay local;                                  // now, local time of day
    std::uint64_t minute = 60;                             // seconds per schedule minute
};

// The schedule test by the setting `when`; none when the cycle goes on.
std::optional<WaitDecision> schedule_test(const When& when, const ScheduleNow& now);

// Whether the hour lies in the window from `from` to `to` (hours mod 24; an
// empty window, from = to, is the whole day).
bool in_hours_window(std::uint32_t from, std::uint32_t to, int hour);

// The state and wait of the last status the loop itself published.
struct Published {
    SyncState state = SyncState::Syncing;
    std::optional<SyncWait> wait;
};

// Whether a Waiting status for `wait` is published: always after nothing; after
// Attention or SignedOut only for the power waits, so the question or the
// sign-in request stays shown; never twice in a row for an equal wait.
bool should_publish_wait(const std::optional<Published>& last, const SyncWait& wait);

// The note of a Waiting status, by its `why`.
std::string wait_note(const SyncWait& wait);

// The Waiting status for a wait.
SyncStatus waiting_status(const SyncWait& wait);

// What a finished pass leads to.
struct PassOutcome {
    SyncStatus status;
    WaitDuration timeout{};
    std::optional<Clock::Monotonic::time_point> next_due;  // mode "every" only
};

// The status of a finished pass with its merged report, the wait by the
// schedule, and how long the runner then waits: 3 s when `again`, 60 s with
// problems, else the idle interval; never past the next due pass.
PassOutcome finish_pass(const SyncReport& report, const When& when, WaitDuration idle_interval,
                        Clock::Monotonic::time_point mono_now, std::uint64_t unix_seconds, std::uint64_t minute);

// The state and note of a finished pass: a held question first, then a full
// storage, then the first problem, then the first odd file; else Up to date.
std::pair<SyncState, std::string> pass_state_and_note(const SyncReport& report);

// Whether a pass carried out steps: sent, fetched, moved, kept both, removed
// or cleared some file.
bool carried_out_steps(const SyncReport& report);

// The report a finished pass shows: its own when it carried out steps; else
// its own with the step counts of the last report that carried out steps, so
// that a pass with nothing to do (woken, say, by this computer's own changes
// coming back) does not wipe out what the last one did. What the person must
// see now (questions, problems, odd names, a full storage) is always the
// pass's own.
SyncReport report_to_show(const SyncReport& pass, const std::optional<SyncReport>& last_with_steps);

// What a failed pass leads to.
struct ErrorOutcome {
    SyncStatus status;
    WaitDuration timeout{};
    std::uint64_t next_backoff = 0;  // seconds: the wait after the next Offline
};

inline constexpr std::uint64_t kFirstOfflineBackoff = 5;
inline constexpr std::uint64_t kLongestOfflineBackoff = 300;

// Offline (waiting `backoff`, which then doubles up to 300 s), SignedOut
// (30 s) or Attention (60 s). The back-off is unchanged but for Offline.
ErrorOutcome error_outcome(const SyncError& error, std::uint64_t backoff);

// The pair's outcome merged into the cycle's report; a `Network` or
// `SignedOut` error is not merged (it ends the cycle) and comes back.
std::optional<SyncError> merge_pair_outcome(SyncReport& into, const Result<SyncReport>& outcome,
                                            std::string_view there);

}  // namespace dravik
