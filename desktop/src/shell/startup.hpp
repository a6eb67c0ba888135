// Start-up: where the state lives, whether syncing was started, and the
// setup step that runs once before the event loop.
#pragma once

#include "shell/app.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dravik::shell {

// Reads an environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// The state folder: DRAVIK_STATE as it stands (also when empty); else
// $XDG_DATA_HOME/dravik when that is an absolute path; else
// $HOME/.local/share/dravik. Fails when none of them can be told.
std::expected<std::filesystem::path, std::string> choose_state_folder(const EnvReader& env);

// Creates the state folder with mode 0700 (it holds the sign-in tokens) and
// its missing parents the usual way. An existing folder of this user's is made
// owner-only; one of someone else's keeps its modes.
std::expected<void, std::string> create_state_folder(const std::filesystem::path& folder);

// True when the state database in the folder has the meta key "started";
// creates an empty database there when it is missing.
bool was_started(const std::filesystem::path& state_folder);

// Syncing was started: the settings load, the token file loads and the
// database says "started".
bool sync_was_started(const std::filesystem::path& state_folder);

// The nearest enclosing application bundle of the program's path (a folder
// whose name's extension is exactly "app"), when it lies on an installer
// volume ("/Volumes/...") or in a translocated place ("/AppTranslocation/").
std::optional<std::filesystem::path> installer_location_of(const std::filesystem::path& program);

// The running program's installer location. Installer volumes and
// translocated copies are a Mac's; on Linux the program runs where it was
// put, so this answers none.
std::optional<std::filesystem::path> installer_location();

// What setup does once the tray is built.
struct StartPlan {
    bool refresh_login = false;  // enable open-at-login again when it is on
    bool start_runner = false;
    bool show_window = false;
};
StartPlan plan_start(bool from_installer, bool started);

// Once, on the main thread, before the event loop: state folder, language,
// `Shared`, tray, open-at-login, then the runner or the window.
std::expected<void, std::string> setup_app(App& app, const EnvReader& env);

}  // namespace dravik::shell
