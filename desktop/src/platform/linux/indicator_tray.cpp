#include "platform/linux/gtk_services.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>
#include <system_error>

#include <unistd.h>

namespace dravik::platform {

namespace {

constexpr const char* kIdKey = "dravik-menu-id";
constexpr const char* kIconName = "dravik-tray";
constexpr const char* kPictureKey = "dravik-tray-picture";
constexpr const char* kStatusIconKey = "dravik-status-icon";

// Trays that only embed icons (XEmbed: tint2, stalonetray, older panels) get
// the indicator's fallback, a status icon, made here rather than by the
// library. The library's own names its status icon after GTK has already
// shown it, which takes the embedded window down and up again, and GDK meets
// the next configure event with a critical
// (gdk_window_thaw_toplevel_updates); and it shows the symbolic picture, which
// such trays draw as it is, black, unreadable on a dark panel. This one is
// never renamed and shows the built-in picture, a mid-tone fill with a light
// outline that reads on dark and light panels alike.
struct FallbackIndicator {
    AppIndicator parent;
};
struct FallbackIndicatorClass {
    AppIndicatorClass parent_class;
};

void popup_menu(AppIndicator* indicator) {
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

GtkStatusIcon* make_fallback_icon(AppIndicator* indicator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto* picture = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kPictureKey));
    GtkStatusIcon* icon = picture != nullptr ? gtk_status_icon_new_from_file(picture)
                                             : gtk_status_icon_new_from_icon_name(app_indicator_get_icon(indicator));
    if (const char* title = app_indicator_get_title(indicator); title != nullptr) {
        gtk_status_icon_set_title(icon, title);
        gtk_status_icon_set_tooltip_text(icon, title);
    }
    g_signal_connect(icon, "activate",
                     G_CALLBACK(+[](GtkStatusIcon*, gpointer data) { popup_menu(static_cast<AppIndicator*>(data)); }),
                     indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                         popup_menu(static_cast<AppIndicator*>(data));
                     }),
                     indicator);
    g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return icon;
}

// A panel host came (or the indicator goes): the status icon goes.
void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
    g_signal_handlers_disconnect_by_data(icon, indicator);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GType fallback_indicator_type() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "DravikIndicator", sizeof(FallbackIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
            indicator_class->fallback = make_fallback_icon;
            indicator_class->unfallback = drop_fallback_icon;
        },
        sizeof(FallbackIndicator), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

}  // namespace

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled) {
    MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.enabled = enabled;
    return entry;
}

MenuEntry MenuEntry::separator() {
    MenuEntry entry;
    entry.kind = Kind::separator;
    return entry;
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> children) {
    MenuEntry entry;
    entry.kind = Kind::submenu;
    entry.text = std::move(text);
    entry.children = std::move(children);
    return entry;
}

IndicatorTray::IndicatorTray(MainThread& main_thread, std::string app_id, std::string symbolic_icon)
    : main_(main_thread), app_id_(std::move(app_id)), symbolic_icon_(std::move(symbolic_icon)) {}

IndicatorTray::~IndicatorTray() {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
}

std::expected<void, std::string> IndicatorTray::create(const TrayIcon& icon, const std::vector<MenuEntry>& menu) {
    if (indicator_ != nullptr) return std::unexpected(std::string("the tray icon exists already"));

    // The indicator names its picture by a file the panel reads, so the
    // built-in picture is written into the person's runtime folder. The same
    // place every start, so nothing piles up; written whole, then moved in.
    std::error_code failed;
    const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / app_id_;
    std::filesystem::create_directories(folder, failed);
    if (failed) return std::unexpected("the tray picture has no place: " + failed.message());
    const std::filesystem::path picture = folder / (std::string(kIconName) + ".png");
    const std::filesystem::path part = picture.string() + "." + std::to_string(::getpid());
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(icon.png.data()), static_cast<std::streamsize>(icon.png.size()));
        if (!out) {
            out.close();
            std::filesystem::remove(part, failed);
            return std::unexpected(std::string("the tray picture cannot be written"));
        }
    }
    std::filesystem::rename(part, picture, failed);
    if (failed) {
        std::filesystem::remove(part, failed);
        return std::unexpected("the tray picture cannot be written: " + failed.message());
    }

    GtkWidget* built = build_menu(menu);
    // The installed symbolic picture by name, which the panel draws in its own
    // foreground colour, light on a dark panel and dark on a light one. Only
    // when the places every program looks have it (not the ones this program
    // adds for itself): the panel is another program.
    std::string shown = picture.string();
    if (!symbolic_icon_.empty()) {
        GtkIconTheme* everyones = gtk_icon_theme_new();
        if (gtk_icon_theme_has_icon(everyones, symbolic_icon_.c_str())) shown = symbolic_icon_;
        g_object_unref(everyones);
    }
    // Otherwise the built-in picture by its absolute path rather than through
    // an icon theme folder: the indicator's theme-folder handling reads past its
    // list when it falls back to a plain status icon (no panel watcher), and
    // panels accept a path. Trays that embed icons get the built-in picture
    // either way (the fallback above).
    indicator_ = APP_INDICATOR(g_object_new(fallback_indicator_type(), "id", app_id_.c_str(), "category",
                                            "ApplicationStatus", "icon-name", shown.c_str(), nullptr));
    if (indicator_ == nullptr) {
        g_object_unref(built);
        return std::unexpected(std::string("the tray icon cannot be created"));
    }
    g_object_set_data_full(G_OBJECT(indicator_), kPictureKey, g_strdup(picture.c_str()), g_free);
    // Panels show the title where they show anything beside the icon; it is
    // the closest thing to a tooltip an indicator has.
    app_indicator_set_title(indicator_, icon.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    menu_ = built;
    return {};
}

bool IndicatorTray::exists() const { return indicator_ != nullptr; }

std::expected<void, std::string> IndicatorTray::set_menu(const std::vector<MenuEntry>& menu) {
    if (indicator_ == nullptr) return std::unexpected(std::string("there is no tray icon"));
    GtkWidget* built = build_menu(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    if (menu_ != nullptr) g_object_unref(menu_);
    menu_ = built;
    return {};
}

GtkWidget* IndicatorTray::build_menu(const std::vector<MenuEntry>& entries) {
    // A new menu means new items: ids found in the old one are forgotten.
    std::map<std::string, GtkWidget*> items;
    std::function<GtkWidget*(const std::vector<MenuEntry>&)> build = [&](const std::vector<MenuEntry>& list) {
        GtkWidget* menu = gtk_menu_new();
        for (const MenuEntry& entry : list) {
            GtkWidget* item = nullptr;
            switch (entry.kind) {
                case MenuEntry::Kind::separator:
                    item = gtk_separator_menu_item_new();
                    break;
                case MenuEntry::Kind::submenu:
                    item = gtk_menu_item_new_with_label(entry.text.c_str());
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(entry.children));
                    break;
                case MenuEntry::Kind::item:
                    if (entry.checkable) {
                        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
                        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
                    } else {
                        item = gtk_menu_item_new_with_label(entry.text.c_str());
                    }
                    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
                    // Connected after the check state is set, so building fires nothing.
                    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer self) {
                                         const auto* id =
                                             static_cast<const char*>(g_object_get_data(G_OBJECT(clicked), kIdKey));
                                         static_cast<IndicatorTray*>(self)->clicked(id ? id : "");
                                     }),
                                     this);
                    if (!entry.id.empty()) items[entry.id] = item;
                    break;
            }
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        return menu;
    };
    GtkWidget* menu = build(entries);
    g_object_ref_sink(menu);
    items_ = std::move(items);
    return menu;
}

void IndicatorTray::clicked(const std::string& id) {
    if (on_click_) on_click_(id);
}

void IndicatorTray::set_item_text(const std::string& id, const std::string& text) {
    main_.invoke([this, id, text] {
        const auto found = items_.find(id);
        if (found != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
    });
}

void IndicatorTray::set_tooltip(const std::string& text) {
    main_.invoke([this, text] {
        if (indicator_ == nullptr) return;
        app_indicator_set_title(indicator_, text.c_str());
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator_), kStatusIconKey));
        if (icon != nullptr) gtk_status_icon_set_tooltip_text(icon, text.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
    });
}

void IndicatorTray::set_click_handler(std::function<void(const std::string& id)> handler) {
    on_click_ = std::move(handler);
}

}  // namespace dravik::platform
