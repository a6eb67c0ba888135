// The main thread owns the event loop and every window, menu and tray object.
// Other threads never touch those; they hand work over through this service.
#pragma once

#include <functional>

namespace dravik::platform {

class MainThread {
public:
    virtual ~MainThread() = default;

    // Queues `work` to run on the main thread later, also when called there.
    // Callable from any thread.
    virtual void post(std::function<void()> work) = 0;

    // Runs `work` at once when called on the main thread, otherwise queues it.
    virtual void invoke(std::function<void()> work) = 0;

    virtual bool is_main_thread() const = 0;

    // Runs the event loop until `quit`; answers the exit code given to `quit`.
    virtual int run() = 0;

    // Ends the event loop. Callable from any thread.
    virtual void quit(int code) = 0;
};

}  // namespace dravik::platform
