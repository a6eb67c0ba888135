// The Linux services behind the platform interfaces: GLib's main loop, GTK 3,
// WebKitGTK, Ayatana AppIndicator and libnotify. Only this folder sees them.
#pragma once

#include "app_config.hpp"
#include "platform/folder_picker.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

// The libraries' own names for their types, declared as they declare them.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _GMainLoop GMainLoop;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _AppIndicator AppIndicator;
// NOLINTEND(bugprone-reserved-identifier)

namespace dravik::platform {

class GlibMainThread final : public MainThread {
public:
    GlibMainThread();  // the calling thread becomes the main thread
    ~GlibMainThread() override;

    void post(std::function<void()> work) override;
    void invoke(std::function<void()> work) override;
    bool is_main_thread() const override;
    int run() override;
    void quit(int code) override;

private:
    GMainLoop* loop_;
    std::thread::id owner_;
    std::atomic<int> code_{0};
};

// The page costs a web process and a network process of WebKit's, hundreds
// of megabytes together, so it lives only while the window is used: the web
// view is made when the window is shown and let go `release_after` (at most
// a day) after the window was hidden. A page built again asks the shell for its state, so it
// shows what the one before showed.
class WebKitWindow final : public Window {
public:
    WebKitWindow(const AppConfig& config, MainThread& main_thread, bool trace, std::chrono::seconds release_after);
    ~WebKitWindow() override;

    void show() override;
    void unminimize() override;
    void focus() override;
    void hide() override;
    bool is_visible() const override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void set_command_handler(CommandHandler handler) override;
    void set_close_handler(std::function<void()> handler) override;

    GtkWindow* gtk_window() const;

    // The page's address: the custom scheme's origin and the window's document.
    const std::string& page_url() const { return page_url_; }

private:
    struct Signals;
    friend struct Signals;

    void serve(void* request);
    void receive(const std::string& message, const Reply& reply);
    bool from_page() const;
    void build_page();
    void release_page();

    const AppConfig& config_;
    MainThread& main_;
    bool trace_;
    std::string origin_;
    std::string page_url_;
    std::string policy_;
    std::chrono::seconds release_after_;
    WebKitWebContext* context_ = nullptr;  // with the view: none while the page is let go
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* holder_ = nullptr;  // the window's content, the page's size with or without the page
    unsigned release_timer_ = 0;   // the GLib source that lets the page go, 0 when none is due
    CommandHandler handler_;
    std::function<void()> on_close_;
    int reloads_after_crash_ = 0;
};

class IndicatorTray final : public Tray {
public:
    // `symbolic_icon`: the picture's name in the icon theme, drawn in the
    // panel's colours; used when the theme has it, else the built-in picture.
    IndicatorTray(MainThread& main_thread, std::string app_id, std::string symbolic_icon);
    ~IndicatorTray() override;

    std::expected<void, std::string> create(const TrayIcon& icon, const std::vector<MenuEntry>& menu) override;
    bool exists() const override;
    std::expected<void, std::string> set_menu(const std::vector<MenuEntry>& menu) override;
    void set_item_text(const std::string& id, const std::string& text) override;
    void set_tooltip(const std::string& text) override;
    void set_click_handler(std::function<void(const std::string& id)> handler) override;

private:
    GtkWidget* build_menu(const std::vector<MenuEntry>& entries);
    void clicked(const std::string& id);

    MainThread& main_;
    std::string app_id_;
    std::string symbolic_icon_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*> items_;  // of the current menu, by id
    std::function<void(const std::string&)> on_click_;
};

class LibnotifyNotifier final : public Notifier {
public:
    // `icon`: a theme name or a file path (empty: none); `desktop_id`: the
    // launcher's name without ".desktop", which servers use to group and to
    // show the application.
    LibnotifyNotifier(MainThread& main_thread, const std::string& app_name, std::string icon, std::string desktop_id,
                      bool trace);
    ~LibnotifyNotifier() override;
    void notify(const std::string& title, const std::string& body) override;
    void set_click_handler(std::function<void()> handler) override;

private:
    MainThread& main_;
    std::string icon_;
    std::string desktop_id_;
    bool trace_;
    std::function<void()> on_click_;
};

class GtkFolderPicker final : public FolderPicker {
public:
    GtkFolderPicker(MainThread& main_thread, GtkWindow* parent);
    void choose(std::function<void(std::optional<std::string>)> done) override;

private:
    MainThread& main_;
    GtkWindow* parent_;
};

}  // namespace dravik::platform
