// dravik: the desktop shell's entry. Builds the platform services, hands
// them to the shell, runs its setup and then the event loop.

#include "app_config.hpp"
#include "dravik/clock.hpp"
#include "dravik/system.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/engine_runner.hpp"
#include "shell/startup.hpp"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using dravik::platform::CommandAnswer;
using dravik::platform::Platform;
using dravik::platform::Reply;

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// What the page's commands need besides the shell's own services.
dravik::shell::CommandServices command_services(Platform& platform) {
  dravik::shell::CommandServices services;
  services.picker = platform.folder_picker.get();
  services.run_async = [&platform](std::function<void()> job) { platform.workers->submit(std::move(job)); };
  services.commands = &dravik::real_command_runner();
  services.random = &dravik::system_random();
  services.env = dravik::shell::process_env();
  services.home = []() -> std::optional<std::filesystem::path> {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
  };
  services.server_url = DRAVIK_SERVICE_URL;
  services.commit = DRAVIK_COMMIT;
  services.built = DRAVIK_BUILT;
  services.bundle_identifier = DRAVIK_IDENTIFIER;
  services.unix_now = [] { return static_cast<std::int64_t>(dravik::unix_now()); };
  return services;
}

dravik::shell::Services shell_services(Platform& platform, const dravik::AppConfig& config) {
  dravik::shell::Services services;
  services.main_thread = platform.main_thread.get();
  services.window = platform.window.get();
  services.tray = platform.tray.get();
  services.notifier = platform.notifier.get();
  services.login_items = platform.login_items.get();
  services.opener = &dravik::real_system_opener();
  services.clock = &dravik::real_clock();
  services.open_runner = dravik::shell::open_engine_runner;
  services.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  services.exit = [&platform](int code) { platform.main_thread->quit(code); };
  services.tray_png = config.page->tray_icon;
  services.installer_location = dravik::shell::installer_location;
  services.account_site = DRAVIK_ACCOUNT_SITE;
  return services;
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

  auto made = dravik::platform::make_platform(config, options);
  if (!made) {
    std::fprintf(stderr, "dravik could not start: %s\n", made.error().c_str());
    return 1;
  }
  // Both live until the process ends: workers and the runner may still reach
  // them when the loop stops.
  static Platform platform = std::move(*made);
  static dravik::shell::App app(shell_services(platform, config));

  // A close request only hides the window; the tray icon and the process stay.
  platform.window->set_close_handler([] { dravik::shell::hide_on_close(app); });
  static dravik::shell::Commands commands{app, command_services(platform)};
  platform.window->set_command_handler(
      [](const std::string& name, const nlohmann::json& args, const Reply& reply) {
        return dravik::shell::dispatch_command(commands, name, args, reply);
      });

  // Setup runs before the loop, so `Shared` exists before the page can call.
  if (auto set_up = dravik::shell::setup_app(app, dravik::shell::process_env()); !set_up) {
    std::fprintf(stderr, "dravik could not start: %s\n", set_up.error().c_str());
    return 1;
  }

  std::thread([] { dravik::shell::update_checker(commands); }).detach();

  g_unix_signal_add(SIGTERM, on_signal, &platform);
  g_unix_signal_add(SIGINT, on_signal, &platform);

  if (env_flag("DRAVIK_SHOW_WINDOW")) dravik::shell::show_main_window(app);
  const int code = platform.main_thread->run();
  // Not returning: a detached worker may still hold the platform's services.
  std::fflush(nullptr);
  std::_Exit(code);
}
