// The application handle: the platform services the shell stands on and the
// application state. Everything reaches the shell's state through it, from
// any thread; the services are seams, so the shell runs in tests without a
// display.
#pragma once

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/local/system.hpp"
#include "dravik/runner/runner_command.hpp"
#include "dravik/runner/status.hpp"
#include "platform/login_items.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "shell/shared.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace dravik::shell {

// What opening the dravik folder gives the shell: the engine's two speed
// limiters, and the runner's loop over that engine, run on the runner thread
// until Stop arrives.
struct OpenedRunner {
    Throttles throttles;
    std::function<void(RunnerSender sender, RunnerReceiver receiver, StatusListener listener)> run;
};

// Opens the dravik folder's engine from the settings.
using RunnerOpener = std::function<Result<OpenedRunner>(const Config& config)>;

struct Services {
    platform::MainThread* main_thread = nullptr;
    platform::Window* window = nullptr;
    platform::Tray* tray = nullptr;
    platform::Notifier* notifier = nullptr;
    platform::LoginItems* login_items = nullptr;
    SystemOpener* opener = nullptr;
    Clock* clock = nullptr;
    RunnerOpener open_runner;
    // Starts `body` on a detached thread of its own (the runner, pause timers).
    std::function<void(std::function<void()> body)> start_thread;
    // Ends the application with the code, without waiting for the runner.
    std::function<void(int code)> exit;
    // The tray picture (PNG, 44 x 44).
    std::span<const unsigned char> tray_png;
    // The running bundle when started from an installer volume; none elsewhere.
    std::function<std::optional<std::filesystem::path>()> installer_location;
    // The account site's built-in address, without a trailing "/".
    std::string account_site;
};

struct App {
    explicit App(Services with) : services(std::move(with)) {}

    Services services;
    // Set once by setup, before the event loop runs and before the page can
    // call; lives until the process ends.
    std::unique_ptr<Shared> shared;
};

// A copy of `Shared::lang`.
std::string current_lang(App& app);

// The window's close request: only hides it, so the tray icon and the
// process stay. Quitting is the tray menu's Quit.
void hide_on_close(App& app);

// Shows the main window, un-minimises and focuses it. Callable from any thread.
void show_main_window(App& app);

// The settings' `root`, or none when the settings cannot be loaded.
std::optional<std::filesystem::path> sync_folder_path(App& app);

}  // namespace dravik::shell
