/*
 * Shows desktop notifications through libnotify, doing all libnotify work on the main thread. The
 * constructor initialises the library with the application name and the destructor uninitialises
 * it. Each notify call posts a closure that builds the notification and adds a default action that
 * reaches the click handler through the notifier's pointer. The notification is then shown and
 * kept until the server closes it. The notifier must outlive posted closures and shown
 * notifications, since both reach it through that raw pointer.
 */
#include "platform/linux/gtk_services.hpp"

#include <libnotify/notify.h>

#include <cstdio>

namespace dravik::platform {

LibnotifyNotifier::LibnotifyNotifier(MainThread& main_thread, const std::string& app_name, std::string icon,
                                     std::string desktop_id, bool trace)
    : main_(main_thread), icon_(std::move(icon)), desktop_id_(std::move(desktop_id)), trace_(trace) {
    // Must run before any notification is built; the name is what the server sees as the sender.
    notify_init(app_name.c_str());
}

void LibnotifyNotifier::set_click_handler(std::function<void()> handler) { on_click_ = std::move(handler); }

LibnotifyNotifier::~LibnotifyNotifier() {
    // Uninitialises only while the library's global state says it is still initialised.
    if (notify_is_initted()) notify_uninit();
}

void LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
    // Title and body are copied into the closure because the caller's strings may be gone when the
    // main thread runs it.
    main_.post([this, title, body] {
        NotifyNotification* notification =
            notify_notification_new(title.c_str(), body.c_str(), icon_.empty() ? nullptr : icon_.c_str());
        if (!desktop_id_.empty())
            notify_notification_set_hint_string(notification, "desktop-entry", desktop_id_.c_str());
        // A click on the notification (its default action) opens the window.
        notify_notification_add_action(
            notification, "default", "Open",
            +[](NotifyNotification*, char*, gpointer self) {
                // The user data is the notifier passed as `this` when the action was added.
                auto* notifier = static_cast<LibnotifyNotifier*>(self);
                if (notifier->trace_) std::fprintf(stderr, "dravik: a notification was clicked\n");
                if (notifier->on_click_) notifier->on_click_();
            },
            this, nullptr);
        GError* error = nullptr;
        // A notification that failed to show never emits "closed", so its only reference is
        // dropped here instead.
        if (!notify_notification_show(notification, &error)) {
            if (trace_) std::fprintf(stderr, "dravik: a notification was not shown: %s\n", error->message);
            g_error_free(error);
            g_object_unref(notification);
            return;
        }
        // Kept until the server closes it, so a click still finds it.
        g_signal_connect(notification, "closed",
                         G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    });
}

}  // namespace dravik::platform
