/*
 * Computes pause deadlines and keeps the pause state. set_paused records paused and pause_until in
 * the shared state, rebuilds the tray and tells the runner. With a deadline, it also starts
 * pause_timer_thread, which polls until the deadline passes or pause_until changes. sync_now
 * clears a pause before it sends SyncNow. The deadline for "tomorrow" is found by trying each UTC
 * offset the local zone uses near the target time.
 */
#include "shell/pause.hpp"

#include "shell/runner_control.hpp"
#include "shell/tray_menu.hpp"

#include <chrono>
#include <ctime>
#include <set>

namespace dravik::shell {
namespace {

constexpr std::int64_t kDay = 86400;
// This sets how precisely the timer resumes: the resume comes up to 20 seconds after the deadline.
constexpr std::int64_t kCheckSeconds = 20;

std::int64_t wall_seconds(Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

bool same_local_time(std::time_t instant, const std::tm& wanted) {
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr) return false;
    // All six fields must match, so a time that the zone skips, or shows differently, is rejected.
    return local.tm_year == wanted.tm_year && local.tm_mon == wanted.tm_mon && local.tm_mday == wanted.tm_mday &&
           local.tm_hour == wanted.tm_hour && local.tm_min == wanted.tm_min && local.tm_sec == wanted.tm_sec;
}

// The instants that the local zone shows as `wanted`, earliest first: every
// UTC offset the zone uses within a day of it gives one candidate, kept when
// the zone really shows it as that local time.
std::set<std::int64_t> local_instants(const std::tm& wanted) {
    std::tm as_utc = wanted;
    // timegm reads the wanted time as if it were UTC. The real instant is that value minus the
    // zone's offset at that moment.
    const std::time_t naive = timegm(&as_utc);
    std::set<std::int64_t> found;
    if (naive == static_cast<std::time_t>(-1)) return found;
    std::set<long> offsets;
    // Probes every 30 minutes across two days, 97 probes in all, to collect the offsets on both
    // sides of a clock change.
    for (std::int64_t probe = -kDay; probe <= kDay; probe += 1800) {
        const std::time_t at = naive + probe;
        std::tm local{};
        if (localtime_r(&at, &local) != nullptr) offsets.insert(local.tm_gmtoff);
    }
    for (const long offset : offsets) {
        const std::time_t candidate = naive - offset;
        // For example, with 06:00 and an offset of +3600 the candidate is 05:00 UTC, kept only if
        // the zone shows it as 06:00. A skipped 06:00 matches no offset, and a repeated one
        // matches two.
        if (same_local_time(candidate, wanted)) found.insert(candidate);
    }
    return found;
}

std::int64_t tomorrow_morning(std::int64_t now) {
    const std::time_t current = static_cast<std::time_t>(now);
    std::tm today{};
    if (localtime_r(&current, &today) == nullptr) return now + kDay;
    // The next calendar day, month and year ends included, at 06:00:00.
    std::tm next{};
    next.tm_year = today.tm_year;
    next.tm_mon = today.tm_mon;
    // timegm works in UTC, so it only rolls the date over. January 31 + 1 becomes February 1, and
    // December 31 + 1 becomes January 1.
    next.tm_mday = today.tm_mday + 1;
    next.tm_hour = 12;
    const std::time_t noon = timegm(&next);  // normalises the date
    std::tm normal{};
    if (noon == static_cast<std::time_t>(-1) || gmtime_r(&noon, &normal) == nullptr) return now + kDay;
    normal.tm_hour = 6;
    normal.tm_min = 0;
    normal.tm_sec = 0;
    const auto instants = local_instants(normal);
    if (instants.empty()) return now + kDay;
    // The set is ordered, so begin() is the earliest of the candidate instants.
    return *instants.begin();
}

}  // namespace

std::optional<std::int64_t> pause_deadline(std::string_view how, Clock& clock) {
    if (how == "hour") return static_cast<std::int64_t>(unix_now(clock)) + 3600;
    if (how == "tomorrow") return tomorrow_morning(wall_seconds(clock));
    return std::nullopt;
}

void set_paused(App& app, bool paused, std::optional<std::int64_t> deadline) {
    if (!app.shared) return;
    app.shared->paused.set(paused);
    // A resume always clears the deadline, whatever deadline was passed in.
    const std::optional<std::int64_t> until = paused ? deadline : std::nullopt;
    app.shared->pause_until.set(until);
    rebuild_tray_on_main_thread(app);
    send_control(app, paused ? RunnerCommand::Pause : RunnerCommand::Resume);
    if (until && app.services.start_thread) {
        // The thread captures the deadline by value and the App by reference.
        app.services.start_thread([&app, at = *until] { pause_timer_thread(app, at); });
    }
}

void sync_now(App& app) {
    if (!app.shared) return;
    // The control slot holds a sender only while a runner runs. Without one, the pause is left as
    // it is.
    if (app.shared->control.get().has_value() && app.shared->paused.get()) {
        app.shared->paused.set(false);
        app.shared->pause_until.set(std::nullopt);  // a timer thread ends at its next check
        rebuild_tray_on_main_thread(app);
    }
    send_control(app, RunnerCommand::SyncNow);
}

void pause_timer_thread(App& app, std::int64_t deadline) {
    Clock& clock = *app.services.clock;
    for (;;) {
        // The timer sleeps before its first check, so even a deadline already past resumes only
        // after 20 seconds.
        clock.sleep_for(std::chrono::seconds(kCheckSeconds));
        const auto until = app.shared->pause_until.get();
        // Ended or replaced: a newer timer, if any, watches the newer deadline.
        if (!until || *until != deadline) return;
        if (static_cast<std::int64_t>(unix_now(clock)) >= deadline) {
            // set_paused(false) clears pause_until. Any other timer holding this same deadline
            // then ends at its next check.
            set_paused(app, false, std::nullopt);
            return;
        }
    }
}

}  // namespace dravik::shell
