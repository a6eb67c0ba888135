#include "platform/linux/gtk_services.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/platform.hpp"

#include <gtk/gtk.h>

namespace dravik::platform {

namespace {

// The notifications' icon: its name when the places every program looks have
// it (the notification server is another program), else the file this
// program found for itself, else none.
std::string notification_icon(const std::string& name) {
    GtkIconTheme* everyones = gtk_icon_theme_new();
    const bool known = gtk_icon_theme_has_icon(everyones, name.c_str());
    g_object_unref(everyones);
    if (known) return name;
    GtkIconInfo* found =
        gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), name.c_str(), 128, GtkIconLookupFlags(0));
    if (found == nullptr) return {};
    std::string file = gtk_icon_info_get_filename(found) != nullptr ? gtk_icon_info_get_filename(found) : "";
    g_object_unref(found);
    return file;
}

}  // namespace

std::expected<Platform, std::string> make_platform(const AppConfig& config, const PlatformOptions& options) {
    const std::string name(config.product_name);
    g_set_prgname(name.c_str());
    g_set_application_name(name.c_str());
    // Nothing this program shows needs OpenGL, and a GL driver is tens of MiB
    // of resident memory (Mesa's software one with LLVM, some 50 MiB) kept for
    // the life of the process. GTK opens one with the display only to pick
    // window visuals (GDK_GL, read once, here), so a program that is never
    // shown has none. The page is text and buttons: WebKit draws it with the
    // CPU into shared memory rather than on its DMA-BUF path (which would ask
    // GTK for GL and warn without it), so it needs no GPU render device: named
    // as one that is not there, WebKit does not load the driver only to ask it
    // for the device's name. A person's own settings are kept. WebKit reads
    // its settings when the first page is made, so they stay in the
    // environment; GTK's is not handed on to the programs this one starts.
    const bool gl_chosen = g_getenv("GDK_GL") != nullptr;
    if (!gl_chosen) g_setenv("GDK_GL", "disable", TRUE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", FALSE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (!gl_chosen) g_unsetenv("GDK_GL");
    if (!opened) return std::unexpected(std::string("cannot open the display"));

    // The application's icons: from the installed theme, or beside the program
    // (the build folder) or under its own prefix when that is not where the
    // theme looks.
    const std::string identifier(config.identifier);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (const auto program = running_program_path(); !program.empty()) {
        gtk_icon_theme_append_search_path(theme, (program.parent_path() / "icons").c_str());
        gtk_icon_theme_append_search_path(theme, (program.parent_path().parent_path() / "share" / "icons").c_str());
    }
    gtk_window_set_default_icon_name(identifier.c_str());

    Platform platform;
    platform.main_thread = std::make_unique<GlibMainThread>();
    platform.workers = std::make_unique<WorkerPool>();
    auto window =
        std::make_unique<WebKitWindow>(config, *platform.main_thread, options.trace_bridge, options.release_page_after);
    platform.folder_picker = std::make_unique<GtkFolderPicker>(*platform.main_thread, window->gtk_window());
    platform.window = std::move(window);
    platform.tray = std::make_unique<IndicatorTray>(*platform.main_thread, name, identifier + "-symbolic");
    platform.notifier = std::make_unique<LibnotifyNotifier>(*platform.main_thread, name, notification_icon(identifier),
                                                            identifier, options.trace_bridge);
    platform.login_items = std::make_unique<XdgAutostart>(default_autostart_folder(), name,
                                                          std::string(config.description), running_program_path());
    return platform;
}

}  // namespace dravik::platform
