// All 28 commands through the dispatcher: answers, error words and texts, the
// argument errors, and the codes each sends to the runner.
#include "command_harness.hpp"

#include "dravik/local/names.hpp"

namespace dravik::test {
namespace {

using Codes = std::vector<RunnerCommand>;

// Fixture for the dispatch tests. It starts the `StandIn` service first, because `harness.set_up`
// is given that service's key and account URLs. It also points the harness opener's `browser_` at
// the same service and creates the sync root, so commands that touch the folder have somewhere to
// work.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        harness.use_recording_runner();
        harness.set_up(service.key_url(), service.account_url());
        harness.opener.browser_ = &service;
        fs::create_directories(harness.root());
    }

    // The codes the command sent: a marker code follows the call, so every code
    // before it came from the command.
    Codes codes_after(const std::function<void()>& call) {
        // Drains the log before the call, so codes left over from an earlier row or from set-up
        // are not counted against this command.
        harness.log.take();
        call();
        // With no control channel there is no runner to echo a marker, so whatever the log holds
        // right now is the whole answer.
        if (!harness.app.shared->control.get()) return harness.log.take();
        // `Changed` works as a fence: the runner records codes in order, so every code logged
        // before this marker was sent by the command.
        shell::send_control(harness.app, RunnerCommand::Changed);
        EXPECT_TRUE(harness.log.wait_for(1));
        std::unique_lock lock(harness.log.mutex);
        // Waits up to 10 seconds until the newest code is the marker itself. Without this wait, a
        // code still in flight from the command could be cut off.
        harness.log.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return !harness.log.codes.empty() && harness.log.codes.back() == RunnerCommand::Changed;
        });
        Codes codes = std::exchange(harness.log.codes, {});
        // Drops the marker so the result holds only the codes the command sent.
        if (!codes.empty() && codes.back() == RunnerCommand::Changed) codes.pop_back();
        return codes;
    }

    StandIn service;
    CommandHarness harness;
};

// One expected exchange with the dispatcher: a command name, its JSON arguments, the expected
// answer or error text, and the runner codes it must send.
struct Row {
    std::string name;
    json args;
    // The answer, or the error text when `error` is set.
    json answer;
    bool error = false;
    // Exact and ordered; an empty list means the command must not reach the runner at all.
    Codes codes;
};

TEST_F(Dispatch, EveryCommandAnswersAndTellsTheRunner) {
    const fs::path pair_folder = harness.scratch.path() / "Pictures";
    fs::create_directories(pair_folder);
    // Starts disabled so the later `set_login` row has something to turn on; the final check
    // expects it enabled.
    harness.login.enabled = false;

    // The runner starts with the first change that asks for it.
    const std::vector<Row> rows = {
        {"setup", {{"folder", " " + harness.root().string() + "/ "}, {"lang", "es"}}, nullptr, false, {}},
        {"view", {}, nullptr, false, {}},
        {"settings", {}, nullptr, false, {}},
        {"start", {}, nullptr, false, {}},
        {"set_alerts", {{"on", false}}, nullptr, false, {RunnerCommand::Wake}},
        {"set_battery", {{"on", true}}, nullptr, false, {RunnerCommand::Wake}},
        {"pause", {{"on", true}, {"how", "until resumed"}}, nullptr, false, {RunnerCommand::Pause}},
        {"pause", {{"on", false}}, nullptr, false, {RunnerCommand::Resume}},
        {"answer", {{"remove", true}}, nullptr, false, {RunnerCommand::SyncNow}},
        {"sync_now", {}, nullptr, false, {RunnerCommand::SyncNow}},
        {"open_web", {}, nullptr, false, {}},
        {"open_download", {}, nullptr, false, {}},
        {"open_folder", {}, nullptr, false, {}},
        {"set_when",
         {{"mode", "hours"}, {"every", 0}, {"from", 25}, {"to", 24}},
         nullptr,
         false,
         {RunnerCommand::Wake}},
        {"set_when", {{"mode", "Hours"}, {"every", 5}, {"from", 1}, {"to", 2}}, "mode", true, {}},
        {"set_login", {{"on", true}}, true, false, {}},
        {"set_rules",
         {{"types", "*.PDF; jpg,,JPG\n.tar.gz "}, {"names", "/Build/ , node_modules; Build"}, {"maxMb", 5}},
         {{"types", {"jpg", "pdf", "tar.gz"}}, {"names", {"Build", "node_modules"}}, {"max_mb", 5}},
         false,
         {RunnerCommand::Wake}},
        {"set_limits", {{"up", 100}, {"down", 0}}, nullptr, false, {}},
        {"add_folder",
         {{"local", pair_folder.string()}, {"there", "/Photos/"}, {"backup", false}},
         nullptr,
         false,
         {RunnerCommand::Wake}},
        {"add_folder", {{"local", pair_folder.string()}, {"there", "Other"}, {"backup", false}}, "inside", true, {}},
        {"set_folders", {{"skip", {"/A/", "A/b", "", "B", "A"}}}, nullptr, false, {RunnerCommand::Wake}},
        {"set_on_demand", {{"on", true}}, "unavailable", true, {}},
        {"set_on_demand", {{"on", false}}, nullptr, false, {RunnerCommand::Wake}},
        {"set_folder_mode", {{"id", "ABCDEF123456"}, {"backup", true}}, "gone", true, {}},
        {"remove_folder", {{"id", "nothing-here"}}, "gone", true, {}},
        {"choose_folder", {}, nullptr, false, {}},
        {"first_plan", {}, {{"send", 0}, {"fetch", 0}, {"same", 0}, {"both", 0}, {"odd", json::array()}}, false, {}},
        {"move_to_apps", {}, "not from the installer", true, {}},
        {"move_folder", {}, nullptr, false, {}},
        {"sign_in", {}, nullptr, false, {RunnerCommand::SyncNow}},
        {"sign_out", {}, nullptr, false, {RunnerCommand::Stop}},
    };

    // Collects distinct command names. The rows hold 27 of them (`pause`, `set_when`, `add_folder`
    // and `set_on_demand` appear twice), and `suggest_there` brings the count to 28.
    std::set<std::string> names;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + " " + row.args.dump());
        names.insert(row.name);
        shell::Answer answer;
        const auto began = std::chrono::steady_clock::now();
        // The call runs inside `codes_after`, so the runner codes recorded belong to this row
        // alone.
        const Codes codes = codes_after([&] { answer = harness.call(row.name, row.args); });
        EXPECT_TRUE(harness.handled);
        if (row.error) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), row.answer.get<std::string>());
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // The answers to `view` and `settings` depend on the state built by earlier rows, so
            // only their shape is checked.
            if (row.name == "view" || row.name == "settings") {
                EXPECT_TRUE(answer->is_object());
            } else {
                EXPECT_EQ(*answer, row.answer);
            }
        }
        EXPECT_EQ(codes, row.codes);
        // Each command must answer within 3 seconds, counting the marker round trip in
        // `codes_after`.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    }
    // suggest_there is the 28th; its answer depends on this computer's name.
    names.insert("suggest_there");
    const auto suggested = harness.call("suggest_there", {{"local", "/x/Photos"}});
    ASSERT_TRUE(suggested.has_value());
    // The suggestion is the device folder name followed by the last component of `local`. For
    // `/x/Photos` that gives `<device>/Photos`.
    EXPECT_EQ(*suggested, json(device_folder_name(harness.config().device) + "/Photos"));
    EXPECT_EQ(names.size(), 28u);

    // What the rows left behind.
    const Config config = harness.config();
    EXPECT_EQ(config.lang, "es");
    EXPECT_EQ(harness.app.shared->lang.get(), "es");
    EXPECT_FALSE(config.alerts);
    EXPECT_TRUE(config.battery);
    // The out-of-range hours row (every 0, from 25, to 24) is expected back as 1, 1, 0. The
    // rejected `"Hours"` row changed nothing.
    EXPECT_EQ(config.when, (When{"hours", 1, 1, 0}));
    EXPECT_EQ(config.up_kbps, 100u);
    EXPECT_EQ(config.down_kbps, 0u);
    // The throttle works in bytes per second, while the config stores kilobits. For example, 100 ×
    // 1024 = 102400; a limit of 0 stays 0.
    EXPECT_EQ(harness.throttles.up->rate(), 102400u);
    EXPECT_EQ(harness.throttles.down->rate(), 0u);
    ASSERT_EQ(config.folders.size(), 1u);
    // The `"/Photos/"` passed to `add_folder` is stored with its slashes trimmed. The second
    // `add_folder` on the same local folder was refused with "inside", so only one pair exists.
    EXPECT_EQ(config.folders[0].there, "Photos");
    EXPECT_EQ(config.folders[0].local, fs::canonical(pair_folder));
    // `{"/A/", "A/b", "", "B", "A"}` reduces to `A` and `B`. Slashes are trimmed, the empty entry
    // and the repeat are dropped, and `A/b` is not kept alongside `A`.
    EXPECT_EQ(config.skip, (std::vector<std::string>{"A", "B"}));
    // The refused `set_on_demand` true row left the setting alone; the later false row set it.
    EXPECT_FALSE(config.on_demand);
    EXPECT_TRUE(harness.login.enabled);
    // `sign_out` is expected to leave no token file behind.
    EXPECT_FALSE(fs::exists(harness.state_dir() / "tokens.json"));
    // The built-in site, whatever the settings say; the folder; the browser.
    const auto opened = harness.opener.opened();
    ASSERT_GE(opened.size(), 3u);
    // Entries appear in call order: `open_web`, `open_download`, then `open_folder`.
    EXPECT_EQ(opened[0], "https://account.built-in.invalid/");
    EXPECT_EQ(opened[1], "https://account.built-in.invalid/download/");
    // The `setup` row padded the folder with spaces. The spaces are gone, but the trailing slash
    // it gave is kept in the opened path.
    EXPECT_EQ(opened[2], harness.root().string() + "/");  // the root as set up, trailing "/" kept
    // Signed out: the status says so.
    const auto status = harness.app.shared->status.get();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, SyncState::SignedOut);
}

// Every refusal must leave the saved config byte-for-byte unchanged, start no runner and send no
// codes. The refusal also names the first key that fails when keys are read in order.
TEST_F(Dispatch, ArgumentsAreReadInOrderAndRefusedWithoutRunningTheBody) {
    // The raw bytes of config.json are captured so that even a rewrite with the same values would
    // fail the final comparison.
    const std::string before = [&] {
        std::ifstream in(harness.state_dir() / "config.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    struct Refusal {
        std::string name;
        json args;
        // Exact when the text names a missing key. For invalid values it ends in ": ", and a
        // parser's detail must follow.
        std::string error;  // exact, or the start of an invalid-args text
    };
    // Order matters here. With `{"every": "x"}` the missing `mode` is reported rather than the bad
    // `every`. 4294967296 is one past the 32-bit unsigned maximum and is refused, while 4294967295
    // passes, so `from` (-1) is the first error.
    const std::vector<Refusal> refusals = {
        {"set_alerts", json::object(), "command set_alerts missing required key on"},
        {"set_alerts", {{"on", "yes"}}, "invalid args `on` for command `set_alerts`: "},
        {"set_alerts", json::array(), "command set_alerts missing required key on"},
        {"set_when", {{"every", "x"}}, "command set_when missing required key mode"},
        {"set_when", {{"mode", "now"}, {"from", 1}, {"to", 2}}, "command set_when missing required key every"},
        {"set_when",
         {{"mode", "now"}, {"every", 4294967296ull}, {"from", 1}, {"to", 2}},
         "invalid args `every` for command `set_when`: "},
        {"set_when",
         {{"mode", "now"}, {"every", 4294967295ull}, {"from", -1}, {"to", 2}},
         "invalid args `from` for command `set_when`: "},
        {"set_rules", {{"types", ""}, {"names", ""}, {"maxMb", -1}}, "invalid args `maxMb` for command `set_rules`: "},
        {"set_rules", {{"types", ""}, {"names", ""}, {"maxMb", 1.5}}, "invalid args `maxMb` for command `set_rules`: "},
        {"set_rules", {{"types", 3}, {"names", ""}, {"maxMb", 1}}, "invalid args `types` for command `set_rules`: "},
        {"set_limits", {{"up", 1}}, "command set_limits missing required key down"},
        {"set_folders", {{"skip", {"a", 1}}}, "invalid args `skip` for command `set_folders`: "},
        {"set_folders", {{"skip", "a"}}, "invalid args `skip` for command `set_folders`: "},
        {"add_folder", {{"local", "/tmp"}, {"there", "x"}}, "command add_folder missing required key backup"},
        {"pause", {{"on", false}, {"how", 3}}, "invalid args `how` for command `pause`: "},
        {"setup", {{"folder", "/x"}}, "command setup missing required key lang"},
        {"answer", {{"remove", nullptr}}, "invalid args `remove` for command `answer`: "},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name + " " + refusal.args.dump());
        const Codes codes = codes_after([&] {
            const auto answer = harness.call(refusal.name, refusal.args);
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(answer.error().starts_with(refusal.error)) << answer.error();
            // For "invalid args" prefixes, an error that stops at ": " with no detail after it
            // fails.
            if (refusal.error.ends_with(": ")) {
                EXPECT_GT(answer.error().size(), refusal.error.size());
            }
        });
        // The command body never ran, so it sent nothing to the runner.
        EXPECT_TRUE(codes.empty());
    }
    std::ifstream in(harness.state_dir() / "config.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), before);
    // No refusal may start a runner, even as a side effect of reading settings.
    EXPECT_EQ(harness.log.started, 0);
    // The refused `pause` row (bad `how`) must not have paused anything.
    EXPECT_FALSE(harness.app.shared->paused.get());
}

TEST_F(Dispatch, OnlyTheExactNamesAreHandled) {
    // Wrong case, a trailing space, an empty name and an unknown name all fall through: the
    // dispatcher matches names exactly.
    for (const std::string name : {"Sync_now", "sync_now ", "", "quit", "SETTINGS"}) {
        const auto answer = harness.call(name);
        EXPECT_FALSE(harness.handled) << name;
    }
    EXPECT_EQ(harness.log.started, 0);
}

// With config.json removed, every command that reads settings answers with the same set-up
// sentence.
TEST_F(Dispatch, SettingsErrorsComeBackAsTheirSentence) {
    fs::remove(harness.state_dir() / "config.json");
    for (const std::string name : {"set_alerts", "set_battery"}) {
        const auto answer = harness.call(name, {{"on", true}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "This app is not set up yet. Run: dravik-sync setup --folder <path>");
    }
    const auto settings = harness.call("settings");
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), "This app is not set up yet. Run: dravik-sync setup --folder <path>");
    // Nothing to open before set-up, and no runner.
    EXPECT_TRUE(harness.call("open_folder").has_value());
    EXPECT_TRUE(harness.opener.opened().empty());
    EXPECT_EQ(harness.log.started, 0);
}

TEST_F(Dispatch, SetLoginAnswersTheQueryOrTheRequest) {
    harness.login.query_fails = true;
    // Even when the login-item query fails, the request answers with the value asked for.
    EXPECT_EQ(harness.call("set_login", {{"on", true}}).value(), json(true));
    harness.login.change_fails = true;
    const auto refused = harness.call("set_login", {{"on", false}});
    ASSERT_FALSE(refused.has_value());
    // A failing change comes back as this exact text, not as the asked-for value.
    EXPECT_EQ(refused.error(), "cannot remove the entry");
}

TEST_F(Dispatch, AnswerReachesEveryFolderWithoutStartingARunner) {
    Config config = harness.config();
    // Adds a second folder pair so the stored answer must reach both the main state database and
    // that pair's own one.
    config.folders.push_back(Pair{"0123456789ab", harness.scratch.path() / "P", "P", false});
    ASSERT_TRUE(save_config(config).has_value());
    ASSERT_TRUE(harness.call("answer", {{"remove", false}}).has_value());
    EXPECT_EQ(harness.log.started, 0);
    for (const auto& dir : {harness.state_dir(), config_for_pair(config, config.folders[0]).state_dir}) {
        auto db = open_state_db(dir);
        ASSERT_TRUE(db.has_value());
        // `remove: false` is stored as `"restore"` in every state database checked here.
        EXPECT_EQ(meta_get(*db, "answer").value(), std::optional<std::string>("restore"));
    }
}

TEST_F(Dispatch, ARunnerThatCannotOpenShowsAStatusAndTheChangeStays) {
    // Every runner open now fails as signed out, to show that the saved setting survives that
    // failure.
    harness.open_fails = SyncError::signed_out();
    ASSERT_TRUE(harness.call("set_battery", {{"on", true}}).has_value());
    EXPECT_TRUE(harness.config().battery);
    const auto status = harness.app.shared->status.get();
    ASSERT_TRUE(status.has_value());
    // The failure shows up as the shared status rather than as an error answer.
    EXPECT_EQ(status->state, SyncState::SignedOut);
}

TEST_F(Dispatch, StartOnABrokenDatabaseAnswersItsErrorAndEnablesNothing) {
    // A directory is put where the database file belongs, so opening the database must fail.
    fs::remove_all(harness.state_dir() / "state.db");
    fs::create_directories(harness.state_dir() / "state.db");
    const auto answer = harness.call("start");
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
    // `start` must stop at the database error: no login item is enabled and no runner is started.
    EXPECT_EQ(harness.login.enables, 0);
    EXPECT_EQ(harness.log.started, 0);
}

}  // namespace
}  // namespace dravik::test
