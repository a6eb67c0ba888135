/*
 * Dispatches the page's calls. dispatch_command finds a name's row in the command table, and
 * ArgumentReader reads that row's arguments in order into a CallArgs. The body then runs at once,
 * on a worker through run_async, or after the folder picker answers. Settings commands share
 * change_settings, which loads the config from the shared state folder, applies one change, saves
 * it and may start the runner and send it a control code. Failures answer with an error string;
 * most successes answer JSON null.
 */
#include "shell/commands.hpp"

#include "shell/command_table.hpp"

#include "dravik/engine/state_db.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/settings_edits.hpp"
#include "shell/pause.hpp"
#include "shell/runner_control.hpp"

#include <limits>
#include <utility>

namespace dravik::shell {
namespace {

using json = nlohmann::json;

// The JSON type of a value, as the argument errors name it.
std::string found_type(const json& value) {
    // Unsigned is checked before signed because a parsed non-negative number is also an integer: a
    // parsed 5 gives "integer `5`", while -3 is read as int64. Anything that is not null, boolean,
    // number, string or array falls through to "a map".
    if (value.is_null()) return "null";
    if (value.is_boolean()) return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    if (value.is_number_unsigned()) return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    if (value.is_number_integer()) return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    if (value.is_number_float()) return "floating point `" + value.dump() + "`";
    if (value.is_string()) return "string " + value.dump();
    if (value.is_array()) return "a sequence";
    return "a map";
}

// Reads a call's arguments in the order of its row; the first failure
// refuses the call, so the body runs only when all were read.
class ArgumentReader {
public:
    ArgumentReader(std::string_view command, const json& args) : command_(command), args_(args) {}

    // Unused entries in the row's fixed array of four have an empty key, so the first empty key
    // ends the reading and later entries are never looked at. A row with no arguments yields an
    // empty CallArgs.
    std::expected<CallArgs, std::string> read(const CommandRow& row) {
        CallArgs out;
        for (const ArgSpec& spec : row.args) {
            if (spec.key.empty()) break;
            auto value = read_one(spec);
            if (!value) return std::unexpected(value.error());
            out.add(spec.key, std::move(*value));
        }
        return out;
    }

private:
    using Read = std::expected<CallArgs::Value, std::string>;

    Read read_one(const ArgSpec& spec) {
        const std::string_view key = spec.key;
        // Missing and null both mean no text.
        if (spec.type == ArgType::OptionalText) {
            // This is handled before find() because a missing key is not an error here. Arguments
            // that are not a JSON object count as missing and give an empty optional, not a
            // refusal.
            const auto found = args_.is_object() ? args_.find(std::string(key)) : args_.end();
            if (found == args_.end() || found->is_null()) return std::optional<std::string>();
            if (!found->is_string()) return refuse(key, *found, "a string");
            return std::optional<std::string>(found->get<std::string>());
        }
        // For every other type a missing key refuses the call, including when the arguments are
        // not an object at all, for example an array.
        const json* value = find(key);
        if (value == nullptr) return std::unexpected(missing_key_error(command_, key));
        switch (spec.type) {
            case ArgType::Text:
                if (!value->is_string()) return refuse(key, *value, "a string");
                return value->get<std::string>();
            case ArgType::Boolean:
                if (!value->is_boolean()) return refuse(key, *value, "a boolean");
                return value->get<bool>();
            case ArgType::U32:
                return unsigned_value(key, *value, std::numeric_limits<std::uint32_t>::max(), "u32");
            case ArgType::U64:
                return unsigned_value(key, *value, std::numeric_limits<std::uint64_t>::max(), "u64");
            case ArgType::Texts: {
                if (!value->is_array()) return refuse(key, *value, "a sequence");
                std::vector<std::string> out;
                // The first element that is not a string refuses the whole call, and the error
                // names the key, not the element's position.
                for (const auto& item : *value) {
                    if (!item.is_string()) return refuse(key, item, "a string");
                    out.push_back(item.get<std::string>());
                }
                return out;
            }
            case ArgType::OptionalText:
                break;
        }
        return std::unexpected(missing_key_error(command_, key));
    }

    const json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        const auto found = args_.find(std::string(key));
        return found == args_.end() ? nullptr : &*found;
    }

    // Only a non-negative integer no larger than max is accepted. For U32, 4294967296 takes the
    // second branch ("invalid value: integer `4294967296`, expected u32"), -1 takes the third, and
    // 1.5 or "7" take refuse() with "invalid type".
    Read unsigned_value(std::string_view key, const json& value, std::uint64_t max, std::string_view type) {
        // Values built in code rather than parsed are signed even when positive.
        if (value.is_number_integer() && (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) &&
            value.get<std::uint64_t>() <= max) {
            return value.get<std::uint64_t>();
        }
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
            return std::unexpected(invalid_args_error(key, command_,
                                                      "invalid value: integer `" +
                                                          std::to_string(value.get<std::uint64_t>()) + "`, expected " +
                                                          std::string(type)));
        }
        if (value.is_number_integer()) {
            return std::unexpected(invalid_args_error(key, command_,
                                                      "invalid value: integer `" +
                                                          std::to_string(value.get<std::int64_t>()) + "`, expected " +
                                                          std::string(type)));
        }
        return refuse(key, value, std::string(type));
    }

    std::unexpected<std::string> refuse(std::string_view key, const json& value, const std::string& expected) const {
        return std::unexpected(
            invalid_args_error(key, command_, "invalid type: " + found_type(value) + ", expected " + expected));
    }

    std::string command_;
    const json& args_;
};

// Start + 1 (Wake) or start + 2 (SyncNow).
void start_and_send(App& app, RunnerCommand code) {
    start_sync(app);
    send_control(app, code);
}

std::string error_of(const SyncError& error) { return error_text(error); }

// The common frame of a settings change: load, change, save, tell the runner.
template <class Change>
Answer change_settings(Commands& commands, Change&& change, std::optional<RunnerCommand> tell) {
    // When loading fails nothing is changed. When saving fails the runner is not told, so it never
    // hears of an edit that was not stored.
    auto config = load_config(commands.app.shared->state_dir);
    if (!config) return std::unexpected(error_of(config.error()));
    change(*config);
    if (auto saved = save_config(*config); !saved) return std::unexpected(error_of(saved.error()));
    if (tell) start_and_send(commands.app, *tell);
    return json(nullptr);
}

// Runs an asynchronous command's body off the main thread and answers when it
// ends; a body that throws still answers, with the exception's description.
void run_async(Commands& commands, const platform::Reply& reply, std::function<Answer()> body) {
    // The job holds its own copies of reply and the body, so it can outlive the caller. An
    // exception from the body becomes an error answer starting with "the task failed".
    auto job = [reply, body = std::move(body)]() {
        try {
            reply(body());
        } catch (const std::exception& failure) {
            reply(std::unexpected(std::string("the task failed: ") + failure.what()));
        } catch (...) {
            reply(std::unexpected(std::string("the task failed")));
        }
    };
    // Without a run_async service the job runs inline, and the reply arrives before
    // dispatch_command returns.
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
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(problem);
}

Answer open_site_command(Commands& commands, std::string_view suffix) {
    // When there is no opener nothing happens, but the call still succeeds with null.
    if (commands.app.services.opener != nullptr) {
        commands.app.services.opener->open_with_system(commands.app.services.account_site + std::string(suffix));
    }
    return json(nullptr);
}

Answer start_command(Commands& commands) {
    App& app = commands.app;
    auto db = open_state_db(app.shared->state_dir);
    if (!db) return std::unexpected(error_of(db.error()));
    if (auto set = set_started(*db); !set) return std::unexpected(error_of(set.error()));
    // The result of enabling the login item is discarded, so a failure there does not stop the
    // start.
    if (app.services.login_items != nullptr) (void)app.services.login_items->enable();
    start_sync(app);
    return json(nullptr);
}

Answer answer_command(Commands& commands, bool remove) {
    App& app = commands.app;
    // The answer goes first into the main state database, then into each pair's own state folder.
    // The first failure stops the loop, and the stores already made stay written.
    const std::string value = remove ? "remove" : "restore";
    auto config = load_config(app.shared->state_dir);
    if (!config) return std::unexpected(error_of(config.error()));
    auto store = [&](const std::filesystem::path& state_dir) -> Result<void> {
        auto db = open_state_db(state_dir);
        if (!db) return fail(db.error());
        return set_answer(*db, value);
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
    // An unknown mode is refused with "mode" before the settings are loaded.
    if (mode != "now" && mode != "every" && mode != "hours" && mode != "manual") return std::unexpected("mode");
    return change_settings(
        commands,
        [&](Config& config) {
            config.when.mode = mode;
            // An interval of 0 is stored as 1. The hours wrap by 24, so 25 is stored as 1 and 24
            // as 0.
            config.when.every = every == 0 ? 1 : every;
            config.when.from = from % 24;
            config.when.to = to % 24;
        },
        RunnerCommand::Wake);
}

Answer set_login_command(Commands& commands, bool on) {
    auto* login = commands.app.services.login_items;
    if (login == nullptr) return std::unexpected("open at login is not available");
    // The answer is the state the login item reports after the change, or the requested state when
    // that report fails.
    auto changed = on ? login->enable() : login->disable();
    if (!changed) return std::unexpected(changed.error());
    const auto enabled = login->is_enabled();
    return json(enabled ? *enabled : on);
}

Answer set_rules_command(Commands& commands, const std::string& types, const std::string& names, std::uint64_t max_mb) {
    // The lists are cleaned before saving, and the answer returns the cleaned rules, so the page
    // shows what was actually stored.
    Rules rules{clean_rule_list(types, RuleField::Types), clean_rule_list(names, RuleField::Names), max_mb};
    auto changed = change_settings(commands, [&](Config& config) { config.rules = rules; }, RunnerCommand::Wake);
    if (!changed) return changed;
    return json(rules_json(rules));
}

Answer set_limits_command(Commands& commands, std::uint64_t up, std::uint64_t down) {
    // The runner is not told here. Instead, once the save succeeds, the live throttles get the new
    // rates times 1024, so 100 becomes 102400. When no throttles exist only the settings change.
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

Answer pause_command(Commands& commands, bool on, const std::optional<std::string>& how) {
    App& app = commands.app;
    // A deadline is computed only when pausing, with a `how` given and a clock present. Otherwise
    // set_paused receives no deadline.
    const auto deadline =
        on && how && app.services.clock != nullptr ? pause_deadline(*how, *app.services.clock) : std::nullopt;
    set_paused(app, on, deadline);
    return json(nullptr);
}

Answer sync_now_command(Commands& commands) {
    start_sync(commands.app);
    sync_now(commands.app);
    return json(nullptr);
}

Answer set_switch_command(Commands& commands, bool Config::* setting, bool on) {
    return change_settings(commands, [&](Config& config) { config.*setting = on; }, RunnerCommand::Wake);
}

Answer open_folder_command(Commands& commands) {
    App& app = commands.app;
    // When there is no sync folder or no opener nothing is opened, and the answer is still null.
    if (auto root = sync_folder_path(app); root && app.services.opener != nullptr) {
        app.services.opener->open_with_system(utf8_lossy(root->string()));
    }
    return json(nullptr);
}

bool dispatch_command(Commands& commands, const std::string& name, const json& args, const platform::Reply& reply) {
    // False is returned only for a name that is not in the table. Argument errors are answered
    // through reply and return true.
    const CommandRow* row = find_command(name);
    if (row == nullptr) return false;
    auto read = ArgumentReader(name, args).read(*row);
    if (!read) {
        reply(std::unexpected(read.error()));
        return true;
    }
    const CommandBody body = row->body;
    const Runs runs = row->runs;
    // The lambda holds `commands` by reference, so Commands must outlive every worker job and
    // picker callback. The CallArgs are moved into the worker's closure.
    auto run = [&commands, reply, body, runs](CallArgs call) {
        if (runs == Runs::OnWorker) {
            run_async(commands, reply, [&commands, body, call = std::move(call)] { return body(commands, call); });
        } else {
            reply(body(commands, call));
        }
    };
    // When no picker exists the body runs at once with picker_available false. move_folder then
    // refuses with "folder", and choose_folder answers null.
    if (row->picks != Picks::FolderFirst || commands.services.picker == nullptr) {
        run(std::move(*read));
        return true;
    }
    // The picker answers on the main thread; a body that then waits goes to a worker.
    read->picker_available = true;
    // The read arguments move into the picker's callback, and the choice, or none when the person
    // cancelled, is stored before the body runs.
    commands.services.picker->choose([run, call = std::move(*read)](std::optional<std::string> picked) mutable {
        call.picked = std::move(picked);
        run(std::move(call));
    });
    return true;
}

}  // namespace dravik::shell
