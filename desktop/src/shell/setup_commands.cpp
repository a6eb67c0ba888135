// Choosing the dravik folder and managing the further folder pairs.
#include "dravik/engine/state_db.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/local/settings_edits.hpp"
#include "shell/commands.hpp"
#include "shell/folder_paths.hpp"
#include "shell/runner_control.hpp"
#include "shell/tray_menu.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace dravik::shell {
namespace {

using json = nlohmann::json;

// Trims slashes at both ends only. For example, "/a/b/" becomes "a/b", and "///" becomes empty.
std::string strip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

Answer settings_error(const SyncError& error) { return std::unexpected(error_text(error)); }

// Saves, then starts the runner when none runs and wakes it.
Answer save_and_wake(Commands& commands, const Config& config) {
    if (auto saved = save_config(config); !saved) return settings_error(saved.error());
    // start_sync does nothing when a runner already runs, so Wake is what reaches an existing
    // runner after the save.
    start_sync(commands.app);
    send_control(commands.app, RunnerCommand::Wake);
    return json(nullptr);
}

std::optional<std::string> env_value(Commands& commands, const char* name) {
    // Without an env service, every variable counts as unset.
    if (!commands.services.env) return std::nullopt;
    return commands.services.env(name);
}

}  // namespace

std::optional<std::string> env_override(Commands& commands, const char* name) {
    // An override counts only as valid text; an empty one is taken as it is.
    auto value = env_value(commands, name);
    // Invalid UTF-8 falls back to the default, just like an unset variable.
    return value && utf8_valid(*value) ? value : std::nullopt;
}

std::string default_account_site(Commands& commands) {
    return env_override(commands, "DRAVIK_ACCOUNT").value_or(commands.app.services.account_site);
}

// Fresh settings for a first setup: the server comes from DRAVIK_SERVER or the service default,
// the device name from the computer, and alerts and the system trash are on.
Config new_config(Commands& commands, const std::filesystem::path& state_dir, const std::string& root,
                  const std::string& lang) {
    Config config;
    config.root = root;
    config.server = env_override(commands, "DRAVIK_SERVER").value_or(commands.services.server_url);
    config.account = default_account_site(commands);
    config.device = computer_name();
    config.lang = lang;
    config.system_trash = true;
    config.when = default_when();
    config.alerts = true;
    config.state_dir = state_dir;
    return config;
}

Answer setup_command(Commands& commands, const std::string& folder, const std::string& lang) {
    App& app = commands.app;
    const std::filesystem::path& state_dir = app.shared->state_dir;
    const std::string f(trim_ascii(folder));
    const auto home = commands.services.home ? commands.services.home() : std::nullopt;

    // Only an absolute path with at least one name is accepted.
    if (f.empty() || f.front() != '/' || path_names(f).empty()) return std::unexpected("folder");
    // The home folder lies within f, so f is the home folder itself or one of its ancestors. For
    // example, /Users is refused when home is /Users/x.
    if (home && !home->empty() && path_lies_within(*home, f)) return std::unexpected("folder");
    // The folder may neither hold the state folder nor lie within it.
    if (paths_meet(f, state_dir)) return std::unexpected("folder");

    // Setting up again with the same folder rewrites the settings. Another folder gives "already".
    // Unreadable settings count as none.
    if (auto existing = load_config(state_dir); existing && !same_names(existing->root, f)) {
        return std::unexpected("already");
    }
    std::error_code ec;
    std::filesystem::create_directories(f, ec);
    if (ec) return std::unexpected(ec.message());

    // Any language other than en, ko or es becomes en.
    const std::string language = lang == "en" || lang == "ko" || lang == "es" ? lang : "en";
    if (auto saved = save_config(new_config(commands, state_dir, f, language)); !saved) {
        return settings_error(saved.error());
    }
    app.shared->lang.set(language);
    // Only the main thread may touch the tray; elsewhere (tests) the build is posted.
    if (app.services.tray != nullptr) {
        if (auto built = build_tray(app); !built) return std::unexpected(built.error());
    }
    return json(nullptr);
}

Answer add_folder_command(Commands& commands, const std::string& local, const std::string& there, bool backup) {
    App& app = commands.app;
    auto config = load_config(app.shared->state_dir);
    if (!config) return settings_error(config.error());

    std::error_code ec;
    // canonical needs an existing path and resolves links, so the stored local folder is its real
    // place.
    const std::filesystem::path l = std::filesystem::canonical(trim_ascii(local), ec);
    if (ec || trim_ascii(local).empty()) return std::unexpected("folder");
    // HOME is tried first, then USERPROFILE. Neither gives an empty home, and the home check below
    // is skipped.
    std::string home = env_value(commands, "HOME").value_or(env_value(commands, "USERPROFILE").value_or(""));
    if (!std::filesystem::is_directory(l, ec) || path_names(l).empty()) return std::unexpected("folder");
    if (!home.empty() && path_lies_within(home, l)) return std::unexpected("folder");

    // The folder must not overlap the dravik folder, the state folder, or any existing pair's
    // local folder.
    if (paths_overlap(l, config->root) || paths_overlap(l, app.shared->state_dir)) return std::unexpected("inside");
    for (const auto& pair : config->folders) {
        if (paths_overlap(l, pair.local)) return std::unexpected("inside");
    }

    // The remote place is trimmed, stripped of outer slashes and put in NFC form before it is
    // checked and stored.
    const std::string t = nfc(strip_slashes(trim_ascii(there)));
    if (!valid_rel_path(t)) return std::unexpected("there");
    if (there_overlaps_pair(config->folders, t)) return std::unexpected("taken");

    RandomSource& random = commands.services.random != nullptr ? *commands.services.random : system_random();
    auto id = random_hex(random, 6);
    if (!id) return std::unexpected("folder");

    // A new pair holds its random id, the resolved local folder, the remote place and the backup
    // flag.
    config->folders.push_back(Pair{*id, l, t, backup});
    return save_and_wake(commands, *config);
}

Answer remove_folder_command(Commands& commands, const std::string& id) {
    auto config = load_config(commands.app.shared->state_dir);
    if (!config) return settings_error(config.error());
    std::string k = id;
    while (!k.empty() && k.back() == '/') k.pop_back();

    std::error_code ec;
    const std::filesystem::path resolved = k.empty() ? std::filesystem::path() : std::filesystem::canonical(k, ec);
    const bool has_resolved = !k.empty() && !ec;
    const auto names = [&](const Pair& pair) {
        // A pair matches by id, by remote place, by local path text or names, or by the resolved
        // form of `id` as a local path.
        return pair.id == k || pair.there == k || pair.local.string() == k || same_names(pair.local, k) ||
               (has_resolved && same_names(pair.local, resolved));
    };
    const auto found = std::find_if(config->folders.begin(), config->folders.end(), names);
    if (found == config->folders.end()) return std::unexpected("gone");
    const std::string t = found->there;
    config->folders.erase(found);

    // The pair's place stays in the service: it is not brought into the dravik folder.
    const bool covered = std::any_of(config->skip.begin(), config->skip.end(),
                                     [&](const std::string& entry) { return path_within(t, entry); });
    if (!covered) {
        std::erase_if(config->skip, [&](const std::string& entry) { return path_within(entry, t); });
        config->skip.push_back(t);
        std::sort(config->skip.begin(), config->skip.end());
    }
    return save_and_wake(commands, *config);
}

// Finds the pair by id only. An unknown id answers "gone".
Answer set_folder_mode_command(Commands& commands, const std::string& id, bool backup) {
    auto config = load_config(commands.app.shared->state_dir);
    if (!config) return settings_error(config.error());
    const auto found =
        std::find_if(config->folders.begin(), config->folders.end(), [&](const Pair& pair) { return pair.id == id; });
    if (found == config->folders.end()) return std::unexpected("gone");
    found->backup = backup;
    return save_and_wake(commands, *config);
}

Answer set_folders_command(Commands& commands, const std::vector<std::string>& skip) {
    const std::filesystem::path& state_dir = commands.app.shared->state_dir;
    auto config = load_config(state_dir);
    if (!config) return settings_error(config.error());
    const auto computers = computers_cached(state_dir);

    std::vector<std::string> s;
    // Entries are stripped of outer slashes, empty ones are dropped, and the rest are sorted and
    // deduplicated.
    for (const auto& entry : skip) {
        if (auto stripped = strip_slashes(entry); !stripped.empty()) s.push_back(std::move(stripped));
    }
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    // Only the outermost folders stay.
    std::vector<std::string> nested;
    std::size_t position = 0;
    while (auto next = next_nested_folder(s, position, s)) nested.push_back(*next);
    std::erase_if(
        s, [&](const std::string& entry) { return std::find(nested.begin(), nested.end(), entry) != nested.end(); });

    // Other computers' folders never stay in skip. Each one that the person did not list goes into
    // keep instead. The own computer's folder stays in skip as chosen.
    const std::string own = device_folder_name(config->device);
    for (const auto& computer : computers) {
        if (computer == own) continue;
        std::erase(config->keep, computer);
        if (std::find(s.begin(), s.end(), computer) == s.end()) config->keep.push_back(computer);
        std::erase(s, computer);
    }
    // keep is re-sorted after each computer's entry is removed or re-added.
    std::sort(config->keep.begin(), config->keep.end());
    config->skip = std::move(s);
    return save_and_wake(commands, *config);
}

Answer suggest_there_command(Commands& commands, const std::string& local) {
    auto config = load_config(commands.app.shared->state_dir);
    if (!config) return settings_error(config.error());
    const std::string d = device_folder_name(config->device);

    std::string last;
    // Only the last name of the local path is used. A path with no names starts from an empty
    // text.
    if (const auto names = path_names(local); !names.empty()) last = utf8_lossy(names.back());
    std::string n;
    for (const char c : nfc(last)) {
        const auto byte = static_cast<unsigned char>(c);
        // Slashes, backslashes, spaces and control bytes become spaces. Leading dots are then
        // removed, so ".config" becomes "config", and an empty result becomes "Folder".
        n.push_back(c == '/' || c == '\\' || byte <= 0x20 ? ' ' : c);
    }
    n = std::string(trim_ascii(n));
    while (!n.empty() && n.front() == '.') n.erase(n.begin());
    n = std::string(trim_ascii(n));
    if (n.empty()) n = "Folder";

    const std::string p = d + "/" + n;
    // Candidates run "D/n", "D/n 2" and so on up to "D/n 99". The first that overlaps no pair's
    // place, in either direction, is returned.
    for (int i = 1; i <= 99; ++i) {
        const std::string candidate = i == 1 ? p : p + " " + std::to_string(i);
        const bool taken = std::any_of(config->folders.begin(), config->folders.end(), [&](const Pair& pair) {
            return path_within(pair.there, candidate) || path_within(candidate, pair.there);
        });
        if (!taken) return json(candidate);
    }
    // When all 99 candidates are taken, the first one is returned anyway.
    return json(p);
}

}  // namespace dravik::shell
