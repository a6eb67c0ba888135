// Pausing syncing for an hour, until six the next morning, or until resumed.
// The state lives only in memory: every start begins unpaused.
#pragma once

#include "dravik/base/clock.hpp"
#include "shell/app.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::shell {

// The deadline in Unix seconds for `how`: exactly "hour" now + 3600;
// exactly "tomorrow" 06:00 local time on the day after today's local date
// (the earlier instant when 06:00 happens twice, now + 86400 when the clocks
// jump over it); anything else none.
std::optional<std::int64_t> pause_deadline(std::string_view how, Clock& clock);

// Sets the pause state, rebuilds the tray on the main thread, sends Pause or
// Resume to the runner, and with a deadline starts a timer thread that
// resumes once the deadline has passed.
void set_paused(App& app, bool paused, std::optional<std::int64_t> deadline);

// Sync now. A paused runner ends its pause on it and syncs, so the pause ends
// here too, before the code goes out (the runner's next status then finds it
// ended), and the tray offers Pause again. Without a runner nothing changes.
void sync_now(App& app);

// The timer's body: checks every 20 s; ends when the pause was ended or
// replaced, and resumes when its deadline is reached.
void pause_timer_thread(App& app, std::int64_t deadline);

}  // namespace dravik::shell
