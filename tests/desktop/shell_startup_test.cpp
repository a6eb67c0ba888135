// Start-up: the state folder, what setup decides from the settings, the
// token file and "started", and the installer test over program paths.
#include "dravik/engine/state_db.hpp"
#include "dravik/service/tokens.hpp"
#include "shell/startup.hpp"
#include "shell_fakes.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace dravik::shell {
namespace {

using test::ShellFixture;

EnvReader env_of(std::map<std::string, std::string> values) {
    // A name missing from the map reads as unset, which is not the same as a name set to empty.
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(StateFolder, ChosenFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> folder;
    };
    // DRAVIK_STATE wins whenever it is set, even if relative or empty. Otherwise XDG_DATA_HOME is
    // used, with /dravik appended, only if it is absolute. Otherwise HOME is used with
    // /.local/share/dravik; with none of them there is no folder.
    const Case cases[] = {
        {{{"DRAVIK_STATE", "/tmp/s"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/tmp/s"},
        {{{"DRAVIK_STATE", "relative/s"}}, "relative/s"},
        {{{"DRAVIK_STATE", ""}, {"HOME", "/h"}}, ""},  // set counts, also when empty
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/dravik"},
        {{{"XDG_DATA_HOME", "not/absolute"}, {"HOME", "/h"}}, "/h/.local/share/dravik"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/dravik"},
        {{{"HOME", "/h"}}, "/h/.local/share/dravik"},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto chosen = choose_state_folder(env_of(c.env));
        if (c.folder) {
            ASSERT_TRUE(chosen.has_value()) << *c.folder;
            EXPECT_EQ(chosen->string(), *c.folder);
        } else {
            EXPECT_FALSE(chosen.has_value());
        }
    }
}

TEST(InstallerLocation, OnlyTheNearestBundleOnAnInstallerVolumeOrTranslocated) {
    struct Case {
        const char* program;
        std::optional<std::string> bundle;
    };
    // The cases expect the nearest enclosing ".app", matched exactly, and only for a program under
    // /Volumes/ at the path's start or under an AppTranslocation folder.
    const Case cases[] = {
        {"/Volumes/dravik/dravik.app/Contents/MacOS/dravik", "/Volumes/dravik/dravik.app"},
        {"/private/var/folders/x/AppTranslocation/1234/d/dravik.app/Contents/MacOS/dravik",
         "/private/var/folders/x/AppTranslocation/1234/d/dravik.app"},
        {"/Applications/dravik.app/Contents/MacOS/dravik", std::nullopt},
        {"/Volumes/dravik/Outer.app/Contents/Inner.app/Contents/MacOS/dravik",
         "/Volumes/dravik/Outer.app/Contents/Inner.app"},
        {"/Applications/Outer.app/Contents/Volumes/x.app/dravik", std::nullopt},  // not at the start
        {"/Volumes/dravik/dravik.App/Contents/MacOS/dravik", std::nullopt},       // the extension compares exactly
        {"/Volumes/dravik/dravik.apps/dravik", std::nullopt},
        {"/Volumes/dravik/bin/dravik", std::nullopt},
        {"/usr/bin/dravik", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = installer_location_of(c.program);
        // The found path is turned into a string, so both sides are optional strings and a miss
        // prints both.
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.bundle) << c.program;
    }
}

struct StartupTest : ::testing::Test {
    // The settings put the sync root beside the state folder's tree and carry the given language.
    void write_settings(const std::string& lang) {
        Config config;
        config.root = base / "dravik";
        config.lang = lang;
        config.state_dir = folder;
        ASSERT_TRUE(save_config(config));
    }
    // Only whether the tokens file exists matters here, not its values.
    void write_tokens() { ASSERT_TRUE(save_tokens(Tokens{"client", "access", "refresh"}, folder)); }
    void write_started() {
        // Opening creates state.db if needed, and "started" set to "1" is what was_started reads.
        auto db = open_state_db(folder);
        ASSERT_TRUE(db);
        ASSERT_TRUE(meta_set(*db, "started", "1"));
    }

    dravik::test::ScratchFolder scratch;
    // Made by the case that needs it; each case starts without it.
    std::filesystem::path base = scratch.path() / "startup";
    std::filesystem::path folder = base / "deep" / "state";
};

TEST_F(StartupTest, WasStartedCreatesAnEmptyDatabaseAndAnswersFalse) {
    // was_started opens the database too, so even a false answer leaves state.db behind.
    EXPECT_FALSE(was_started(folder));
    EXPECT_TRUE(std::filesystem::exists(folder / "state.db"));
    write_started();
    EXPECT_TRUE(was_started(folder));
}

TEST_F(StartupTest, SetupDecisions) {
    struct Case {
        const char* what;
        bool settings, tokens, started, installer, login_on;
        bool runner, window;
        int login_enables;
    };
    // In the rows, the runner starts only with settings, tokens and started all present. The
    // window shows when anything is missing or when run from an installer. Open at login is
    // enabled once only when it is already on, tokens exist and there is no installer.
    const Case cases[] = {
        {"first run", false, false, false, false, false, false, true, 0},
        {"settings without tokens", true, false, true, false, false, false, true, 0},
        {"tokens without started", true, true, false, false, true, false, true, 1},
        {"started but no settings", false, true, true, false, false, false, true, 0},
        {"everything present", true, true, true, false, true, true, false, 1},
        {"everything present, open at login off", true, true, true, false, false, true, false, 0},
        {"installer, started", true, true, true, true, true, true, true, 0},
        {"installer, not started", true, true, false, true, true, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last row's files are removed, so each row starts from nothing.
        std::filesystem::remove_all(base);
        if (c.settings) write_settings("en");
        if (c.tokens) write_tokens();
        if (c.started) write_started();

        // A new fixture for each row starts every fake's counts and calls at zero.
        ShellFixture shell;
        if (c.installer) shell.installer = "/Volumes/dravik/dravik.app";
        shell.login_items.enabled = c.login_on;
        ASSERT_TRUE(setup_app(*shell.app, env_of({{"DRAVIK_STATE", folder.string()}})));
        EXPECT_EQ(shell.app->shared->state_dir, folder);
        EXPECT_TRUE(shell.tray.created);
        // Status updates wait in the main-thread queue, which is never drained here, so the first
        // entry still shows the start-up text.
        EXPECT_EQ(shell.tray.menu.front().text, "Starting");
        EXPECT_EQ(shell.runner.opened, c.runner ? 1 : 0);
        EXPECT_EQ(shell.app->shared->control.get().has_value(), c.runner);
        const bool shown = !shell.window.calls_seen().empty();
        EXPECT_EQ(shown, c.window);
        if (shown) {
            EXPECT_EQ(shell.window.calls_seen(), (std::vector<std::string>{"show", "unminimize", "focus"}));
        }
        EXPECT_EQ(shell.login_items.enables, c.login_enables);
    }
}

TEST_F(StartupTest, TheStateFolderIsMadeOwnerOnlyAndTheLanguageComesFromTheSettings) {
    ShellFixture first;
    // No settings exist yet, so the language falls back to English.
    ASSERT_TRUE(setup_app(*first.app, env_of({{"DRAVIK_STATE", folder.string()}})));
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the permission bits are compared: owner read, write and enter, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(first.app->shared->lang.get(), "en");

    write_settings("ko");
    ShellFixture second;
    ASSERT_TRUE(setup_app(*second.app, env_of({{"DRAVIK_STATE", folder.string()}})));
    EXPECT_EQ(second.app->shared->lang.get(), "ko");
    // The tray's start-up text comes in the language from the settings.
    EXPECT_EQ(second.tray.menu.front().text, "시작하는 중");
}

// A state folder that exists with wider modes (it holds state.db, the
// tokens and the trash copies) is made owner-only at start when it is ours,
// and no core dump, which would hold the tokens, is written from here on.
TEST_F(StartupTest, AnExistingWiderStateFolderIsMadeOwnerOnlyAndCoreDumpsAreOff) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    rlimit allowed{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &allowed), 0);
    allowed.rlim_cur = allowed.rlim_max;  // as a shell that allows dumps would start us
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
    ShellFixture shell;
    ASSERT_TRUE(setup_app(*shell.app, env_of({{"DRAVIK_STATE", folder.string()}})));
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    // Both limits must be zero: a zero soft limit alone could be raised again up to the hard
    // limit.
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(core.rlim_max, 0u) << "nothing later in the process may turn them on again";
}

TEST_F(StartupTest, DamagedSettingsMeanEnglishAndTheWindow) {
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / "config.json") << "[1,2"; }
    ShellFixture shell;
    ASSERT_TRUE(setup_app(*shell.app, env_of({{"DRAVIK_STATE", folder.string()}})));
    EXPECT_EQ(shell.app->shared->lang.get(), "en");
    EXPECT_FALSE(shell.window.calls_seen().empty());
}

TEST_F(StartupTest, SetupFailsWhenTheFolderCannotBeMadeOrTheTrayBuilt) {
    std::filesystem::create_directories(base);
    { std::ofstream(base / "file") << "x"; }
    ShellFixture blocked;
    EXPECT_FALSE(setup_app(*blocked.app, env_of({{"DRAVIK_STATE", (base / "file" / "state").string()}})));
    ShellFixture empty;
    // An empty DRAVIK_STATE is still chosen as the folder (see StateFolder), and setup fails on
    // it.
    EXPECT_FALSE(setup_app(*empty.app, env_of({{"DRAVIK_STATE", ""}})));
    ShellFixture no_tray;
    // Even with a usable folder, a tray that cannot be created makes setup fail.
    no_tray.tray.fail_create = true;
    EXPECT_FALSE(setup_app(*no_tray.app, env_of({{"DRAVIK_STATE", folder.string()}})));
}

}  // namespace
}  // namespace dravik::shell
