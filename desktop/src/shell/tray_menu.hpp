// The tray icon's menu, rebuilt whenever the language, the pause state or
// the known update change, and what its entries do.
#pragma once

#include "platform/tray.hpp"
#include "shell/app.hpp"

#include <expected>
#include <string>
#include <vector>

namespace dravik::shell {

// The menu's top level for this language and state: status line, update
// notice (only with an update), separator, open, web, separator, now, Resume
// (while paused) or the Pause submenu, separator, settings, quit.
std::vector<platform::MenuEntry> tray_entries(const std::string& lang, bool paused, bool has_update);

// Main thread. Builds the menu from `Shared`, creating the icon on the first
// success, then applies the last status again so the new status line shows it.
std::expected<void, std::string> build_tray(App& app);

// Posted to the main thread by other threads; a failed build is dropped.
void rebuild_tray_on_main_thread(App& app);

// Main thread: what a click on the entry with this id does.
void handle_tray_menu(App& app, const std::string& id);

}  // namespace dravik::shell
