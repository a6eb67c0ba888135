// dravik: the desktop shell's entry. Builds the platform services, hands
// them to the shell, runs its setup and then the event loop.

#include "app_config.hpp"
#include "dravik/clock.hpp"
#include "dravik/system.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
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

// The commands the platform alone can answer; the others belong to the sync
// shell and are refused plainly until it is there.
bool handle_command(Platform& platform, const std::string& name, const nlohmann::json& args, const Reply& reply) {
  if (name == "choose_folder") {
    platform.folder_picker->choose([answer = reply](std::optional<std::string> path) {
      answer(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
    });
    return true;
  }
  if (name == "set_login") {
    const auto on = args.find("on");
    if (on == args.end()) {
      reply(std::unexpected("command set_login missing required key on"));
      return true;
    }
    if (!on->is_boolean()) {
      reply(std::unexpected("invalid args `on` for command `set_login`: expected a boolean"));
      return true;
    }
    auto changed = on->get<bool>() ? platform.login_items->enable() : platform.login_items->disable();
    if (!changed) {
      reply(std::unexpected(changed.error()));
      return true;
    }
    const auto enabled = platform.login_items->is_enabled();
    reply(nlohmann::json(enabled ? *enabled : on->get<bool>()));
    return true;
  }
  reply(std::unexpected(name + " is not available in this build yet"));
  return true;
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
  platform.window->set_command_handler(
      [](const std::string& name, const nlohmann::json& args, const Reply& reply) {
        return handle_command(platform, name, args, reply);
      });

  // Setup runs before the loop, so `Shared` exists before the page can call.
  if (auto set_up = dravik::shell::setup_app(app, dravik::shell::process_env()); !set_up) {
    std::fprintf(stderr, "dravik could not start: %s\n", set_up.error().c_str());
    return 1;
  }

  g_unix_signal_add(SIGTERM, on_signal, &platform);
  g_unix_signal_add(SIGINT, on_signal, &platform);

  if (env_flag("DRAVIK_SHOW_WINDOW")) dravik::shell::show_main_window(app);
  const int code = platform.main_thread->run();
  // Not returning: a detached worker may still hold the platform's services.
  std::fflush(nullptr);
  std::_Exit(code);
}
