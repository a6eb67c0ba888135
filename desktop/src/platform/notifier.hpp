// System notifications, for when the person is needed.
#pragma once

#include <functional>
#include <string>

namespace dravik::platform {

class Notifier {
public:
    virtual ~Notifier() = default;

    // Callable from any thread; posted without waiting. A notification that
    // cannot be shown is dropped: nothing the caller could do differs.
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // Main thread. `handler` runs on the main thread when the person clicks a
    // notification. A notifier whose notifications cannot be clicked ignores it.
    // By value: the notifiers that keep the handler move it in.
    virtual void set_click_handler(std::function<void()> handler) {  // NOLINT(performance-unnecessary-value-param)
        (void)handler;
    }
};

}  // namespace dravik::platform
