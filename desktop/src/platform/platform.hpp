// The services the desktop shell stands on, made once at start.
#pragma once

#include "app_config.hpp"
#include "platform/folder_picker.hpp"
#include "platform/login_items.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "platform/worker_pool.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace dravik::platform {

struct Platform {
    std::unique_ptr<MainThread> main_thread;
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<Window> window;  // the window of `AppConfig::window`, created hidden
    std::unique_ptr<Tray> tray;      // no icon until `Tray::create`
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<LoginItems> login_items;
    std::unique_ptr<FolderPicker> folder_picker;
};

struct PlatformOptions {
    // Writes each page call and refusal to standard error; for tests.
    bool trace_bridge = false;
    // How long the page is kept after the window was hidden.
    std::chrono::seconds release_page_after{60};
};

// Opens the display and builds every service on the calling thread, which
// becomes the main thread. Fails with a description when there is no display.
std::expected<Platform, std::string> make_platform(const AppConfig& config, const PlatformOptions& options);

}  // namespace dravik::platform
