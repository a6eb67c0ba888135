// dravik: the desktop shell's entry. Builds the platform services, the tray
// and the window, wires the page's commands and runs the event loop.

#include "app_config.hpp"
#include "platform/platform.hpp"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dravik::platform::CommandAnswer;
using dravik::platform::MenuEntry;
using dravik::platform::Platform;
using dravik::platform::Reply;

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The tray's words until the shell's text table takes over.
std::vector<MenuEntry> tray_menu() {
  return {
      MenuEntry::item("status", "Starting", false),
      MenuEntry::separator(),
      MenuEntry::item("open", "Open dravik folder"),
      MenuEntry::item("web", "Open dravik on the web"),
      MenuEntry::separator(),
      MenuEntry::item("now", "Sync now"),
      MenuEntry::submenu("Pause", {MenuEntry::item("pause_hour", "For 1 hour"),
                                   MenuEntry::item("pause_tomorrow", "Until tomorrow morning"),
                                   MenuEntry::item("pause_always", "Until I resume")}),
      MenuEntry::separator(),
      MenuEntry::item("settings", "Settings\u2026"),
      MenuEntry::item("quit", "Quit dravik"),
  };
}

void show_main_window(Platform& platform) {
  platform.window->show();
  platform.window->unminimize();
  platform.window->focus();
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
  // Lives until the process ends: workers may still answer when the loop stops.
  static Platform platform = std::move(*made);

  platform.window->set_close_handler([] { platform.window->hide(); });
  platform.window->set_command_handler(
      [](const std::string& name, const nlohmann::json& args, const Reply& reply) {
        return handle_command(platform, name, args, reply);
      });

  dravik::platform::TrayIcon icon{"main", config.page->tray_icon, true, std::string(config.product_name)};
  if (auto created = platform.tray->create(icon, tray_menu()); !created) {
    std::fprintf(stderr, "dravik could not start: %s\n", created.error().c_str());
    return 1;
  }
  platform.tray->set_click_handler([](const std::string& id) {
    if (id == "quit") {
      platform.main_thread->quit(0);
    } else if (id == "settings" || id == "open") {
      show_main_window(platform);
    }
  });

  g_unix_signal_add(SIGTERM, on_signal, &platform);
  g_unix_signal_add(SIGINT, on_signal, &platform);

  if (env_flag("DRAVIK_SHOW_WINDOW")) show_main_window(platform);
  const int code = platform.main_thread->run();
  // Not returning: a detached worker may still hold the platform's services.
  std::fflush(nullptr);
  std::_Exit(code);
}
