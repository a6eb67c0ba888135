// The shell's side of the runner: at most one runs at a time, and its
// presence is the sender in `Shared::control`.
#pragma once

#include "dravik/runner/runner_command.hpp"
#include "shell/app.hpp"

namespace dravik::shell {

// Starts a runner unless one runs. Unreadable settings start nothing and show
// nothing; a main folder that cannot be opened becomes a SignedOut or
// Attention status with the error's text.
void start_sync(App& app);

// Sends the code to the running runner; nothing when none runs.
void send_control(App& app, RunnerCommand code);

// Sends Stop and waits up to 50 times 100 ms for the runner to clear its slot.
void stop_sync_wait(App& app);

}  // namespace dravik::shell
