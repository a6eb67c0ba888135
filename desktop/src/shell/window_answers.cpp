// What the page shows: the state that picks its screen, and the settings
// screen's data with the folder list of the service side.
#include "dravik/engine/state_db.hpp"
#include "dravik/local/names.hpp"
#include "dravik/runner/status.hpp"
#include "dravik/service/tokens.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace dravik::shell {
namespace {

using ordered = nlohmann::ordered_json;

// JSON text has to be valid UTF-8, so bytes of a path that are not UTF-8 are replaced rather than
// passed through.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

// Files on demand need a file provider; this system has none.
constexpr bool kOnDemandAvailable = false;

}  // namespace

ordered rules_json(const Rules& rules) {
    ordered out = ordered::object();
    out["types"] = rules.types;
    out["names"] = rules.names;
    out["max_mb"] = rules.max_mb;
    return out;
}

ordered when_json(const When& when) {
    ordered out = ordered::object();
    out["mode"] = when.mode;
    out["every"] = when.every;
    out["from"] = when.from;
    out["to"] = when.to;
    return out;
}

// Keeps the first seven characters of the commit, or all of them when there are fewer:
// "abcdef1234" gives "0.2.0 (abcdef1)", and an empty commit gives "0.2.0 ()".
std::string version_text(std::string_view commit) { return "0.2.0 (" + std::string(commit.substr(0, 7)) + ")"; }

// Each field is read fresh from disk (settings, tokens, the state database) or from `Shared`.
// Without settings the folder is empty and the device comes from computer_name.
AppView app_view(Commands& commands) {
    App& app = commands.app;
    const auto& state_dir = app.shared->state_dir;
    const auto config = load_config(state_dir);
    const auto home = commands.services.home ? commands.services.home() : std::nullopt;

    AppView view;
    view.configured = config.has_value();
    view.signed_in = load_tokens(state_dir).has_value();
    // was_started may create an empty state database when none exists yet.
    view.started = was_started(state_dir);
    view.folder = config ? path_text(config->root) : std::string();
    view.device = config ? config->device : computer_name();
    view.lang = app.shared->lang.get();
    view.paused = app.shared->paused.get();
    view.pause_until = app.shared->pause_until.get();
    view.status = app.shared->status.get();
    // With no home known, or an empty one, the suggestion is a bare "dravik".
    view.suggested = home && !home->empty() ? path_text(*home / "dravik") : std::string("dravik");
    // A trial run (scripts/run) names a folder of its own to suggest.
    if (auto named = env_override(commands, "DRAVIK_SUGGESTED_FOLDER"); named && !named->empty()) {
        view.suggested = *named;
    }
    view.update = app.shared->update.get();
    // Asks the services hook; with no hook, the program counts as not run from an installer.
    view.installer = app.services.installer_location ? app.services.installer_location().has_value() : false;
    if (config) {
        for (const auto& pair : config->folders) view.others.push_back(path_text(pair.local));
    }
    // Reading and clearing happen under one lock, so a single Settings click puts "settings" into
    // exactly one view.
    if (app.shared->open_settings.with([](bool& asked) { return std::exchange(asked, false); })) {
        view.open = "settings";
    }
    return view;
}

ordered to_json(const AppView& view) {
    ordered out = ordered::object();
    out["configured"] = view.configured;
    out["signed_in"] = view.signed_in;
    out["started"] = view.started;
    out["folder"] = view.folder;
    out["device"] = view.device;
    out["lang"] = view.lang;
    out["paused"] = view.paused;
    // Every key is written on each answer; an absent optional becomes null rather than a missing
    // key.
    out["pause_until"] = view.pause_until ? ordered(*view.pause_until) : ordered(nullptr);
    write_status_json_field(out, view.status);
    out["suggested"] = view.suggested;
    out["update"] = view.update ? ordered(*view.update) : ordered(nullptr);
    out["installer"] = view.installer;
    out["others"] = view.others;
    out["open"] = view.open ? ordered(*view.open) : ordered(nullptr);
    return out;
}

ordered view_answer(Commands& commands) { return to_json(app_view(commands)); }

std::expected<SettingsView, std::string> settings_view(Commands& commands) {
    App& app = commands.app;
    const auto& state_dir = app.shared->state_dir;
    auto config = load_config(state_dir);
    if (!config) return std::unexpected(error_text(config.error()));
    const auto computers = computers_cached(state_dir);
    const std::string own = device_folder_name(config->device);

    auto contains = [](const std::vector<std::string>& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    // The configured skip list plus every known computer other than this one that is in neither
    // keep nor skip. With computers {A, B, own}, keep {A} and skip {}, B is added.
    std::vector<std::string> skip = config->skip;
    for (const auto& computer : computers) {
        if (computer != own && !contains(config->keep, computer) && !contains(config->skip, computer)) {
            skip.push_back(computer);
        }
    }
    // Sorted so the page gets the same order on every answer.
    std::sort(skip.begin(), skip.end());

    auto db = open_state_db(state_dir);
    if (!db) return std::unexpected(error_text(db.error()));
    auto rows = remote_all(*db);
    if (!rows) return std::unexpected(error_text(rows.error()));

    // Keyed by path, so folders come out sorted and the counts for one path add up in one entry.
    std::map<std::string, FolderEntry> folders;
    auto count = [&](const std::string& path, std::uint64_t size) {
        auto& entry = folders[path];
        entry.size += size;
        entry.files += 1;
    };
    // A remote file counts toward its top-level folder and, when it lies deeper, its second-level
    // folder as well; a file at the top (no '/') counts nowhere. "a/b/c.txt" of 10 bytes adds 10
    // bytes and one file to both "a" and "a/b"; "a/x" adds to "a" only.
    for (const auto& row : *rows) {
        const auto first = row.path.find('/');
        if (first == std::string::npos) continue;
        count(row.path.substr(0, first), row.size);
        const auto second = row.path.find('/', first + 1);
        if (second == std::string::npos) continue;
        count(row.path.substr(0, second), row.size);
    }
    auto dirs = dirs_all(*db);
    if (!dirs) return std::unexpected(error_text(dirs.error()));
    for (const auto& dir : *dirs) {
        // Directories at most two levels deep are listed even when they hold no files; try_emplace
        // keeps counts that already exist.
        if (std::count(dir.begin(), dir.end(), '/') <= 1) folders.try_emplace(dir);
    }
    // Skipped computers are listed too, with zero counts when nothing of theirs was counted.
    for (const auto& entry : skip) folders.try_emplace(entry);
    // Any folder for which path_within holds against a pair's service-side path is dropped, since
    // those already show as pairs.
    std::erase_if(folders, [&](const auto& entry) {
        return std::any_of(config->folders.begin(), config->folders.end(),
                           [&](const Pair& pair) { return path_within(entry.first, pair.there); });
    });

    SettingsView view;
    // The map key fills each entry's path, and entries are moved out in sorted order.
    for (auto& [path, entry] : folders) {
        entry.path = path;
        view.folders.push_back(std::move(entry));
    }
    view.skip = std::move(skip);
    view.up_kbps = config->up_kbps;
    view.down_kbps = config->down_kbps;
    if (app.services.login_items != nullptr) {
        const auto enabled = app.services.login_items->is_enabled();
        // Shown as off when there is no login service or the query fails.
        view.login = enabled && *enabled;
    }
    view.version = version_text(commands.services.commit);
    view.update = app.shared->update.get();
    for (const auto& pair : config->folders) {
        view.pairs.push_back(PairView{pair.id, path_text(pair.local), pair.there, pair.backup});
    }
    view.root = path_text(config->root);
    for (const auto& computer : computers) {
        if (computer != own) view.computers.push_back(computer);
    }
    view.rules = config->rules;
    view.when = config->when;
    view.battery = config->battery;
    view.alerts = config->alerts;
    // Otherwise on_demand stays unset and goes out as null.
    if (kOnDemandAvailable) view.on_demand = config->on_demand;
    return view;
}

ordered to_json(const SettingsView& view) {
    ordered out = ordered::object();
    ordered list = ordered::array();
    for (const auto& entry : view.folders) {
        ordered folder = ordered::object();
        folder["path"] = entry.path;
        folder["size"] = entry.size;
        folder["files"] = entry.files;
        list.push_back(std::move(folder));
    }
    out["folders"] = std::move(list);
    out["skip"] = view.skip;
    out["up_kbps"] = view.up_kbps;
    out["down_kbps"] = view.down_kbps;
    out["login"] = view.login;
    out["version"] = view.version;
    out["update"] = view.update ? ordered(*view.update) : ordered(nullptr);
    ordered pairs = ordered::array();
    for (const auto& pair : view.pairs) {
        ordered item = ordered::object();
        item["id"] = pair.id;
        item["local"] = pair.local;
        item["there"] = pair.there;
        item["backup"] = pair.backup;
        pairs.push_back(std::move(item));
    }
    out["pairs"] = std::move(pairs);
    out["root"] = view.root;
    out["computers"] = view.computers;
    out["rules"] = rules_json(view.rules);
    out["when"] = when_json(view.when);
    out["battery"] = view.battery;
    out["alerts"] = view.alerts;
    // Null while files on demand are not available, so the page can tell "not offered" apart from
    // "off".
    out["on_demand"] = view.on_demand ? ordered(*view.on_demand) : ordered(nullptr);
    return out;
}

std::expected<ordered, std::string> settings_answer(Commands& commands) {
    auto view = settings_view(commands);
    // A failure passes its text through unchanged.
    if (!view) return std::unexpected(view.error());
    return to_json(*view);
}

}  // namespace dravik::shell
