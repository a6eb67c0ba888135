// What the page shows: the state that picks its screen, and the settings
// screen's data with the folder list of the service side.
#include "dravik/names.hpp"
#include "dravik/state_db.hpp"
#include "dravik/status.hpp"
#include "dravik/tokens.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace dravik::shell {
namespace {

using ordered = nlohmann::ordered_json;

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

std::string version_text(std::string_view commit) {
  return "0.2.0 (" + std::string(commit.substr(0, 7)) + ")";
}

ordered view_answer(Commands& commands) {
  App& app = commands.app;
  const auto& state_dir = app.shared->state_dir;
  const auto config = load_config(state_dir);
  const auto home = commands.services.home ? commands.services.home() : std::nullopt;
  const bool signed_in = load_tokens(state_dir).has_value();
  const bool started = was_started(state_dir);

  ordered out = ordered::object();
  out["configured"] = config.has_value();
  out["signed_in"] = signed_in;
  out["started"] = started;
  out["folder"] = config ? path_text(config->root) : std::string();
  out["device"] = config ? config->device : computer_name();
  out["lang"] = app.shared->lang.get();
  out["paused"] = app.shared->paused.get();
  const auto until = app.shared->pause_until.get();
  out["pause_until"] = until ? ordered(*until) : ordered(nullptr);
  write_status_json_field(out, app.shared->status.get());
  out["suggested"] = home && !home->empty() ? path_text(*home / "dravik") : std::string("dravik");
  const auto update = app.shared->update.get();
  out["update"] = update ? ordered(*update) : ordered(nullptr);
  out["installer"] = app.services.installer_location ? app.services.installer_location().has_value() : false;
  ordered others = ordered::array();
  if (config) {
    for (const auto& pair : config->folders) others.push_back(path_text(pair.local));
  }
  out["others"] = std::move(others);
  return out;
}

std::expected<ordered, std::string> settings_answer(Commands& commands) {
  App& app = commands.app;
  const auto& state_dir = app.shared->state_dir;
  auto config = load_config(state_dir);
  if (!config) return std::unexpected(error_text(config.error()));
  const auto computers = computers_cached(state_dir);
  const std::string own = device_folder_name(config->device);

  auto contains = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  std::vector<std::string> skip = config->skip;
  for (const auto& computer : computers) {
    if (computer != own && !contains(config->keep, computer) && !contains(config->skip, computer)) {
      skip.push_back(computer);
    }
  }
  std::sort(skip.begin(), skip.end());

  auto db = open_state_db(state_dir);
  if (!db) return std::unexpected(error_text(db.error()));
  auto rows = remote_all(*db);
  if (!rows) return std::unexpected(error_text(rows.error()));

  struct Sum {
    std::uint64_t size = 0;
    std::uint64_t files = 0;
  };
  std::map<std::string, Sum> folders;
  for (const auto& row : *rows) {
    const auto first = row.path.find('/');
    if (first == std::string::npos) continue;
    auto& top = folders[row.path.substr(0, first)];
    top.size += row.size;
    top.files += 1;
    const auto second = row.path.find('/', first + 1);
    if (second == std::string::npos) continue;
    auto& inner = folders[row.path.substr(0, second)];
    inner.size += row.size;
    inner.files += 1;
  }
  auto dirs = dirs_all(*db);
  if (!dirs) return std::unexpected(error_text(dirs.error()));
  for (const auto& dir : *dirs) {
    if (std::count(dir.begin(), dir.end(), '/') <= 1) folders.try_emplace(dir);
  }
  for (const auto& entry : skip) folders.try_emplace(entry);
  std::erase_if(folders, [&](const auto& entry) {
    return std::any_of(config->folders.begin(), config->folders.end(),
                       [&](const Pair& pair) { return path_within(entry.first, pair.there); });
  });

  const auto update = app.shared->update.get();
  bool login = false;
  if (app.services.login_items != nullptr) {
    const auto enabled = app.services.login_items->is_enabled();
    login = enabled && *enabled;
  }

  ordered out = ordered::object();
  ordered list = ordered::array();
  for (const auto& [path, sum] : folders) {
    ordered folder = ordered::object();
    folder["path"] = path;
    folder["size"] = sum.size;
    folder["files"] = sum.files;
    list.push_back(std::move(folder));
  }
  out["folders"] = std::move(list);
  out["skip"] = skip;
  out["up_kbps"] = config->up_kbps;
  out["down_kbps"] = config->down_kbps;
  out["login"] = login;
  out["version"] = version_text(commands.services.commit);
  out["update"] = update ? ordered(*update) : ordered(nullptr);
  ordered pairs = ordered::array();
  for (const auto& pair : config->folders) {
    ordered view = ordered::object();
    view["id"] = pair.id;
    view["local"] = path_text(pair.local);
    view["there"] = pair.there;
    view["backup"] = pair.backup;
    pairs.push_back(std::move(view));
  }
  out["pairs"] = std::move(pairs);
  out["root"] = path_text(config->root);
  ordered others = ordered::array();
  for (const auto& computer : computers) {
    if (computer != own) others.push_back(computer);
  }
  out["computers"] = std::move(others);
  out["rules"] = rules_json(config->rules);
  out["when"] = when_json(config->when);
  out["battery"] = config->battery;
  out["alerts"] = config->alerts;
  out["on_demand"] = kOnDemandAvailable ? ordered(config->on_demand) : ordered(nullptr);
  return out;
}

}  // namespace dravik::shell
