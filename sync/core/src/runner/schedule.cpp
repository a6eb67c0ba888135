/*
 * Decides when the runner may sync next and what status it shows meanwhile. power_test and
 * schedule_test each give a WaitDecision (a SyncWait to publish plus how long to sleep), or none
 * when syncing may go ahead. finish_pass and error_outcome turn a pass's report or an error into a
 * status and the next timeout. Arithmetic on seconds and time points saturates at the type's
 * maximum instead of wrapping, so huge configured values give long waits, not short ones.
 * should_publish_wait and report_to_show decide whether a wait replaces the last published status
 * and which counts a quiet pass shows.
 */
#include "dravik/runner/schedule.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "dravik/base/notices.hpp"

namespace dravik {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Zero times anything is zero; otherwise b > max / a is the exact overflow test, so for example a
// = 2 with any b above max / 2 gives max.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMaxU64 / a) return kMaxU64;
    return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// Clamps to time_point::max() when the sum would pass it, so a WaitDuration::max() from
// wait_seconds means "never" rather than an overflowed time in the past.
Clock::Monotonic::time_point later(Clock::Monotonic::time_point from, WaitDuration by) {
    const auto room = Clock::Monotonic::time_point::max() - from;
    if (by > room) return Clock::Monotonic::time_point::max();
    return from + std::chrono::duration_cast<Clock::Monotonic::duration>(by);
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

SyncWait make_wait(std::string why, std::optional<std::uint64_t> at, const When& when) {
    return SyncWait{std::move(why), at, when.from, when.to};
}

// Needs a non-empty list; every caller checks empty() first.
std::string first_item(const PathReasons& items) { return items.front().first + ": " + items.front().second; }

}  // namespace

// Any count at or above max().count() / 1e9 becomes WaitDuration::max(), so converting seconds
// into the duration's ticks can never overflow.
WaitDuration wait_seconds(std::uint64_t seconds) {
    constexpr std::uint64_t most = static_cast<std::uint64_t>(WaitDuration::max().count() / 1'000'000'000);
    if (seconds >= most) return WaitDuration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Accepts one optional leading '+' followed by decimal digits only. Empty text, any other
// character, or a value past u64 gives 60. For example, "+90" gives 90, "1e3" gives 60, and "0"
// gives 0. The check before each step keeps value * 10 + digit within u64.
std::uint64_t minute_seconds(std::optional<std::string_view> env_value) {
    constexpr std::uint64_t fallback = 60;
    if (!env_value) return fallback;
    std::string_view text = *env_value;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMaxU64 - digit) / 10) return fallback;
        value = value * 10 + digit;
    }
    return value;
}

// The result is the number of seconds one schedule minute lasts: power_test rechecks after one
// such minute, an every period is when.every of them, and the hours cap is ten.
std::uint64_t minute_seconds() {
    auto value = env_text("DRAVIK_SYNC_MINUTE");
    return value ? minute_seconds(std::string_view(*value)) : minute_seconds(std::nullopt);
}

// A failed localtime_r gives a default-built value. Seconds are clamped to 59 because tm_sec may
// be 60 on a leap second.
LocalTimeOfDay local_time_of_day(Clock::Wall::time_point when) {
    const std::time_t seconds = Clock::Wall::to_time_t(when);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    return LocalTimeOfDay{local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)};
}

// It is consulted only when config.battery is set. When an environment value is given, it decides
// alone: "1" means battery, and any other value means syncing goes ahead without asking the power
// source or low-power mode. The wait has no due time and rechecks after one minute.
std::optional<WaitDecision> power_test(const Config& config, std::optional<std::string_view> env_battery,
                                       PowerSource& power, std::uint64_t minute) {
    if (!config.battery) return std::nullopt;
    std::optional<std::string> why;
    if (env_battery) {
        if (*env_battery == "1") why = "battery";
    } else if (power.on_battery()) {
        why = "battery";
    } else if (power.low_power_mode()) {
        why = "lowpower";
    }
    if (!why) return std::nullopt;
    return WaitDecision{make_wait(std::move(*why), std::nullopt, config.when), wait_seconds(minute)};
}

// Hours are taken mod 24. Equal ends mean the whole day; from < to is the span [from, to);
// otherwise the window wraps midnight. For example, with from 22 and to 6, hours 23 and 3 are
// inside but 6 is not.
bool in_hours_window(std::uint32_t from, std::uint32_t to, int hour) {
    const auto f = static_cast<int>(from % 24);
    const auto t = static_cast<int>(to % 24);
    if (f == t) return true;
    if (f < t) return f <= hour && hour < t;
    return hour >= f || hour < t;
}

// In manual mode it waits an hour at a time with no due time. In every mode it waits until
// next_due, publishing the due unix time rounded down to whole seconds and sleeping at most an
// hour; with no due time yet, or one already passed, it gives none. An unknown mode also gives
// none, so the pass runs.
std::optional<WaitDecision> schedule_test(const When& when, const ScheduleNow& now) {
    if (when.mode == "manual") {
        return WaitDecision{make_wait("manual", std::nullopt, when), std::chrono::seconds(3600)};
    }
    if (when.mode == "every") {
        if (!now.next_due || now.mono >= *now.next_due) return std::nullopt;
        const WaitDuration left = *now.next_due - now.mono;
        const auto whole = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(left).count());
        return WaitDecision{make_wait("every", saturating_add(now.unix_seconds, whole), when),
                            std::min<WaitDuration>(left, std::chrono::seconds(3600))};
    }
    if (when.mode == "hours") {
        if (in_hours_window(when.from, when.to, now.local.hour)) return std::nullopt;
        const auto f = static_cast<std::int64_t>(when.from % 24);
        // The number of hours until the window opens. For example, with from 9 and local time
        // 22:30:15, hours = (9 - 22 + 24) % 24 = 11 and delay = 39600 - 1815 = 37785 seconds. The
        // floor of one second keeps the delay positive.
        const std::int64_t hours = (f - now.local.hour + 24) % 24;
        const std::int64_t delay = std::max<std::int64_t>(1, hours * 3600 - (now.local.minute * 60 + now.local.second));
        const auto delay_seconds = static_cast<std::uint64_t>(delay);
        // The sleep is capped at ten schedule minutes, so the window is looked at again at least
        // that often, while the published time still names its opening.
        return WaitDecision{make_wait("hours", saturating_add(now.unix_seconds, delay_seconds), when),
                            std::min(wait_seconds(delay_seconds), wait_seconds(saturating_mul(10, now.minute)))};
    }
    return std::nullopt;
}

// An Attention or SignedOut status is replaced only by a battery or low-power wait. A Waiting
// status equal to the new wait is not published again, and anything else is.
bool should_publish_wait(const std::optional<Published>& last, const SyncWait& wait) {
    if (!last) return true;
    if (last->state == SyncState::Attention || last->state == SyncState::SignedOut) {
        return wait.why == "battery" || wait.why == "lowpower";
    }
    if (last->state == SyncState::Waiting && last->wait == wait) return false;
    return true;
}

std::string wait_note(const SyncWait& wait) {
    if (wait.why == "hours") {
        return "Syncs between " + std::to_string(wait.from) + ":00 and " + std::to_string(wait.to) + ":00.";
    }
    if (wait.why == "manual") return "Syncs when you press Sync now.";
    if (wait.why == "battery") return "On battery power. Syncing waits until this computer is plugged in.";
    if (wait.why == "lowpower") return "Low Power Mode is on. Syncing waits until it is off.";
    return "Waiting for the next sync.";
}

SyncStatus waiting_status(const SyncWait& wait) {
    SyncStatus status = make_status(SyncState::Waiting, wait_note(wait));
    status.wait = wait;
    return status;
}

// The order of these tests sets the priority: held local removals, then held remote ones, a full
// quota, problems, odd items, then settling. Only the first problem or odd item is shown in the
// note.
std::pair<SyncState, std::string> pass_state_and_note(const SyncReport& report) {
    if (report.held > 0) {
        return {SyncState::Attention,
                std::to_string(report.held) + " files were removed from this computer. Remove them from dravik too?"};
    }
    if (report.held_in > 0) {
        return {SyncState::Attention,
                std::to_string(report.held_in) + " files were removed in dravik. Remove them from this computer too?"};
    }
    if (report.full) return {SyncState::Attention, std::string(kFullText)};
    if (!report.problems.empty()) return {SyncState::Attention, first_item(report.problems)};
    if (!report.odd.empty()) return {SyncState::Attention, first_item(report.odd)};
    // A file still being written: the next pass follows in a moment.
    if (!report.settling_paths.empty()) return {SyncState::Syncing, "Looking for changes"};
    return {SyncState::UpToDate, "Up to date"};
}

// The timeout is 3 s when the pass asks to run again, 60 s after problems, and the idle interval
// otherwise; it is then capped by the time left until next_due. For example, with every = 5 and
// minute = 60, the period is 300, the wait shows unix + 300, and the timeout is min(idle, 300 s).
// An every of 0 counts as 1.
PassOutcome finish_pass(const SyncReport& report, const When& when, WaitDuration idle_interval,
                        Clock::Monotonic::time_point mono_now, std::uint64_t unix_seconds, std::uint64_t minute) {
    PassOutcome outcome;
    auto [state, note] = pass_state_and_note(report);
    outcome.status = make_status(state, note);
    outcome.status.report = report;

    if (report.again) {
        outcome.timeout = std::chrono::seconds(3);
    } else if (!report.problems.empty()) {
        outcome.timeout = std::chrono::seconds(60);
    } else {
        outcome.timeout = idle_interval;
    }

    if (when.mode == "manual") {
        outcome.status.wait = make_wait("manual", std::nullopt, when);
    } else if (when.mode == "every") {
        const std::uint64_t period = saturating_mul(minute, std::max<std::uint32_t>(when.every, 1));
        outcome.status.wait = make_wait("every", saturating_add(unix_seconds, period), when);
        outcome.next_due = later(mono_now, wait_seconds(period));
    } else if (when.mode == "hours") {
        outcome.status.wait = make_wait("hours", std::nullopt, when);
    }

    // Only every mode sets next_due here. A due time already passed caps the timeout at zero.
    if (outcome.next_due) {
        const WaitDuration left =
            *outcome.next_due > mono_now ? WaitDuration(*outcome.next_due - mono_now) : WaitDuration::zero();
        outcome.timeout = std::min(outcome.timeout, left);
    }
    return outcome;
}

// Only counts that changed files count here; same, held and odd items do not.
bool carried_out_steps(const SyncReport& report) {
    return report.sent != 0 || report.fetched != 0 || report.moved != 0 || report.kept_both != 0 ||
           report.removed_here != 0 || report.removed_there != 0 || report.cleared != 0;
}

// A pass that did nothing shows the step counts of the last pass that did something, while keeping
// its own problems, odd items and flags. When there was no such pass, it is shown as it is.
SyncReport report_to_show(const SyncReport& pass, const std::optional<SyncReport>& last_with_steps) {
    if (carried_out_steps(pass) || !last_with_steps) return pass;
    SyncReport shown = pass;
    shown.sent = last_with_steps->sent;
    shown.fetched = last_with_steps->fetched;
    shown.moved = last_with_steps->moved;
    shown.kept_both = last_with_steps->kept_both;
    shown.removed_here = last_with_steps->removed_here;
    shown.removed_there = last_with_steps->removed_there;
    shown.cleared = last_with_steps->cleared;
    return shown;
}

// A network error waits backoff seconds and doubles the backoff for the next try, up to
// kLongestOfflineBackoff (for example 5, 10, 20). Every other kind leaves the backoff as it was:
// signed out retries after 30 s, and anything else needs attention and retries after 60 s.
ErrorOutcome error_outcome(const SyncError& error, std::uint64_t backoff) {
    ErrorOutcome outcome;
    outcome.next_backoff = backoff;
    switch (error.kind) {
        case ErrorKind::Network:
            outcome.status =
                make_status(SyncState::Offline, "No connection to dravik. Trying again soon. (" + error.text + ")");
            outcome.timeout = wait_seconds(backoff);
            outcome.next_backoff = std::min(saturating_mul(backoff, 2), kLongestOfflineBackoff);
            break;
        case ErrorKind::SignedOut:
            outcome.status = make_status(SyncState::SignedOut, error_text(error));
            outcome.timeout = std::chrono::seconds(30);
            break;
        default:
            outcome.status = make_status(SyncState::Attention, error_text(error));
            outcome.timeout = std::chrono::seconds(60);
            break;
    }
    return outcome;
}

// Folds one pair's result into the combined report, labelling its items and settling paths with
// `there`. A network or signed-out error is returned so the caller treats it as an error of the
// whole run. Any other error becomes one problem row labelled `there`, and merging goes on.
std::optional<SyncError> merge_pair_outcome(SyncReport& into, const Result<SyncReport>& outcome,
                                            std::string_view there) {
    if (outcome) {
        add_counts(into, *outcome);
        append_labelled_items(into.odd, outcome->odd, there);
        append_labelled_items(into.problems, outcome->problems, there);
        for (const auto& path : outcome->settling_paths) into.settling_paths.push_back(std::string(there) + "/" + path);
        into.again = into.again || outcome->again;
        into.full = into.full || outcome->full;
        return std::nullopt;
    }
    const SyncError& error = outcome.error();
    if (error.is(ErrorKind::Network) || error.is(ErrorKind::SignedOut)) return error;
    into.problems.emplace_back(std::string(there), error_text(error));
    return std::nullopt;
}

}  // namespace dravik
