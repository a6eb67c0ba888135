// The fixed configuration the shell is handed at start: who the application
// is, its one window, the page's content policy and files, and the commands
// the page may call (the shell's command table). Built once, never changed afterwards.
#pragma once

#include "page_files.hpp"
#include "shell/command_table.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace dravik {

struct WindowConfig {
    std::string_view label;  // the name by which the shell finds the window
    std::string_view url;    // the document among the page files
    std::string_view title;
    int width;  // inner size, logical pixels
    int height;
    bool resizable;
    bool maximizable;
    bool visible;  // when created
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;  // reverse-domain; a build setting
    std::string_view package_name;
    std::string_view description;
    WindowConfig window;
    // The configured policy, before the script directive is added.
    std::string_view content_policy;
    const EmbeddedPage* page;
};

// Every command the page may call, from the shell's command table; any other
// name is refused before it reaches the command handler.
inline constexpr const auto& kPageCommands = shell::kCommandNames;

// Byte-for-byte, case-sensitive.
bool is_page_command(std::string_view name);

// The configuration of this build, with the page embedded in the program.
const AppConfig& app_config();

// The policy a served page carries: the configured one with the script
// directive naming 'self' and the hash of each of the page's scripts.
std::string served_content_policy(std::string_view configured, std::span<const std::string_view> script_hashes);

}  // namespace dravik
