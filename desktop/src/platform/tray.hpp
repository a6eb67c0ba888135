// The status-area icon with its native menu: the face of the application.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace dravik::platform {

struct MenuEntry {
    enum class Kind { item, separator, submenu };

    Kind kind = Kind::item;
    std::string id;  // handed to the click handler; unused for separators
    std::string text;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    std::vector<MenuEntry> children;  // the entries of a submenu

    static MenuEntry item(std::string id, std::string text, bool enabled = true);
    static MenuEntry separator();
    static MenuEntry submenu(std::string text, std::vector<MenuEntry> children);
};

struct TrayIcon {
    std::string id;                      // "main"
    std::span<const unsigned char> png;  // the picture, 44 x 44
    bool template_image = true;          // drawn in the panel's colours where the system can
    std::string tooltip;
};

class Tray {
public:
    virtual ~Tray() = default;

    // Main thread. Creates the icon with `menu`; a second call fails.
    virtual std::expected<void, std::string> create(const TrayIcon& icon, const std::vector<MenuEntry>& menu) = 0;

    // Main thread.
    virtual bool exists() const = 0;

    // Main thread. Replaces the whole menu of an existing icon.
    virtual std::expected<void, std::string> set_menu(const std::vector<MenuEntry>& menu) = 0;

    // Callable from any thread; carried out on the main thread. Unknown ids
    // and a missing icon are ignored.
    virtual void set_item_text(const std::string& id, const std::string& text) = 0;
    virtual void set_tooltip(const std::string& text) = 0;

    // Main thread. `handler` runs on the main thread with the clicked item's id.
    virtual void set_click_handler(std::function<void(const std::string& id)> handler) = 0;
};

}  // namespace dravik::platform
