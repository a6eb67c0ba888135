/*
 * Builds the tray menu as a list of MenuEntry values from the language, the pause flag and the
 * known update, and installs it on the tray. The icon and the click handler are made only on the
 * first successful build; later builds replace the menu. build_tray also records the status and
 * resume item ids in `Shared` and clears the last tray text, then applies the last status again so
 * the new status line is filled. handle_tray_menu routes a click by entry id to runner control,
 * pausing, the system opener or the window.
 */
#include "shell/tray_menu.hpp"

#include "shell/pause.hpp"
#include "shell/presentation.hpp"
#include "shell/runner_control.hpp"
#include "shell/texts.hpp"

namespace dravik::shell {
namespace {

using platform::MenuEntry;

// The id and the text key are kept apart so one entry can show another key's text; the text comes
// from tr, so a key missing from the table gives an empty label.
MenuEntry menu_item(const std::string& lang, const std::string& id, std::string_view key, bool enabled = true) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::item;
    entry.id = id;
    entry.text = std::string(tr(lang, key));
    entry.enabled = enabled;
    return entry;
}

// The id is the text key itself, which is the id handle_tray_menu matches.
MenuEntry menu_item(const std::string& lang, std::string_view key) { return menu_item(lang, std::string(key), key); }

MenuEntry separator() {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::separator;
    return entry;
}

// The submenu itself has no id; only its three children have ids, each equal to its key.
MenuEntry pause_submenu(const std::string& lang) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::submenu;
    entry.text = std::string(tr(lang, "pause_for"));
    entry.children = {menu_item(lang, "pause_hour"), menu_item(lang, "pause_tomorrow"),
                      menu_item(lang, "pause_always")};
    return entry;
}

}  // namespace

std::vector<MenuEntry> tray_entries(const std::string& lang, bool paused, bool has_update) {
    std::vector<MenuEntry> menu;
    // Disabled and showing "starting" until a status is applied; its id "status" is the one
    // build_tray stores in status_item.
    menu.push_back(menu_item(lang, "status", "starting", false));
    if (has_update) menu.push_back(menu_item(lang, "update"));
    menu.push_back(separator());
    menu.push_back(menu_item(lang, "open"));
    menu.push_back(menu_item(lang, "web"));
    menu.push_back(separator());
    menu.push_back(menu_item(lang, "now"));
    // Resume carries the id "pause" and the text of "resume".
    menu.push_back(paused ? menu_item(lang, "pause", "resume") : pause_submenu(lang));
    menu.push_back(separator());
    menu.push_back(menu_item(lang, "settings"));
    menu.push_back(menu_item(lang, "quit"));
    return menu;
}

std::expected<void, std::string> build_tray(App& app) {
    // Both checks come before `Shared` or the tray is used, so setup fails cleanly when either is
    // missing.
    if (!app.shared || app.services.tray == nullptr) return std::unexpected(std::string("the tray is not ready"));
    Shared& shared = *app.shared;
    const std::string lang = current_lang(app);
    const bool paused = shared.paused.get();
    const bool has_update = shared.update.get().has_value();
    const auto menu = tray_entries(lang, paused, has_update);

    // These ids have to match those given by tray_entries ("status" for the status line and
    // "pause" for Resume); the status code finds the items by them.
    shared.status_item.set(std::string("status"));
    shared.resume_item.set(std::string("pause"));
    // The next status writes its text into the new status line even unchanged.
    shared.tray_text.set(std::string());

    platform::Tray& tray = *app.services.tray;
    // The click handler is registered only when the icon is created, and it captures `app` by
    // reference, so `app` has to outlive the tray.
    if (tray.exists()) {
        if (auto replaced = tray.set_menu(menu); !replaced) return replaced;
    } else {
        platform::TrayIcon icon{"main", app.services.tray_png, true, "dravik"};
        if (auto created = tray.create(icon, menu); !created) return created;
        tray.set_click_handler([&app](const std::string& id) { handle_tray_menu(app, id); });
    }
    // With tray_text just cleared, this writes the last status into the new status line; before
    // any status it stays at "starting".
    if (const auto status = shared.status.get()) apply_status(app, *status);
    return {};
}

void rebuild_tray_on_main_thread(App& app) {
    // With no main-thread service the rebuild is skipped, and a failed build is ignored.
    if (app.services.main_thread == nullptr) return;
    app.services.main_thread->post([&app] { (void)build_tray(app); });
}

void handle_tray_menu(App& app, const std::string& id) {
    SystemOpener* opener = app.services.opener;
    if (id == "web") {
        if (opener != nullptr) opener->open_with_system(app.services.account_site + "/");
    } else if (id == "update") {
        if (opener != nullptr) opener->open_with_system(app.services.account_site + "/download/");
    } else if (id == "now") {
        sync_now(app);
    } else if (id == "open") {
        const auto root = sync_folder_path(app);
        // Without a sync folder the window is shown in place of a folder to open.
        if (!root) {
            show_main_window(app);
        } else if (opener != nullptr) {
            opener->open_with_system(root->string());
        }
    } else if (id == "quit") {
        // Stop is only sent, not waited for, before the exit hook runs.
        send_control(app, RunnerCommand::Stop);
        if (app.services.exit) app.services.exit(0);
    } else if (id == "pause") {
        // The id "pause" belongs to the Resume item shown while paused, so a click unpauses and
        // sets no deadline.
        set_paused(app, false, std::nullopt);
    } else if (id == "pause_hour") {
        // The clock service is dereferenced here without a check, so it has to be set.
        set_paused(app, true, pause_deadline("hour", *app.services.clock));
    } else if (id == "pause_tomorrow") {
        set_paused(app, true, pause_deadline("tomorrow", *app.services.clock));
    } else if (id == "pause_always") {
        set_paused(app, true, std::nullopt);
    } else if (id == "settings") {
        // The page shows the settings screen where it has one: told now when
        // it is loaded, and by its next view when it loads only now.
        app.shared->open_settings.set(true);
        show_main_window(app);
        if (app.services.window != nullptr) app.services.window->emit("open", "settings");
    }
}

}  // namespace dravik::shell
