#include "platform/linux/gtk_services.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/platform.hpp"

#include <gtk/gtk.h>

namespace dravik::platform {

std::expected<Platform, std::string> make_platform(const AppConfig& config, const PlatformOptions& options) {
  const std::string name(config.product_name);
  g_set_prgname(name.c_str());
  g_set_application_name(name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  Platform platform;
  platform.main_thread = std::make_unique<GlibMainThread>();
  platform.workers = std::make_unique<WorkerPool>();
  auto window = std::make_unique<WebKitWindow>(config, *platform.main_thread, options.trace_bridge);
  platform.folder_picker = std::make_unique<GtkFolderPicker>(*platform.main_thread, window->gtk_window());
  platform.window = std::move(window);
  platform.tray = std::make_unique<IndicatorTray>(*platform.main_thread, name);
  platform.notifier = std::make_unique<LibnotifyNotifier>(*platform.main_thread, name, options.trace_bridge);
  platform.login_items = std::make_unique<XdgAutostart>(default_autostart_folder(), name,
                                                        std::string(config.description), running_program_path());
  return platform;
}

}  // namespace dravik::platform
