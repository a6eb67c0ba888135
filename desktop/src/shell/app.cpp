/*
 * Helpers over App that tolerate an unset window or shared state: they do nothing, fall back to
 * "en", or answer none.
 */
#include "shell/app.hpp"

namespace dravik::shell {

std::string current_lang(App& app) { return app.shared ? app.shared->lang.get() : std::string("en"); }

void hide_on_close(App& app) {
    if (app.services.window != nullptr) app.services.window->hide();
}

void show_main_window(App& app) {
    platform::Window* window = app.services.window;
    if (window == nullptr) return;
    window->show();
    window->unminimize();
    window->focus();
}

std::optional<std::filesystem::path> sync_folder_path(App& app) {
    if (!app.shared) return std::nullopt;
    // Settings are loaded from disk on each call, so the result reflects the latest saved root.
    auto config = load_config(app.shared->state_dir);
    if (!config) return std::nullopt;
    return config->root;
}

}  // namespace dravik::shell
