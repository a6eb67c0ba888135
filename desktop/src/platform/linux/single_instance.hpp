// One running copy per state folder. The first start claims the folder's
// application name on the session bus; a later start with the same folder
// finds the name taken, asks the running copy to show its window, and ends.
// Without a session bus every start runs on its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;  // NOLINT(bugprone-reserved-identifier): GIO's own name

namespace dravik::platform {

// The application name of a state folder: `identifier` followed by a part
// made from the folder's canonical path, so copies on other state folders
// run side by side.
std::string instance_name(std::string_view identifier, const std::filesystem::path& state_folder);

class SingleInstance {
public:
    // Claims `name` on the session bus; fails when the name cannot be used.
    static std::expected<SingleInstance, std::string> claim(const std::string& name);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

    // True when another copy holds the name.
    bool running_elsewhere() const;

    // The running copy: asks it to show its window; returns once the request
    // has gone out.
    void show_running_copy();

    // This copy: `handler` runs on the main thread each time a later start
    // asks for the window.
    void on_show_asked(std::function<void()> handler);

private:
    explicit SingleInstance(GApplication* application);

    GApplication* application_ = nullptr;
    std::unique_ptr<std::function<void()>> handler_;
};

}  // namespace dravik::platform
