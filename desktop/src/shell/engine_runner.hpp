// The real runner: the dravik folder's engine and the runner's loop over it.
#pragma once

#include "shell/app.hpp"

namespace dravik::shell {

// Opens the engine of `config`'s dravik folder; the runner it gives runs the
// sync core's loop on that engine.
Result<OpenedRunner> open_engine_runner(const Config& config);

}  // namespace dravik::shell
