// The page's 28 commands: argument reading, the answers and error words, and
// what each command does to the settings, the state databases and the runner.
#pragma once

#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/local/system.hpp"
#include "dravik/runner/status.hpp"
#include "dravik/service/sign_in.hpp"
#include "platform/bridge.hpp"
#include "platform/folder_picker.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dravik::shell {

// What the commands need besides the application handle: seams for the
// person's folder picker, blocking work, tools, randomness, the environment
// and the build's fixed values.
struct CommandServices {
    platform::FolderPicker* picker = nullptr;
    // Runs the body of an asynchronous command off the main thread.
    std::function<void(std::function<void()> job)> run_async;
    ProcessRunner* processes = nullptr;
    RandomSource* random = nullptr;
    // An environment variable's value; none when unset or not valid text.
    std::function<std::optional<std::string>(const char* name)> env;
    // The person's home folder as the desktop reports it; none when unknown.
    std::function<std::optional<std::filesystem::path>()> home;
    // The browser sign-in's seams (opener, clock, random); empty: the real ones.
    SignInSeams sign_in;
    // Opens the dravik folder's engine for the first look.
    std::function<Result<Engine>(const Config& config)> open_engine;
    // The built-in service base URL of new settings files.
    std::string server_url;
    // The build's commit identifier (40 hex characters) and build time.
    std::string commit;
    std::string built;
    // The application's bundle identifier, looked for on installer volumes.
    std::string bundle_identifier;
    // Where installer volumes are mounted ("/Volumes" on the system the
    // installer comes from).
    std::filesystem::path volumes = "/Volumes";
    // Where applications are installed ("/Applications" there).
    std::filesystem::path applications = "/Applications";
    // The current Unix time in whole seconds.
    std::function<std::int64_t()> unix_now;
};

struct Commands {
    App& app;
    CommandServices services;
};

using Answer = std::expected<nlohmann::json, std::string>;

// Handles a page call when its name is in the command table and answers it
// through `reply`, now or (commands run on a worker) later; false leaves the
// call to the bridge's not-found refusal.
bool dispatch_command(Commands& commands, const std::string& name, const nlohmann::json& args,
                      const platform::Reply& reply);

// The argument errors of the command layer.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view problem);

// The simple commands.
Answer start_command(Commands& commands);
Answer pause_command(Commands& commands, bool on, const std::optional<std::string>& how);
Answer answer_command(Commands& commands, bool remove);
Answer sync_now_command(Commands& commands);
// Opens the account site's page at `suffix`.
Answer open_site_command(Commands& commands, std::string_view suffix);
Answer open_folder_command(Commands& commands);
Answer set_when_command(Commands& commands, const std::string& mode, std::uint32_t every, std::uint32_t from,
                        std::uint32_t to);
Answer set_login_command(Commands& commands, bool on);
Answer set_rules_command(Commands& commands, const std::string& types, const std::string& names, std::uint64_t max_mb);
Answer set_limits_command(Commands& commands, std::uint64_t up, std::uint64_t down);
// One of the on-off settings (`alerts`, `battery`).
Answer set_switch_command(Commands& commands, bool Config::* setting, bool on);
Answer set_on_demand_command(Commands& commands, bool on);

// Set-up and folder pairs.
// The environment variable's value when it is set and valid text (an empty
// value included); none otherwise.
std::optional<std::string> env_override(Commands& commands, const char* name);
// The account site a new settings file names: DRAVIK_ACCOUNT, else the built-in one.
std::string default_account_site(Commands& commands);
Config new_config(Commands& commands, const std::filesystem::path& state_dir, const std::string& root,
                  const std::string& lang);
Answer setup_command(Commands& commands, const std::string& folder, const std::string& lang);
Answer add_folder_command(Commands& commands, const std::string& local, const std::string& there, bool backup);
Answer remove_folder_command(Commands& commands, const std::string& id);
Answer set_folder_mode_command(Commands& commands, const std::string& id, bool backup);
Answer set_folders_command(Commands& commands, const std::vector<std::string>& skip);
Answer suggest_there_command(Commands& commands, const std::string& local);

// The window's answers: plain records first, then their JSON objects with
// the keys in the order the page was written against.
// The state that picks the page's screen.
struct AppView {
    bool configured = false;
    bool signed_in = false;
    bool started = false;
    std::string folder;
    std::string device;
    std::string lang;
    bool paused = false;
    std::optional<std::int64_t> pause_until;
    std::optional<SyncStatus> status;
    std::string suggested;
    std::optional<std::string> update;
    bool installer = false;
    std::vector<std::string> others;  // the further pairs' local folders
    std::optional<std::string> open;  // a screen the tray asked for ("settings")
};
// A folder of the service side as the settings screen lists it: its files
// directly inside or one level below, and their bytes.
struct FolderEntry {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t files = 0;
};
struct PairView {
    std::string id;
    std::string local;
    std::string there;
    bool backup = false;
};
// The settings screen's data.
struct SettingsView {
    std::vector<FolderEntry> folders;
    std::vector<std::string> skip;
    std::uint64_t up_kbps = 0;
    std::uint64_t down_kbps = 0;
    bool login = false;
    std::string version;
    std::optional<std::string> update;
    std::vector<PairView> pairs;
    std::string root;
    std::vector<std::string> computers;  // the other computers' folders
    Rules rules;
    When when;
    bool battery = false;
    bool alerts = false;
    std::optional<bool> on_demand;  // none where files on demand cannot exist
};
AppView app_view(Commands& commands);
nlohmann::ordered_json to_json(const AppView& view);
nlohmann::ordered_json view_answer(Commands& commands);
std::expected<SettingsView, std::string> settings_view(Commands& commands);
nlohmann::ordered_json to_json(const SettingsView& view);
std::expected<nlohmann::ordered_json, std::string> settings_answer(Commands& commands);
nlohmann::ordered_json rules_json(const Rules& rules);
nlohmann::ordered_json when_json(const When& when);
std::string version_text(std::string_view commit);

// Sign-in, first look, sign-out (blocking; run them off the main thread).
Answer sign_in_command(Commands& commands);
// What the first pass would do, counted.
struct FirstPlanCounts {
    std::uint64_t send = 0;
    std::uint64_t fetch = 0;
    std::uint64_t same = 0;
    std::uint64_t both = 0;
    std::vector<std::pair<std::string, std::string>> odd;  // (path, reason)
};
FirstPlanCounts count_first_plan(const SyncPlan& plan);
nlohmann::ordered_json to_json(const FirstPlanCounts& counts);
nlohmann::ordered_json first_plan_counts(const SyncPlan& plan);
Answer first_plan_command(Commands& commands);
Answer sign_out_command(Commands& commands);

// Moving the dravik folder; `picked` is what the folder picker gave.
Answer move_folder_command(Commands& commands, const std::optional<std::string>& picked);
// Installing from the installer volume; ends the application on success.
Answer move_to_apps_command(Commands& commands);

// The path as text wrapped in single quotes for /bin/sh, every "'" written
// as '\'' so nothing in it is read by the shell.
std::string shell_single_quote(const std::filesystem::path& path);
// A shell script as the text of an AppleScript string literal: backslashes
// doubled, then double quotes preceded by a backslash.
std::string applescript_string_escape(std::string_view script);
// The text with every character a POSIX extended regular expression gives a
// meaning preceded by a backslash, so `pkill -f` matches it literally.
std::string regex_escape(std::string_view text);

// The update check.
struct UpdateManifest {
    std::string built;
    std::string commit;
};
// The manifest's two texts, or none when the body is not an object holding both.
std::optional<UpdateManifest> read_update_manifest(std::string_view body);
// The build time of a newer build, or none for this build or an older one.
std::optional<std::string> newer_build(const UpdateManifest& manifest, std::string_view own_commit,
                                       std::string_view own_built);
// One check: fetches the manifest and stores the new value; true when `update`
// changed (the tray was asked to rebuild and "update" was emitted).
bool check_for_update(Commands& commands);
// The update checker's thread body: a check at once, then one a day after the
// previous one ended. Never returns.
void update_checker(Commands& commands);

}  // namespace dravik::shell
