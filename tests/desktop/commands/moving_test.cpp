// Moving the dravik folder, and installing from the installer volume with
// every tool's arguments checked and every quoted path proved through /bin/sh.
#include "command_harness.hpp"

#include <sys/stat.h>
#include <regex>

namespace dravik::test {
namespace {

// What /bin/sh prints for the script; the status in `status`.
std::string run_sh(const std::string& script, int* status = nullptr) {
    // Runs the script through the real `/bin/sh -c`. `"<not run>"` marks a launch failure, and
    // `status` is only written when the process ran.
    auto out = real_process_runner().run("/bin/sh", {"-c", script});
    if (!out) return "<not run>";
    if (status != nullptr) *status = out->status;
    return out->out;
}

// Reads an AppleScript string literal's body back into its text.
std::string applescript_unescape(std::string_view body) {
    // A backslash is dropped and the next character is kept literally. A lone trailing backslash
    // has nothing after it, so it is kept as is.
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        out.push_back(body[i]);
    }
    return out;
}

// Names that break naive quoting: single and double quotes, backslashes, `$` and backtick
// expansion, leading and trailing spaces, a newline, and shell metacharacters.
const std::vector<std::string> kAwkward = {
    "Kim's folder", "say \"hi\"",     "back\\slash", "$HOME and $(id)",
    "`id`",         "  spaced  out ", "line\nfeed",  "all 'of' \"them\" \\ $x `y`\n;|&*?[]{}()<>#~!"};

TEST(Quoting, AwkwardPathsSurviveTheShell) {
    for (const auto& name : kAwkward) {
        const std::string path = "/tmp/x/" + name;
        SCOPED_TRACE(path);
        // printf gets exactly one argument: the path, unchanged.
        EXPECT_EQ(run_sh("printf '%s|' " + shell::shell_single_quote(path)), path + "|");
        int status = -1;
        // `sh -n` only parses, so a quoted path nested inside another quoted script is checked for
        // syntax without running `[ -e ... ]`.
        run_sh("sh -n -c " + shell::shell_single_quote("if [ -e " + shell::shell_single_quote(path) + " ]; then :; fi"),
               &status);
        EXPECT_EQ(status, 0);
        // Through an AppleScript string and back, then the shell.
        const std::string script = "printf '%s|' " + shell::shell_single_quote(path);
        const std::string escaped = shell::applescript_string_escape(script);
        // No bare double quote can end the AppleScript string early.
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '"') {
                std::size_t slashes = 0;
                for (std::size_t j = i; j > 0 && escaped[j - 1] == '\\'; --j) ++slashes;
                EXPECT_EQ(slashes % 2, 1u);
            }
        }
        EXPECT_EQ(applescript_unescape(escaped), script);
        // The round trip must give back a script the shell runs to the same single-argument
        // output.
        EXPECT_EQ(run_sh(applescript_unescape(escaped)), path + "|");
        // The pkill pattern matches the path literally and nothing else.
        const std::string pattern = shell::regex_escape(path + "/Contents/MacOS/");
        // Extended regex syntax is used here, the flavour the pkill pattern is written for.
        EXPECT_TRUE(std::regex_search(path + "/Contents/MacOS/dravik", std::regex(pattern, std::regex::extended)));
    }
    const std::string dotted = shell::regex_escape("/A.app/Contents/MacOS/");
    // The dot must be escaped. Otherwise `A.app` would also match `Axapp`.
    EXPECT_FALSE(std::regex_search("/Axapp/Contents/MacOS/", std::regex(dotted, std::regex::extended)));
    // Pins the exact output. `]` and `}` are left unescaped; only the opening brackets and braces
    // are escaped.
    EXPECT_EQ(shell::regex_escape("a.b*c[d](e)|f+g?h{1}^$\\"), "a\\.b\\*c\\[d]\\(e\\)\\|f\\+g\\?h\\{1}\\^\\$\\\\");
}

// Builds a fake installer volume whose name contains backticks, plus a second volume holding a
// bundle with another identifier. The home folder name contains a quote, double quotes and `$x`,
// so the commands that use these paths are exercised with awkward quoting.
class MoveToApps : public ::testing::Test {
protected:
    void SetUp() override {
        harness.use_recording_runner();
        harness.set_up("http://127.0.0.1:9/k/none", "http://127.0.0.1:9/account");
        home = harness.scratch.path() / "Kim's \"home\" $x";
        fs::create_directories(home);
        harness.commands.services.home = [this]() -> std::optional<fs::path> { return home; };
        volumes = harness.scratch.path() / "Volumes";
        bundle = volumes / "dravik `installer`" / "dravik.app";
        fs::create_directories(bundle / "Contents");
        std::ofstream(bundle / "Contents/Info.plist") << "<string>app.dravik.desktop</string>";
        fs::create_directories(volumes / "Other/dravik.app/Contents");
        std::ofstream(volumes / "Other/dravik.app/Contents/Info.plist") << "<string>com.example.other</string>";
        applications = harness.scratch.path() / "Applications";
        fs::create_directories(applications);
        harness.commands.services.volumes = volumes;
        harness.commands.services.applications = applications;
        harness.app.services.installer_location = [this]() -> std::optional<fs::path> { return bundle; };
        // pkill exiting 1 stands for finding no process, and the move must go on regardless.
        harness.tools.answer("pkill", "", 1);
        harness.tools.answer("xattr", "");
        harness.tools.installed("/bin/sh");
    }

    // The destination bundle inside the scratch Applications folder.
    fs::path d() const { return applications / "dravik.app"; }
    // The exact Trash name the tests expect for an old copy of the app.
    std::string trash() const { return (home / ".Trash" / "dravik 1700000000.app").string(); }
    std::string q(const fs::path& path) const { return shell::shell_single_quote(path); }

    CommandHarness harness;
    fs::path home, volumes, bundle, applications;
};

TEST_F(MoveToApps, NotFromTheInstallerRunsNothing) {
    // With no installer location, the command must refuse before running any tool or exiting.
    harness.app.services.installer_location = [] { return std::optional<fs::path>(); };
    const auto answer = harness.call("move_to_apps");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "not from the installer");
    EXPECT_TRUE(harness.tools.calls().empty());
    EXPECT_EQ(harness.exits, 0);
}

TEST_F(MoveToApps, CopiesClearsRelaunchesAndQuits) {
    harness.tools.answer("ditto", "");
    // Starts a runner so the move has one to stop; the final check expects `Stop` after it.
    ASSERT_TRUE(harness.call("sync_now").has_value());  // a runner to stop
    const auto answer = harness.call("move_to_apps");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    using Call = FakeProcessRunner::Call;
    // The relaunch waits, opens the new copy, and detaches only the installer's volume, not
    // `Other`. The trailing `exit 0` makes the script exit 0 whatever the detach returns.
    const std::string relaunch = "sleep 1; open " + q(d()) + "; for v in " + q(volumes / "dravik `installer`") +
                                 "; do hdiutil detach -quiet \"$v\"; done; exit 0";
    EXPECT_EQ(harness.tools.calls(),
              (std::vector<Call>{
                  {"pkill", {"-f", shell::regex_escape(d().string() + "/Contents/MacOS/")}, true},
                  {"ditto", {bundle.string(), d().string()}, true},
                  {"xattr", {"-dr", "com.apple.quarantine", d().string()}, true},
                  {"/bin/sh", {"-c", relaunch}, false},
              }));
    int status = -1;
    // The relaunch script must at least parse under `sh`; it is never run here.
    run_sh("sh -n -c " + q(relaunch), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(harness.exits, 1);
    // Two codes are expected: `SyncNow` from the earlier call, then `Stop` from the move.
    ASSERT_TRUE(harness.log.wait_for(2));
    EXPECT_EQ(harness.log.take().back(), RunnerCommand::Stop);
}

TEST_F(MoveToApps, AnOldCopyGoesToTheTrashAndTheAdministratorFallbackIsQuoted) {
    fs::create_directories(d() / "Contents");
    fs::create_directories(home / ".Trash");
    // `ditto` failing forces the administrator fallback through `osascript`.
    harness.tools.answer("ditto", "", 1);
    harness.tools.answer("osascript", "");
    const auto answer = harness.call("move_to_apps");
    // The fake administrator copied nothing, so D has no Contents: "move".
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "move");
    EXPECT_TRUE(fs::exists(fs::path(trash()) / "Contents"));  // the old copy went to the Trash
    const auto calls = harness.tools.calls();
    // Three calls: pkill, the failed ditto, then osascript.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].program, "osascript");
    ASSERT_EQ(calls[2].args.size(), 2u);
    EXPECT_EQ(calls[2].args[0], "-e");
    // The script hands ownership back to the home folder's owner, so the expected uid is read from
    // the real folder.
    struct stat info{};
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    const std::string script = "if [ -e " + q(d()) + " ]; then mv " + q(d()) + " " + q(trash()) + " || rm -rf " +
                               q(d()) + "; fi; ditto " + q(bundle) + " " + q(d()) + " && chown -R " +
                               std::to_string(info.st_uid) + " " + q(d());
    const std::string expected =
        "do shell script \"" + shell::applescript_string_escape(script) + "\" with administrator privileges";
    EXPECT_EQ(calls[2].args[1], expected);
    // The script the administrator's shell gets back is whole and well-formed.
    const std::string body = calls[2].args[1].substr(17, calls[2].args[1].size() - 17 - 31);
    EXPECT_EQ(applescript_unescape(body), script);
    int status = -1;
    // The script the administrator's shell would run is checked for syntax only.
    run_sh("sh -n -c " + q(script), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(harness.exits, 0);
}

TEST_F(MoveToApps, ACancelledPasswordDialogAnswersMove) {
    harness.tools.answer("ditto", "", 1);
    // osascript failing stands for the password dialog being cancelled.
    harness.tools.answer("osascript", "", 1);
    const auto answer = harness.call("move_to_apps");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "move");
    EXPECT_EQ(harness.exits, 0);
}

class MoveFolder : public ::testing::Test {
protected:
    // The root holds a user file and the `.dravik` marker, both of which must travel. `sync_now`
    // starts the first runner, and its code is drained so each test begins with an empty log.
    void SetUp() override {
        harness.use_recording_runner();
        harness.set_up("http://127.0.0.1:9/k/none", "http://127.0.0.1:9/account");
        std::ofstream(harness.root() / "notes.txt") << "keep me";
        std::ofstream(harness.root() / ".dravik") << "marker";
        ASSERT_TRUE(harness.call("sync_now").has_value());
        ASSERT_TRUE(harness.log.wait_for(1));
        harness.log.take();
    }
    shell::Answer move_to(const fs::path& parent) {
        harness.picker.choice = parent.string();
        return harness.call("move_folder");
    }
    // The runner was stopped and a new one started.
    void expect_restarted(int starts) {
        ASSERT_TRUE(harness.log.wait_for(1));
        EXPECT_EQ(harness.log.take(), (std::vector<RunnerCommand>{RunnerCommand::Stop}));
        for (int tries = 0; tries < 1000; ++tries) {
            {
                std::lock_guard lock(harness.log.mutex);
                if (harness.log.started >= starts) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(harness.log.mutex);
        EXPECT_EQ(harness.log.started, starts);
        EXPECT_TRUE(harness.app.shared->control.get().has_value());
    }
    CommandHarness harness;
};

TEST_F(MoveFolder, MovesTheFolderWithItsMarkerAndRestartsTheRunner) {
    const fs::path parent = harness.scratch.path() / "New place";
    // An empty `Dravik` already in the target does not block the move.
    fs::create_directories(parent / "Dravik");  // an empty folder of the same name is replaced
    const auto answer = move_to(parent);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The answer and the saved root are the canonical new location.
    EXPECT_EQ(*answer, json((fs::canonical(parent) / "Dravik").string()));
    EXPECT_FALSE(fs::exists(harness.root()));
    EXPECT_EQ(harness.config().root, fs::canonical(parent) / "Dravik");
    std::ifstream marker(parent / "Dravik/.dravik");
    std::string text;
    std::getline(marker, text);
    EXPECT_EQ(text, "marker");
    EXPECT_TRUE(fs::exists(parent / "Dravik/notes.txt"));
    // The fixture's runner counts as the first start, so the restart after the move is the second.
    expect_restarted(2);
}

TEST_F(MoveFolder, RefusesWithItsWordsAndStillRestarts) {
    const fs::path busy = harness.scratch.path() / "Busy";
    fs::create_directories(busy / "Dravik");
    std::ofstream(busy / "Dravik/x") << "x";
    const fs::path pair_parent = harness.scratch.path() / "PairParent";
    fs::create_directories(pair_parent / "Dravik/Inner");
    Config config = harness.config();
    config.folders.push_back(Pair{"0123456789ab", pair_parent / "Dravik/Inner", "P", false});
    ASSERT_TRUE(save_config(config).has_value());

    // `same`: the folder would land where it already is. `inside`: the target is within the root
    // or the state directory, or the moved folder would contain a pair's local folder. `exists`: a
    // non-empty `Dravik` is already there. `folder`: the target does not exist or is a file.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {harness.home(), "same"},
        {harness.root(), "inside"},
        {harness.root() / "sub", "folder"},  // does not exist
        {harness.state_dir(), "inside"},
        {busy, "exists"},
        {pair_parent, "inside"},
        {harness.root() / "notes.txt", "folder"},
    };
    fs::create_directories(harness.root() / "deeper");
    // Each refusal still stops and restarts the runner, so the expected start count rises by one
    // per case.
    int starts = 1;
    for (const auto& [parent, word] : cases) {
        SCOPED_TRACE(parent.string());
        const auto answer = move_to(parent);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), word);
        expect_restarted(++starts);
    }
    // A real subfolder of the root is also "inside". The runner restart from this call is not
    // checked.
    EXPECT_EQ(move_to(harness.root() / "deeper").error(), "inside");
    // After every refusal the original folder is still in place.
    EXPECT_TRUE(fs::exists(harness.root() / "notes.txt"));
}

TEST_F(MoveFolder, ACancelledPickLeavesTheRunnerAlone) {
    harness.picker.choice.reset();
    const auto answer = harness.call("move_folder");
    ASSERT_TRUE(answer.has_value());
    // A cancelled pick answers null, stops nothing and starts nothing.
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(harness.log.started, 1);
    EXPECT_TRUE(harness.log.take().empty());
}

TEST_F(MoveFolder, AnotherDiskAnswersDisk) {
    struct stat tmp_info{}, shm_info{};
    // The test needs a writable `/dev/shm` on a different device from the scratch folder, or there
    // is no second file system to move onto.
    if (::stat(harness.scratch.path().c_str(), &tmp_info) != 0 || ::stat("/dev/shm", &shm_info) != 0 ||
        tmp_info.st_dev == shm_info.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system to move onto (/dev/shm is on the same device or missing)";
    }
    // Created only for its unique filename, which names the target folder under `/dev/shm`.
    ScratchFolder other_disk_guard;  // unused name space on the temporary disk
    const fs::path parent = fs::path("/dev/shm") / other_disk_guard.path().filename();
    fs::create_directories(parent);
    const auto answer = move_to(parent);
    // Cleans up before the assertions so a failing check does not leave the folder behind.
    fs::remove_all(parent);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "disk");
    EXPECT_TRUE(fs::exists(harness.root() / "notes.txt"));
    // A cross-disk refusal leaves both the files and the configured root unchanged, while the
    // runner is still restarted.
    EXPECT_EQ(harness.config().root, harness.root());
    expect_restarted(2);
}

}  // namespace
}  // namespace dravik::test
