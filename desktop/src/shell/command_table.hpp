// The table of the page's commands: one row per command with its name, the
// arguments it reads (in reading order), where its body runs, and the body.
// The dispatcher and the list of names the window accepts both come from it.
#pragma once

#include "shell/commands.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dravik::shell {

enum class ArgType : std::uint8_t {
    Text,          // a JSON string
    Boolean,       // a JSON boolean
    U32,           // a non-negative integer within 32 bits
    U64,           // a non-negative integer within 64 bits
    Texts,         // an array of strings
    OptionalText,  // a string, null or missing
};

struct ArgSpec {
    std::string_view key;
    ArgType type = ArgType::Text;
};

// The arguments of one call, read by its row before the body runs.
class CallArgs {
public:
    using Value = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>, std::optional<std::string>>;

    const std::string& text(std::string_view key) const { return get<std::string>(key); }
    bool boolean(std::string_view key) const { return get<bool>(key); }
    std::uint32_t u32(std::string_view key) const { return static_cast<std::uint32_t>(get<std::uint64_t>(key)); }
    std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
    const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
    const std::optional<std::string>& optional_text(std::string_view key) const {
        return get<std::optional<std::string>>(key);
    }

    void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

    // Commands that ask the folder picker first: whether a picker exists, and
    // the folder it gave (none when the person cancelled).
    bool picker_available = false;
    std::optional<std::string> picked;

private:
    template <class T>
    const T& get(std::string_view key) const {
        for (const auto& [name, value] : values_) {
            if (name == key) return std::get<T>(value);
        }
        static const T none{};
        return none;
    }

    std::vector<std::pair<std::string_view, Value>> values_;
};

using CommandBody = Answer (*)(Commands& commands, const CallArgs& args);

// Where a command's body runs.
enum class Runs : std::uint8_t {
    Here,      // at once, on the thread that took the call
    OnWorker,  // the body waits (for the browser, the service, the runner or a copy), so it runs on a worker and
               // answers when it ends
};

// What a command asks the person before its body runs.
enum class Picks : std::uint8_t {
    Nothing,
    FolderFirst,  // the folder picker is asked first; the body runs with its choice
};

struct CommandRow {
    std::string_view name;
    // In reading order; the first failing one refuses the call. Unused entries
    // have no key.
    std::array<ArgSpec, 4> args;
    Runs runs = Runs::Here;
    Picks picks = Picks::Nothing;
    CommandBody body = nullptr;
};

namespace command_rows {
using enum ArgType;

// Every command the page may call.
// clang-format off
inline constexpr std::array<CommandRow, 28> kCommandTable = {{
    {"view", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) -> Answer { return nlohmann::json(view_answer(c)); }},
    {"setup", {{{"folder", Text}, {"lang", Text}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return setup_command(c, a.text("folder"), a.text("lang")); }},
    {"start", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) { return start_command(c); }},
    {"pause", {{{"on", Boolean}, {"how", OptionalText}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return pause_command(c, a.boolean("on"), a.optional_text("how")); }},
    {"answer", {{{"remove", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return answer_command(c, a.boolean("remove")); }},
    {"sign_in", {}, Runs::OnWorker, Picks::Nothing, [](Commands& c, const CallArgs&) { return sign_in_command(c); }},
    {"sign_out", {}, Runs::OnWorker, Picks::Nothing, [](Commands& c, const CallArgs&) { return sign_out_command(c); }},
    {"sync_now", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) { return sync_now_command(c); }},
    {"open_web", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) { return open_site_command(c, "/"); }},
    {"settings", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) -> Answer {
         auto view = settings_answer(c);
         if (!view) return std::unexpected(view.error());
         return nlohmann::json(*view);
     }},
    {"set_when", {{{"mode", Text}, {"every", U32}, {"from", U32}, {"to", U32}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) {
         return set_when_command(c, a.text("mode"), a.u32("every"), a.u32("from"), a.u32("to"));
     }},
    {"set_login", {{{"on", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_login_command(c, a.boolean("on")); }},
    {"set_rules", {{{"types", Text}, {"names", Text}, {"maxMb", U64}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) {
         return set_rules_command(c, a.text("types"), a.text("names"), a.u64("maxMb"));
     }},
    {"first_plan", {}, Runs::OnWorker, Picks::Nothing, [](Commands& c, const CallArgs&) { return first_plan_command(c); }},
    {"set_limits", {{{"up", U64}, {"down", U64}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_limits_command(c, a.u64("up"), a.u64("down")); }},
    {"add_folder", {{{"local", Text}, {"there", Text}, {"backup", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) {
         return add_folder_command(c, a.text("local"), a.text("there"), a.boolean("backup"));
     }},
    {"set_alerts", {{{"on", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_switch_command(c, &Config::alerts, a.boolean("on")); }},
    {"open_folder", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) { return open_folder_command(c); }},
    {"set_folders", {{{"skip", Texts}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_folders_command(c, a.texts("skip")); }},
    {"set_battery", {{{"on", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_switch_command(c, &Config::battery, a.boolean("on")); }},
    {"move_folder", {}, Runs::OnWorker, Picks::FolderFirst, [](Commands& c, const CallArgs& a) -> Answer {
         if (!a.picker_available) return std::unexpected(std::string("folder"));
         return move_folder_command(c, a.picked);
     }},
    {"move_to_apps", {}, Runs::OnWorker, Picks::Nothing, [](Commands& c, const CallArgs&) { return move_to_apps_command(c); }},
    {"choose_folder", {}, Runs::Here, Picks::FolderFirst, [](Commands&, const CallArgs& a) -> Answer {
         return a.picked ? nlohmann::json(*a.picked) : nlohmann::json(nullptr);
     }},
    {"open_download", {}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs&) { return open_site_command(c, "/download/"); }},
    {"suggest_there", {{{"local", Text}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return suggest_there_command(c, a.text("local")); }},
    {"remove_folder", {{{"id", Text}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return remove_folder_command(c, a.text("id")); }},
    {"set_on_demand", {{{"on", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_on_demand_command(c, a.boolean("on")); }},
    {"set_folder_mode", {{{"id", Text}, {"backup", Boolean}}}, Runs::Here, Picks::Nothing, [](Commands& c, const CallArgs& a) { return set_folder_mode_command(c, a.text("id"), a.boolean("backup")); }},
}};
// clang-format on
}  // namespace command_rows
using command_rows::kCommandTable;

// The row of a name, compared byte for byte; none for any other name.
constexpr const CommandRow* find_command(std::string_view name) {
    for (const auto& row : kCommandTable) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// The names of the table, in its order.
inline constexpr std::array<std::string_view, kCommandTable.size()> kCommandNames = [] {
    std::array<std::string_view, kCommandTable.size()> names{};
    for (std::size_t i = 0; i < kCommandTable.size(); ++i) names[i] = kCommandTable[i].name;
    return names;
}();

}  // namespace dravik::shell
