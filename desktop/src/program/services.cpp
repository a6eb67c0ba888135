/*
 * Fills the shell's two service bundles from a built Platform, process-wide system objects and
 * build-time constants. Both bundles hold raw pointers into the platform and lambdas that capture
 * it by reference, so the platform must outlive them. Command jobs go to the worker pool, while
 * the shell's own threads start detached.
 */
#include "program/services.hpp"

#include "dravik/base/clock.hpp"
#include "dravik/local/system.hpp"
#include "shell/engine_runner.hpp"
#include "shell/startup.hpp"

#include <cstdlib>
#include <thread>

namespace dravik::program {

shell::CommandServices command_services(platform::Platform& platform) {
    shell::CommandServices services;
    services.picker = platform.folder_picker.get();
    // The job is queued on the pool, and queued jobs are dropped once the pool is destroyed.
    services.run_async = [&platform](std::function<void()> job) { platform.workers->submit(std::move(job)); };
    services.processes = &real_process_runner();
    services.random = &system_random();
    services.env = shell::process_env();
    services.home = []() -> std::optional<std::filesystem::path> {
        const char* home = std::getenv("HOME");
        // An unset or empty HOME gives no home folder rather than an empty path.
        if (home == nullptr || *home == '\0') return std::nullopt;
        return std::filesystem::path(home);
    };
    services.server_url = DRAVIK_SERVICE_URL;
    services.commit = DRAVIK_COMMIT;
    services.built = DRAVIK_BUILT;
    services.bundle_identifier = DRAVIK_IDENTIFIER;
    services.unix_now = [] { return static_cast<std::int64_t>(unix_now()); };
    return services;
}

shell::Services shell_services(platform::Platform& platform, const AppConfig& config) {
    shell::Services services;
    services.main_thread = platform.main_thread.get();
    services.window = platform.window.get();
    services.tray = platform.tray.get();
    services.notifier = platform.notifier.get();
    services.login_items = platform.login_items.get();
    services.opener = &real_system_opener();
    services.clock = &real_clock();
    services.open_runner = shell::open_engine_runner;
    services.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    // This only ends the event loop, and run() then returns the code. Nothing waits for the
    // runner.
    services.exit = [&platform](int code) { platform.main_thread->quit(code); };
    services.tray_png = config.page->tray_icon;
    services.installer_location = shell::installer_location;
    services.account_site = DRAVIK_ACCOUNT_SITE;
    return services;
}

}  // namespace dravik::program
