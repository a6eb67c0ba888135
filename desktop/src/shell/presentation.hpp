// Every status the shell learns of passes through here: the tray's status
// line and tooltip, the status kept for the window, a notification when the
// person is needed, and the page's "status" event.
#pragma once

#include "dravik/runner/status.hpp"
#include "shell/app.hpp"

#include <string_view>

namespace dravik::shell {

// The alert key a status calls for: "a_out", "a_stop", "a_held", "a_full" or
// "a_files"; the empty text for Syncing and UpToDate (the alert is cleared);
// none for Offline, Paused and Waiting (the alert is left as it is).
std::optional<std::string_view> alert_key(const SyncStatus& status);

// Whether a status may post a notification. A status the person brought about
// themselves (signing out) tells them nothing new: its alert is kept, so the
// same alert later posts nothing either, but nothing is posted for it.
enum class Notify { WhenNew, Never };

// Runs on the caller's thread (the runner's statuses on the runner thread);
// never fails towards the caller. Takes one member's lock at a time and none
// while reading the settings, posting or emitting.
void apply_status(App& app, const SyncStatus& status, Notify notify = Notify::WhenNew);

}  // namespace dravik::shell
