// The application's one window: a fixed-size frame around the page.
#pragma once

#include "bridge.hpp"

#include <functional>
#include <string>

namespace dravik::platform {

class Window {
public:
    virtual ~Window() = default;

    // Callable from any thread; carried out on the main thread. Each step may
    // fail on its own without stopping the next one a caller makes.
    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;

    // Main thread. True while the window is mapped on the screen.
    virtual bool is_visible() const = 0;

    // Sends `event` with `payload` to the page's listeners. Callable from any
    // thread; lost when no page is loaded.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

    // Main thread, before the event loop runs. Page calls arriving while no
    // handler is set are refused.
    virtual void set_command_handler(CommandHandler handler) = 0;

    // Main thread. A close request never destroys the window (it is the only
    // one and the tray outlives it); `handler` decides what the close does,
    // typically hiding the window. Without a handler the window hides.
    virtual void set_close_handler(std::function<void()> handler) = 0;
};

}  // namespace dravik::platform
