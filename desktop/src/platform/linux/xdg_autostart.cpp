/*
 * Manages the autostart entry that a freedesktop session starts at login. The entry path is the
 * folder joined with the name plus ".desktop", and it is fixed at construction. enable turns the
 * program path into an Exec value through desktop_exec_value, builds the entry text and hands it
 * to write_whole. is_enabled reads the file back and checks two keys through entry_value, and
 * disable removes the file. Each method fails with text when the folder is empty, which
 * default_autostart_folder returns when neither XDG_CONFIG_HOME nor HOME is absolute.
 */
#include "platform/linux/xdg_autostart.hpp"

#include "dravik/local/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace dravik::platform {

namespace fs = std::filesystem;

namespace {

// Accepts only strict UTF-8. Each lead byte sets how many continuation bytes follow and the
// smallest code point that length may encode, so overlong forms fail. For example, the bytes C0 80
// decode to 0, which is below the minimum of 0x80. Values above 0x10FFFF and surrogates are also
// refused.
bool valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // The continuation bytes sit at i+1 through i+extra, so i+extra must be a valid index. For
        // example, a two-byte lead as the last byte gives i+1 == size, and the text is refused.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A key's value in the [Desktop Entry] group, or empty.
std::string entry_value(const std::string& contents, const std::string& key) {
    std::istringstream lines(contents);
    std::string line;
    bool in_group = false;
    while (std::getline(lines, line)) {
        // Dropping a trailing carriage return lets files with CRLF line endings still match group
        // headers and keys.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Any line starting with '[' opens a group, and only this exact header turns matching
            // on. A later group therefore turns it off again.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Spaces before '=' and after it are dropped, and the first matching line wins. For
        // example, "Hidden = true" yields "true". A missing key and an empty value both give an
        // empty string.
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name != key) continue;
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        return value;
    }
    return {};
}

// Writes the whole entry under a temporary name of its own and moves it into
// place with the folder flushed, so a crash or a power cut never leaves a half
// entry that the session would try to start, nor loses a finished one.
std::expected<void, std::string> write_whole(const fs::path& target, const std::string& contents) {
    if (auto written = replace_file(target, contents, 0644); !written) {
        return std::unexpected(target.string() + ": " + error_text(written.error()));
    }
    return {};
}

// Escapes of the desktop entry "string" type, applied to a whole value.
std::string escape_string_value(const std::string& value) {
    std::string out;
    // Each character is mapped on its own, so the backslash of an escape is never escaped a second
    // time. For example, a tab becomes the two characters backslash and t.
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_value(const fs::path& program) {
    const std::string path = program.string();
    if (path.empty() || path.front() != '/') return std::unexpected(std::string("the program's path is not absolute"));
    if (!valid_utf8(path)) return std::unexpected(std::string("the program's path is not UTF-8 text"));
    // A line break would end the Exec line in the file and start a stray key.
    if (path.find_first_of(std::string("\n\r", 2)) != std::string::npos) {
        return std::unexpected(std::string("the program's path holds a line break"));
    }

    // Quoting rules of the Exec key: an argument holding a reserved character is
    // written in double quotes, where ", `, $ and \ take a backslash; "%" starts
    // a field code and is doubled everywhere.
    static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    // Quotes are added only when needed. For example, "/opt/my app/run" holds a space and is
    // written wrapped in double quotes, while "/usr/bin/run" is written bare.
    const bool quote = path.find_first_of(reserved) != std::string::npos;
    std::string argument;
    if (quote) argument += '"';
    for (const char c : path) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        // A percent sign is doubled both inside and outside quotes, so "/opt/100%/run" becomes
        // "/opt/100%%/run".
        if (c == '%') argument += '%';
        argument += c;
    }
    if (quote) argument += '"';
    // The value as a whole is a "string", whose own escapes come on top.
    return escape_string_value(argument);
}

// entry_ is built from folder_ and name before name is moved into name_. This relies on the
// members being declared in the order folder_, entry_, name_.
XdgAutostart::XdgAutostart(fs::path folder, std::string name, std::string description, fs::path program)
    : folder_(std::move(folder)),
      entry_(folder_ / (name + ".desktop")),
      name_(std::move(name)),
      description_(std::move(description)),
      program_(std::move(program)) {}

std::expected<bool, std::string> XdgAutostart::is_enabled() const {
    if (folder_.empty()) return std::unexpected(std::string("the autostart folder is unknown"));
    std::error_code error;
    const fs::file_status status = fs::status(entry_, error);
    if (error) {
        // A missing entry, or a path part that is not a folder, means not enabled rather than a
        // failure.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return false;
        return std::unexpected(entry_.string() + ": " + error.message());
    }
    if (!fs::exists(status)) return false;
    auto contents = read_whole_file(entry_);
    if (!contents) return std::unexpected(entry_.string() + ": cannot be read");
    // The session skips an entry marked hidden or switched off; so do we.
    if (entry_value(*contents, "Hidden") == "true") return false;
    // Values are compared exactly, so "Hidden=True" or "X-GNOME-Autostart-enabled=0" still count
    // as enabled.
    if (entry_value(*contents, "X-GNOME-Autostart-enabled") == "false") return false;
    return true;
}

std::expected<void, std::string> XdgAutostart::enable() {
    if (folder_.empty()) return std::unexpected(std::string("the autostart folder is unknown"));
    // The Exec value is checked before the folder is created, so an unusable program path leaves
    // the disk untouched.
    auto exec = desktop_exec_value(program_);
    if (!exec) return std::unexpected(exec.error());
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return std::unexpected(folder_.string() + ": " + error.message());

    std::string entry = "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Version=1.0\n";
    entry += "Name=" + escape_string_value(name_) + "\n";
    entry += "Comment=" + escape_string_value(description_) + "\n";
    entry += "Exec=" + *exec + "\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    // The whole entry is rewritten each time. This replaces an entry that was marked Hidden or
    // switched off, which is what lets enable turn it back on.
    return write_whole(entry_, entry);
}

std::expected<void, std::string> XdgAutostart::disable() {
    if (folder_.empty()) return std::unexpected(std::string("the autostart folder is unknown"));
    std::error_code error;
    fs::remove(entry_, error);
    // As LoginItems promises, a missing entry or a missing folder counts as success.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        return std::unexpected(entry_.string() + ": " + error.message());
    }
    return {};
}

fs::path default_autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used. An empty or relative value, such as "cfg", falls
    // through to HOME.
    if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / "autostart";
    return {};
}

fs::path running_program_path() {
    std::error_code error;
    // The link read is Linux's own path to the running executable. When it cannot be read the
    // result is empty, and desktop_exec_value then refuses it as not absolute.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program;
}

}  // namespace dravik::platform
