#include "platform/linux/gtk_services.hpp"

#include <libnotify/notify.h>

#include <cstdio>

namespace dravik::platform {

LibnotifyNotifier::LibnotifyNotifier(MainThread& main_thread, const std::string& app_name, bool trace)
    : main_(main_thread), trace_(trace) {
  notify_init(app_name.c_str());
}

LibnotifyNotifier::~LibnotifyNotifier() {
  if (notify_is_initted()) notify_uninit();
}

void LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
  main_.post([this, title, body] {
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      if (trace_) std::fprintf(stderr, "dravik: a notification was not shown: %s\n", error->message);
      g_error_free(error);
    }
    g_object_unref(notification);
  });
}

}  // namespace dravik::platform
