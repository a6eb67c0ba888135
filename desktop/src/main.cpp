// dravik: the desktop shell's entry. Builds the platform services, hands
// them to the shell, runs its setup and then the event loop.

#include "app_config.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/platform.hpp"
#include "program/services.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

#include <glib-unix.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using dravik::platform::Platform;
using dravik::platform::Reply;

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// A whole number of seconds from the environment; none when unset or not one.
std::optional<std::chrono::seconds> env_seconds(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

gboolean on_signal(gpointer data) {
    static_cast<Platform*>(data)->main_thread->quit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    const dravik::AppConfig& config = dravik::app_config();
    dravik::platform::PlatformOptions options;
    options.trace_bridge = env_flag("DRAVIK_TRACE_BRIDGE");
    if (auto seconds = env_seconds("DRAVIK_RELEASE_PAGE_AFTER")) options.release_page_after = *seconds;

    // One copy per state folder: a second start shows the first one's window
    // and ends, before it opens a window or a tray icon of its own. When the
    // folder cannot be told, setup says so below.
    static std::optional<dravik::platform::SingleInstance> instance;
    static bool show_asked = false;
    static dravik::shell::App* running = nullptr;
    if (auto folder = dravik::shell::choose_state_folder(dravik::shell::process_env()); folder && !folder->empty()) {
        auto claimed =
            dravik::platform::SingleInstance::claim(dravik::platform::instance_name(config.identifier, *folder));
        if (claimed && claimed->running_elsewhere()) {
            claimed->show_running_copy();
            std::printf("dravik is running already for %s: its window is shown.\n", folder->c_str());
            return 0;
        }
        if (claimed) {
            instance = std::move(*claimed);
            instance->on_show_asked([] {
                if (running != nullptr) {
                    dravik::shell::show_main_window(*running);
                } else {
                    show_asked = true;
                }
            });
        }
    }

    auto made = dravik::platform::make_platform(config, options);
    if (!made) {
        std::fprintf(stderr, "dravik could not start: %s\n", made.error().c_str());
        return 1;
    }
    // Both live until the process ends: workers and the runner may still reach
    // them when the loop stops.
    static Platform platform = std::move(*made);
    static dravik::shell::App app(dravik::program::shell_services(platform, config));

    // A close request only hides the window; the tray icon and the process stay.
    platform.window->set_close_handler([] { dravik::shell::hide_on_close(app); });
    // A click on a notification opens the window, where the reason is shown.
    platform.notifier->set_click_handler([] { dravik::shell::show_main_window(app); });
    static dravik::shell::Commands commands{app, dravik::program::command_services(platform)};
    platform.window->set_command_handler([](const std::string& name, const nlohmann::json& args, const Reply& reply) {
        return dravik::shell::dispatch_command(commands, name, args, reply);
    });

    // Setup runs before the loop, so `Shared` exists before the page can call.
    if (auto set_up = dravik::shell::setup_app(app, dravik::shell::process_env()); !set_up) {
        std::fprintf(stderr, "dravik could not start: %s\n", set_up.error().c_str());
        return 1;
    }

    running = &app;
    std::thread([] { dravik::shell::update_checker(commands); }).detach();

    g_unix_signal_add(SIGTERM, on_signal, &platform);
    g_unix_signal_add(SIGINT, on_signal, &platform);

    if (show_asked || env_flag("DRAVIK_SHOW_WINDOW")) dravik::shell::show_main_window(app);
    const int code = platform.main_thread->run();
    // Not returning: a detached worker may still hold the platform's services.
    std::fflush(nullptr);
    std::_Exit(code);
}
