#include "shell/commands.hpp"

#include "dravik/names.hpp"
#include "dravik/settings_edits.hpp"
#include "dravik/state_db.hpp"
#include "shell/pause.hpp"
#include "shell/runner_control.hpp"

#include <limits>
#include <utility>

namespace dravik::shell {
namespace {

using json = nlohmann::json;

// The JSON type of a value, as the argument errors name it.
std::string found_type(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  if (value.is_number_unsigned()) return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
  if (value.is_number_integer()) return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_string()) return "string " + value.dump();
  if (value.is_array()) return "a sequence";
  return "a map";
}

// Reads one argument after another; the first failure is kept and every
// later read is skipped, so the body runs only when all were read.
class Arguments {
 public:
  Arguments(std::string_view command, const json& args) : command_(command), args_(args) {}

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

  std::string text(std::string_view key) {
    const json* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) return refuse(key, *value, "a string"), std::string();
    return value->get<std::string>();
  }
  bool boolean(std::string_view key) {
    const json* value = find(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return refuse(key, *value, "a boolean"), false;
    return value->get<bool>();
  }
  std::uint32_t u32(std::string_view key) {
    const auto wide = unsigned_value(key, std::numeric_limits<std::uint32_t>::max(), "u32");
    return static_cast<std::uint32_t>(wide);
  }
  std::uint64_t u64(std::string_view key) {
    return unsigned_value(key, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  std::vector<std::string> texts(std::string_view key) {
    const json* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_array()) return refuse(key, *value, "a sequence"), std::vector<std::string>();
    std::vector<std::string> out;
    for (const auto& item : *value) {
      if (!item.is_string()) return refuse(key, item, "a string"), std::vector<std::string>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Missing and null both mean no text.
  std::optional<std::string> optional_text(std::string_view key) {
    if (failed()) return std::nullopt;
    const auto found = args_.is_object() ? args_.find(std::string(key)) : args_.end();
    if (found == args_.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return refuse(key, *found, "a string"), std::nullopt;
    return found->get<std::string>();
  }

 private:
  const json* find(std::string_view key) {
    if (failed()) return nullptr;
    if (!args_.is_object()) {
      error_ = missing_key_error(command_, key);
      return nullptr;
    }
    const auto found = args_.find(std::string(key));
    if (found == args_.end()) {
      error_ = missing_key_error(command_, key);
      return nullptr;
    }
    return &*found;
  }
  std::uint64_t unsigned_value(std::string_view key, std::uint64_t max, std::string_view type) {
    const json* value = find(key);
    if (value == nullptr) return 0;
    // Values built in code rather than parsed are signed even when positive.
    if (value->is_number_integer() && (value->is_number_unsigned() || value->get<std::int64_t>() >= 0) &&
        value->get<std::uint64_t>() <= max) {
      return value->get<std::uint64_t>();
    }
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
      error_ = invalid_args_error(key, command_, "invalid value: integer `" +
                                                     std::to_string(value->get<std::uint64_t>()) +
                                                     "`, expected " + std::string(type));
    } else if (value->is_number_integer()) {
      error_ = invalid_args_error(key, command_, "invalid value: integer `" +
                                                     std::to_string(value->get<std::int64_t>()) +
                                                     "`, expected " + std::string(type));
    } else {
      refuse(key, *value, std::string(type));
    }
    return 0;
  }
  void refuse(std::string_view key, const json& value, const std::string& expected) {
    error_ = invalid_args_error(key, command_, "invalid type: " + found_type(value) + ", expected " + expected);
  }

  std::string command_;
  const json& args_;
  std::optional<std::string> error_;
};

// Start + 1 (Wake) or start + 2 (SyncNow).
void start_and_send(App& app, RunnerCommand command) {
  start_sync(app);
  send_control(app, command);
}

std::string error_of(const SyncError& error) { return error_text(error); }

// The common frame of a settings change: load, change, save, tell the runner.
template <class Change>
Answer change_settings(Commands& commands, Change&& change, std::optional<RunnerCommand> tell) {
  auto config = load_config(commands.app.shared->state_dir);
  if (!config) return std::unexpected(error_of(config.error()));
  change(*config);
  if (auto saved = save_config(*config); !saved) return std::unexpected(error_of(saved.error()));
  if (tell) start_and_send(commands.app, *tell);
  return json(nullptr);
}

void open_site(Commands& commands, std::string_view suffix) {
  if (commands.app.services.opener == nullptr) return;
  commands.app.services.opener->open_with_system(commands.app.services.account_site + std::string(suffix));
}

Answer start_command(Commands& commands) {
  App& app = commands.app;
  auto db = open_state_db(app.shared->state_dir);
  if (!db) return std::unexpected(error_of(db.error()));
  if (auto set = meta_set(*db, "started", "1"); !set) return std::unexpected(error_of(set.error()));
  if (app.services.login_items != nullptr) (void)app.services.login_items->enable();
  start_sync(app);
  return json(nullptr);
}

Answer answer_command(Commands& commands, bool remove) {
  App& app = commands.app;
  const std::string value = remove ? "remove" : "restore";
  auto config = load_config(app.shared->state_dir);
  if (!config) return std::unexpected(error_of(config.error()));
  auto store = [&](const std::filesystem::path& state_dir) -> Result<void> {
    auto db = open_state_db(state_dir);
    if (!db) return fail(db.error());
    return meta_set(*db, "answer", value);
  };
  if (auto stored = store(app.shared->state_dir); !stored) return std::unexpected(error_of(stored.error()));
  for (const auto& pair : config->folders) {
    const Config pair_config = config_for_pair(*config, pair);
    if (auto stored = store(pair_config.state_dir); !stored) return std::unexpected(error_of(stored.error()));
  }
  sync_now(app);
  return json(nullptr);
}

Answer set_when_command(Commands& commands, const std::string& mode, std::uint32_t every, std::uint32_t from,
                        std::uint32_t to) {
  if (mode != "now" && mode != "every" && mode != "hours" && mode != "manual") return std::unexpected("mode");
  return change_settings(
      commands,
      [&](Config& config) {
        config.when.mode = mode;
        config.when.every = every == 0 ? 1 : every;
        config.when.from = from % 24;
        config.when.to = to % 24;
      },
      RunnerCommand::Wake);
}

Answer set_login_command(Commands& commands, bool on) {
  auto* login = commands.app.services.login_items;
  if (login == nullptr) return std::unexpected("open at login is not available");
  auto changed = on ? login->enable() : login->disable();
  if (!changed) return std::unexpected(changed.error());
  const auto enabled = login->is_enabled();
  return json(enabled ? *enabled : on);
}

Answer set_rules_command(Commands& commands, const std::string& types, const std::string& names,
                         std::uint64_t max_mb) {
  Rules rules{clean_rule_list(types, RuleField::Types), clean_rule_list(names, RuleField::Names), max_mb};
  auto changed = change_settings(commands, [&](Config& config) { config.rules = rules; }, RunnerCommand::Wake);
  if (!changed) return changed;
  return json::parse(rules_json(rules).dump());
}

Answer set_limits_command(Commands& commands, std::uint64_t up, std::uint64_t down) {
  auto changed = change_settings(
      commands,
      [&](Config& config) {
        config.up_kbps = up;
        config.down_kbps = down;
      },
      std::nullopt);
  if (!changed) return changed;
  commands.app.shared->throttles.with([&](std::optional<Throttles>& throttles) {
    if (!throttles) return;
    if (throttles->up) throttles->up->set_rate(up * 1024);
    if (throttles->down) throttles->down->set_rate(down * 1024);
  });
  return json(nullptr);
}

Answer set_on_demand_command(Commands& commands, bool on) {
  // Files on demand need a file provider this system does not have.
  if (on) return std::unexpected("unavailable");
  return change_settings(commands, [](Config& config) { config.on_demand = false; }, RunnerCommand::Wake);
}

void reply_with(const platform::Reply& reply, Answer answer) { reply(std::move(answer)); }

// Runs an asynchronous command's body off the main thread and answers when it
// ends; a body that throws still answers, with the exception's description.
void run_async(Commands& commands, const platform::Reply& reply, std::function<Answer()> body) {
  auto job = [reply, body = std::move(body)]() {
    try {
      reply(body());
    } catch (const std::exception& failure) {
      reply(std::unexpected(std::string("the task failed: ") + failure.what()));
    } catch (...) {
      reply(std::unexpected(std::string("the task failed")));
    }
  };
  if (commands.services.run_async) {
    commands.services.run_async(std::move(job));
  } else {
    job();
  }
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(problem);
}

bool dispatch_command(Commands& commands, const std::string& name, const json& args, const platform::Reply& reply) {
  App& app = commands.app;
  Arguments read(name, args);
  // Reads the arguments, then runs the body unless one was refused.
  auto answer = [&](auto&& body) {
    if (read.failed()) {
      reply(std::unexpected(read.error()));
    } else {
      reply_with(reply, body());
    }
    return true;
  };

  if (name == "view") return answer([&]() -> Answer { return json::parse(view_answer(commands).dump()); });
  if (name == "setup") {
    const auto folder = read.text("folder");
    const auto lang = read.text("lang");
    return answer([&] { return setup_command(commands, folder, lang); });
  }
  if (name == "start") return answer([&] { return start_command(commands); });
  if (name == "pause") {
    const bool on = read.boolean("on");
    const auto how = read.optional_text("how");
    return answer([&]() -> Answer {
      const auto deadline = on && how && app.services.clock != nullptr
                                ? pause_deadline(*how, *app.services.clock)
                                : std::nullopt;
      set_paused(app, on, deadline);
      return json(nullptr);
    });
  }
  if (name == "answer") {
    const bool remove = read.boolean("remove");
    return answer([&] { return answer_command(commands, remove); });
  }
  if (name == "sign_in") {
    run_async(commands, reply, [&commands] { return sign_in_command(commands); });
    return true;
  }
  if (name == "sign_out") {
    run_async(commands, reply, [&commands] { return sign_out_command(commands); });
    return true;
  }
  if (name == "sync_now") {
    return answer([&]() -> Answer {
      start_sync(app);
      sync_now(app);
      return json(nullptr);
    });
  }
  if (name == "open_web") {
    return answer([&]() -> Answer {
      open_site(commands, "/");
      return json(nullptr);
    });
  }
  if (name == "settings") {
    return answer([&]() -> Answer {
      auto view = settings_answer(commands);
      if (!view) return std::unexpected(view.error());
      return json::parse(view->dump());
    });
  }
  if (name == "set_when") {
    const auto mode = read.text("mode");
    const auto every = read.u32("every");
    const auto from = read.u32("from");
    const auto to = read.u32("to");
    return answer([&] { return set_when_command(commands, mode, every, from, to); });
  }
  if (name == "set_login") {
    const bool on = read.boolean("on");
    return answer([&] { return set_login_command(commands, on); });
  }
  if (name == "set_rules") {
    const auto types = read.text("types");
    const auto names = read.text("names");
    const auto max_mb = read.u64("maxMb");
    return answer([&] { return set_rules_command(commands, types, names, max_mb); });
  }
  if (name == "first_plan") {
    run_async(commands, reply, [&commands] { return first_plan_command(commands); });
    return true;
  }
  if (name == "set_limits") {
    const auto up = read.u64("up");
    const auto down = read.u64("down");
    return answer([&] { return set_limits_command(commands, up, down); });
  }
  if (name == "add_folder") {
    const auto local = read.text("local");
    const auto there = read.text("there");
    const bool backup = read.boolean("backup");
    return answer([&] { return add_folder_command(commands, local, there, backup); });
  }
  if (name == "set_alerts" || name == "set_battery") {
    const bool on = read.boolean("on");
    const bool alerts = name == "set_alerts";
    return answer([&] {
      return change_settings(
          commands, [&](Config& config) { (alerts ? config.alerts : config.battery) = on; }, RunnerCommand::Wake);
    });
  }
  if (name == "open_folder") {
    return answer([&]() -> Answer {
      if (auto root = sync_folder_path(app); root && app.services.opener != nullptr) {
        app.services.opener->open_with_system(utf8_lossy(root->string()));
      }
      return json(nullptr);
    });
  }
  if (name == "set_folders") {
    const auto skip = read.texts("skip");
    return answer([&] { return set_folders_command(commands, skip); });
  }
  if (name == "move_folder") {
    if (commands.services.picker == nullptr) {
      reply(std::unexpected(std::string("folder")));
      return true;
    }
    // The picker answers on the main thread; the move itself waits for the
    // runner, so it goes to a worker.
    commands.services.picker->choose([&commands, reply](std::optional<std::string> picked) {
      run_async(commands, reply, [&commands, picked] { return move_folder_command(commands, picked); });
    });
    return true;
  }
  if (name == "move_to_apps") {
    run_async(commands, reply, [&commands] { return move_to_apps_command(commands); });
    return true;
  }
  if (name == "choose_folder") {
    if (commands.services.picker == nullptr) {
      reply(json(nullptr));
      return true;
    }
    commands.services.picker->choose([reply](std::optional<std::string> picked) {
      reply(picked ? json(*picked) : json(nullptr));
    });
    return true;
  }
  if (name == "open_download") {
    return answer([&]() -> Answer {
      open_site(commands, "/download/");
      return json(nullptr);
    });
  }
  if (name == "suggest_there") {
    const auto local = read.text("local");
    return answer([&] { return suggest_there_command(commands, local); });
  }
  if (name == "remove_folder") {
    const auto id = read.text("id");
    return answer([&] { return remove_folder_command(commands, id); });
  }
  if (name == "set_on_demand") {
    const bool on = read.boolean("on");
    return answer([&] { return set_on_demand_command(commands, on); });
  }
  if (name == "set_folder_mode") {
    const auto id = read.text("id");
    const bool backup = read.boolean("backup");
    return answer([&] { return set_folder_mode_command(commands, id, backup); });
  }
  return false;
}

}  // namespace dravik::shell
