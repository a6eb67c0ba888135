// Moving the dravik folder to another parent, and installing the application
// from its installer volume.
#include "dravik/local/file_io.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/settings_edits.hpp"
#include "shell/commands.hpp"
#include "shell/folder_paths.hpp"
#include "shell/runner_control.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>

namespace dravik::shell {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Every way out of a move after the runner was stopped starts it again.
struct RestartRunner {
    App& app;
    // The restart runs in the destructor, so it happens on every return from move_folder_command
    // once the stop has been made, whether the move failed or succeeded.
    ~RestartRunner() { start_sync(app); }
};

// Moves the dravik folder under `picked` and keeps its last name. For example, root /x/dravik with
// picked /Volumes/D gives /Volumes/D/dravik. Errors are short keys: folder, same, inside, exists
// or disk.
Answer move_folder_checked(Config& config, const fs::path& picked) {
    std::error_code ec;
    const fs::path c = fs::canonical(picked, ec);
    if (ec) return std::unexpected("folder");
    const auto names = path_names(config.root);
    if (names.empty()) return std::unexpected("folder");
    const fs::path n = c / names.back();
    const fs::path r = resolved_or_same(config.root);
    if (!fs::is_directory(c, ec)) return std::unexpected("folder");
    // The target already is the current folder, once the folder's links are resolved.
    if (same_names(n, r)) return std::unexpected("same");
    // The chosen parent lies inside the dravik folder itself.
    if (path_lies_within(c, r)) return std::unexpected("inside");
    const fs::path s = resolved_or_same(config.state_base.empty() ? config.state_dir : config.state_base);
    // The state folder, or its base when one is set, may neither hold the new place nor sit inside
    // it.
    if (path_lies_within(n, s) || path_lies_within(s, n)) return std::unexpected("inside");
    if (local_overlaps_pair(config.folders, n)) return std::unexpected("inside");

    // An empty folder at the target is removed so that rename can take its place. A folder that is
    // not empty stops the move.
    if (fs::exists(n, ec)) {
        if (dir_not_empty(n)) return std::unexpected("exists");
        if (!fs::remove(n, ec) || ec) return std::unexpected("exists");
    }
    // rename cannot cross file systems. The EXDEV error for that case is reported as "disk".
    if (std::rename(r.c_str(), n.c_str()) != 0) return std::unexpected(errno == EXDEV ? "disk" : "folder");
    config.root = n;
    if (auto saved = save_config(config); !saved) {
        // The settings still name the old place: the folder goes back there, so
        // the runner does not find an empty dravik folder.
        (void)std::rename(n.c_str(), r.c_str());
        return std::unexpected(error_text(saved.error()));
    }
    // The answer is the new path as a JSON string, with invalid UTF-8 replaced.
    return json(utf8_lossy(n.string()));
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Scanning resumes after the inserted text, so a `to` that contains `from` cannot loop
    // forever.
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

bool file_holds(const fs::path& file, std::string_view needle) {
    const auto bytes = read_whole_file(file);
    // A file that cannot be read counts as not holding the needle.
    return bytes && bytes->find(needle) != std::string::npos;
}

}  // namespace

// Each ' becomes '\'' (close the quote, an escaped quote, reopen the quote). For example, it's
// becomes 'it'\''s' for sh.
std::string shell_single_quote(const fs::path& path) { return "'" + replace_all(path_text(path), "'", "'\\''") + "'"; }

std::string applescript_string_escape(std::string_view script) {
    // Backslashes are doubled first, then quotes are escaped. The other order would double the
    // backslashes added before the quotes.
    return replace_all(replace_all(std::string(script), "\\", "\\\\"), "\"", "\\\"");
}

std::string regex_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // "]" and "}" are ordinary unless opened, and escaping them is undefined.
        if (std::string_view("\\^$.|?*+()[{").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Answer move_folder_command(Commands& commands, const std::optional<std::string>& picked) {
    // No picked folder answers null, and nothing is stopped.
    if (!picked) return json(nullptr);
    if (picked->empty()) return std::unexpected("the chosen folder is not a local path");
    auto config = load_config(commands.app.shared->state_dir);
    if (!config) return std::unexpected(error_text(config.error()));
    stop_sync_wait(commands.app);
    // The restart guard is made only after the stop. Returns above it leave the runner untouched,
    // and every return below restarts it.
    RestartRunner restart{commands.app};
    return move_folder_checked(*config, fs::path(*picked));
}

// Copies the running bundle from its installer volume into the applications folder, replacing any
// copy already there. It then starts the new copy and exits.
Answer move_to_apps_command(Commands& commands) {
    App& app = commands.app;
    auto& services = commands.services;
    const auto b = app.services.installer_location ? app.services.installer_location() : std::nullopt;
    if (!b) return std::unexpected("not from the installer");
    const auto b_names = path_names(*b);
    if (b_names.empty()) return std::unexpected("no name");
    const fs::path d = services.applications / b_names.back();
    const auto home = services.home ? services.home() : std::nullopt;
    if (!home || home->empty()) return std::unexpected("the home folder is not known");
    // The old copy goes to the Trash under the current Unix seconds, clamped at 0. For example,
    // 12345 gives "dravik 12345.app".
    const std::int64_t now = services.unix_now ? std::max<std::int64_t>(services.unix_now(), 0) : 0;
    const fs::path t = *home / ".Trash" / ("dravik " + std::to_string(now) + ".app");
    struct stat home_stat{};
    // The home folder's owner receives the privileged copy through chown. The value falls back to
    // 0 when stat fails.
    const long long uid = ::stat(home->c_str(), &home_stat) == 0 ? static_cast<long long>(home_stat.st_uid) : 0;
    ProcessRunner& run = services.processes != nullptr ? *services.processes : real_process_runner();

    // Ends a copy already running from D; the pattern matches the path literally.
    (void)run.run("pkill", {"-f", regex_escape(path_text(d) + "/Contents/MacOS/")});

    bool copied = false;
    std::error_code ec;
    bool renamed = true;
    // An existing copy is moved aside first. If that fails, no plain copy is tried and the
    // privileged path does the whole job.
    if (fs::exists(d, ec)) {
        fs::rename(d, t, ec);
        renamed = !ec;
    }
    if (renamed) {
        const auto ditto = run.run("ditto", {path_text(*b), path_text(d)});
        copied = ditto && ditto->status == 0;
        // A failed ditto can leave partial files, which are removed before the privileged retry.
        if (!copied) fs::remove_all(d, ec);
    }
    if (!copied) {
        // The same steps run as one shell script through osascript with administrator privileges.
        // Paths are single-quoted for sh, and then the whole script is escaped as an AppleScript
        // string.
        const std::string script = "if [ -e " + shell_single_quote(d) + " ]; then mv " + shell_single_quote(d) + " " +
                                   shell_single_quote(t) + " || rm -rf " + shell_single_quote(d) + "; fi; ditto " +
                                   shell_single_quote(*b) + " " + shell_single_quote(d) + " && chown -R " +
                                   std::to_string(uid) + " " + shell_single_quote(d);
        const auto admin = run.run("osascript", {"-e", "do shell script \"" + applescript_string_escape(script) +
                                                           "\" with administrator privileges"});
        if (!admin || admin->status != 0) return std::unexpected("move");
        // Beyond the exit status, the installed bundle's Contents folder must exist for the
        // install to count.
        if (!fs::exists(d / "Contents", ec)) return std::unexpected("move");
    }
    (void)run.run("xattr", {"-dr", "com.apple.quarantine", path_text(d)});

    std::string volume_list;
    // Lists each mounted volume that holds a bundle of the same name whose Info.plist contains the
    // bundle identifier. An empty identifier lists none.
    for (fs::directory_iterator it(services.volumes, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path plist = it->path() / b_names.back() / "Contents/Info.plist";
        if (!services.bundle_identifier.empty() && file_holds(plist, services.bundle_identifier)) {
            if (!volume_list.empty()) volume_list += " ";
            volume_list += shell_single_quote(it->path());
        }
    }
    // A detached shell waits one second, opens the installed copy, detaches the listed volumes,
    // and then exits with 0.
    const std::string relaunch = "sleep 1; open " + shell_single_quote(d) + "; for v in " + volume_list +
                                 "; do hdiutil detach -quiet \"$v\"; done; exit 0";
    if (!run.start("/bin/sh", {"-c", relaunch})) return std::unexpected("the installed copy could not be started");

    // Once the new copy is launched, the runner is told to stop and the application exits.
    send_control(app, RunnerCommand::Stop);
    if (app.services.exit) app.services.exit(0);
    return json(nullptr);
}

}  // namespace dravik::shell
