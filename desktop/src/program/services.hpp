// What the program hands the shell: the platform's services, the system's
// seams and the build's fixed values. The program `dravik` and the display
// tests that drive the real shell build it the same way.
#pragma once

#include "app_config.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace dravik::program {

shell::Services shell_services(platform::Platform& platform, const AppConfig& config);
shell::CommandServices command_services(platform::Platform& platform);

}  // namespace dravik::program
