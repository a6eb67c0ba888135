/*
 * Finds the state folder from the environment, creates it owner-only, tells from the settings, the
 * tokens and the state database whether syncing was started, and runs the one-time setup.
 * setup_app drives the rest in a fixed order: core dumps off, folder chosen and created, language
 * read from the settings, `Shared` built, tray built, then the choice made by plan_start applied
 * to open-at-login, the runner and the window. installer_location_of finds an application bundle
 * on an installer volume or a translocated path, but installer_location itself answers none here.
 */
#include "shell/startup.hpp"

#include "dravik/engine/state_db.hpp"
#include "dravik/local/file_io.hpp"
#include "dravik/local/system.hpp"
#include "dravik/service/tokens.hpp"
#include "shell/runner_control.hpp"
#include "shell/tray_menu.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace dravik::shell {

// The reader copies each value into a string at the call: an unset variable gives none, and a
// variable set to nothing gives an empty string.
EnvReader process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::expected<std::filesystem::path, std::string> choose_state_folder(const EnvReader& env) {
    // DRAVIK_STATE wins even when it is empty or relative; an empty one is turned down later by
    // create_state_folder.
    if (auto state = env("DRAVIK_STATE")) return std::filesystem::path(*state);
    // A relative XDG_DATA_HOME is passed over for HOME; XDG_DATA_HOME=/data gives /data/dravik.
    if (auto data = env("XDG_DATA_HOME"); data && std::filesystem::path(*data).is_absolute()) {
        return std::filesystem::path(*data) / "dravik";
    }
    // HOME=/home/a gives /home/a/.local/share/dravik; an empty HOME counts as unset.
    if (auto home = env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / "dravik";
    }
    return std::unexpected(std::string("no folder for the application's data: HOME is not set"));
}

std::expected<void, std::string> create_state_folder(const std::filesystem::path& folder) {
    // Of the three sources in choose_state_folder, only DRAVIK_STATE can give an empty path, so
    // the message names it.
    if (folder.empty()) return std::unexpected(std::string("the state folder DRAVIK_STATE is empty"));
    std::error_code error;
    const auto parent = folder.parent_path();
    // A bare relative name has no parent, so nothing above it is made; the error-code overload
    // reports a failure here instead of throwing.
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
        if (error) return std::unexpected(parent.string() + ": " + error.message());
    }
    // Owner-only: it holds the tokens, state.db and the trash copies. A folder
    // of ours that exists with wider modes is narrowed.
    if (auto made = make_private_folder(folder); !made) {
        return std::unexpected(folder.string() + ": " + error_text(made.error()));
    }
    if (auto narrowed = narrow_to_owner(folder); !narrowed) {
        return std::unexpected(folder.string() + ": " + error_text(narrowed.error()));
    }
    return {};
}

// Any failure to open the database or to read the flag counts as not started.
bool was_started(const std::filesystem::path& state_folder) {
    auto db = open_state_db(state_folder);
    if (!db) return false;
    auto started = get_started(*db);
    return started && *started;
}

bool sync_was_started(const std::filesystem::path& state_folder) {
    // Short-circuits left to right: the database is opened only when both the settings and the
    // tokens load.
    return load_config(state_folder).has_value() && load_tokens(state_folder).has_value() && was_started(state_folder);
}

std::optional<std::filesystem::path> installer_location_of(const std::filesystem::path& program) {
    // Walks from the program's path up toward the root and stops at the first name whose extension
    // is exactly "app", so "Foo.apps" never matches. /Volumes/X/Foo.app/Contents/MacOS/foo stops
    // at /Volumes/X/Foo.app and returns it; /Applications/Foo.app/... stops at that bundle and
    // gives none.
    for (std::filesystem::path at = program; !at.empty(); at = at.parent_path()) {
        const std::string name = at.filename().string();
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "app") == 0) {
            // Only the nearest enclosing bundle counts.
            const std::string text = at.string();
            if (text.starts_with("/Volumes/") || text.find("/AppTranslocation/") != std::string::npos) return at;
            return std::nullopt;
        }
        // At "/" the parent equals the path itself, which ends the walk; a relative path runs out
        // to empty instead.
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> installer_location() { return std::nullopt; }

// From an installer: the window is always shown and login is left alone. Otherwise login is
// refreshed and the window shows only when syncing was not started. In both cases the runner
// starts exactly when syncing was started.
StartPlan plan_start(bool from_installer, bool started) {
    StartPlan plan;
    plan.start_runner = started;
    if (from_installer) {
        // Run from an installer: leave open-at-login alone and always show the window.
        plan.show_window = true;
    } else {
        plan.refresh_login = true;
        plan.show_window = !started;
    }
    return plan;
}

std::expected<void, std::string> setup_app(App& app, const EnvReader& env) {
    // Before any secret is read: a core dump would hold the tokens.
    disable_core_dumps();
    // No Dock to leave on Linux: the tray icon is the application's only face.
    auto folder = choose_state_folder(env);
    if (!folder) return std::unexpected(folder.error());
    if (auto made = create_state_folder(*folder); !made) return made;

    auto config = load_config(*folder);
    // Settings that fail to load leave the language at English.
    std::string lang = config ? config->lang : std::string("en");
    const bool started = sync_was_started(*folder);

    // `Shared` has to exist before build_tray, which fails without it.
    app.shared = std::make_unique<Shared>(*folder, std::move(lang));
    // A tray failure ends setup before the runner starts or the window opens.
    if (auto built = build_tray(app); !built) return built;

    // Goes through the services hook, not installer_location() directly; with no hook, the program
    // counts as not run from an installer.
    const bool from_installer = app.services.installer_location && app.services.installer_location().has_value();
    const StartPlan plan = plan_start(from_installer, started);
    if (plan.refresh_login && app.services.login_items != nullptr) {
        // Written anew for the program's present place; failures change nothing.
        auto enabled = app.services.login_items->is_enabled();
        // Enabled again only when it is already on; an off setting stays off, and the result of
        // enable is ignored.
        if (enabled && *enabled) (void)app.services.login_items->enable();
    }
    if (plan.start_runner) start_sync(app);
    if (plan.show_window) show_main_window(app);
    return {};
}

}  // namespace dravik::shell
