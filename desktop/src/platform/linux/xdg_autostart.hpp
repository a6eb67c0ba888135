// Open at login on a freedesktop system: an autostart entry in the person's
// autostart folder, which the session starts at login.
#pragma once

#include "platform/login_items.hpp"

#include <filesystem>
#include <string>

namespace dravik::platform {

class XdgAutostart final : public LoginItems {
public:
    // `folder`: the autostart folder; `name`: the application's name, also the
    // entry's file name; `program`: the absolute path started at login.
    XdgAutostart(std::filesystem::path folder, std::string name, std::string description,
                 std::filesystem::path program);

    std::expected<bool, std::string> is_enabled() const override;
    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;

    const std::filesystem::path& entry_path() const { return entry_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path entry_;
    std::string name_;
    std::string description_;
    std::filesystem::path program_;
};

// "$XDG_CONFIG_HOME/autostart", or "$HOME/.config/autostart" when that is
// unset, empty or not absolute; empty when neither can be told.
std::filesystem::path default_autostart_folder();

// The running program's path, from the system; empty when it cannot tell.
std::filesystem::path running_program_path();

// The Exec value that starts `program` with no arguments, quoted and escaped
// for a desktop entry; nothing when the path cannot be written there.
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program);

}  // namespace dravik::platform
