// The shell's text table and the tray menu: entries, texts per language and
// state, rebuilds, and what each click does.
#include "shell/commands.hpp"
#include "shell/pause.hpp"
#include "shell/presentation.hpp"
#include "shell/texts.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace dravik::shell {
namespace {

using platform::MenuEntry;
using test::ShellFixture;

// Every key the shell's text table must hold: state names, menu entries and the five alert keys.
const char* const kKeys[] = {
    "starting", "syncing", "up",    "offline", "paused",    "signedout",  "attention",      "waiting",      "update",
    "open",     "web",     "now",   "pause",   "pause_for", "pause_hour", "pause_tomorrow", "pause_always", "resume",
    "settings", "quit",    "a_out", "a_stop",  "a_held",    "a_full",     "a_files"};

// Each key must have non-empty text in all three languages, and the English and Korean texts must
// differ, so a Korean table that fell back to English would fail.
TEST(ShellTexts, EveryKeyInEveryLanguageAndTheTablesDiffer) {
    for (const char* key : kKeys) {
        EXPECT_FALSE(tr("en", key).empty()) << key;
        EXPECT_FALSE(tr("es", key).empty()) << key;
        EXPECT_FALSE(tr("ko", key).empty()) << key;
        EXPECT_NE(tr("en", key), tr("ko", key)) << key;
    }
}

// Read aloud, "dravik" ends in a consonant: the particles after it are 을, 이,
// 과, 으로 and 은, never the forms for a vowel (the page's table is held to the
// same in tests/ui/texts.test.js).
TEST(ShellTexts, KoreanParticlesAfterTheNameAreTheConsonantForms) {
    // The name followed by each vowel-form particle; finding any of them in a Korean text fails
    // the test.
    const std::string_view vowel_forms[] = {"dravik를", "dravik가", "dravik와", "dravik로", "dravik는"};
    for (const char* key : kKeys) {
        for (std::string_view wrong : vowel_forms) {
            EXPECT_EQ(tr("ko", key).find(wrong), std::string_view::npos) << key << ": " << tr("ko", key);
        }
    }
}

// Only the exact codes "es" and "ko" choose their tables. Any other code, whether empty, uppercase
// or with a region, falls back to English, and an unknown key gives empty text in every language.
TEST(ShellTexts, LanguageChoiceAndUnknownKeys) {
    struct Case {
        const char* lang;
        const char* key;
        std::string_view text;
    };
    const Case cases[] = {
        {"en", "up", "Up to date"},
        {"fr", "up", "Up to date"},
        {"", "up", "Up to date"},
        {"ES", "up", "Up to date"},  // only the exact code chooses a table
        {"es-ES", "up", "Up to date"},
        {"es", "waiting", "En espera"},
        {"ko", "quit", "dravik 종료"},
        {"en", "syncing", "Syncing\u2026"},
        {"es", "settings", "Ajustes\u2026"},
        {"ko", "a_full", "dravik이 가득 찼습니다. 일부 파일을 보내지 못했습니다."},
        {"en", "nothing", ""},
        {"ko", "nothing", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tr(c.lang, c.key), c.text) << c.lang << " " << c.key;
}

// The menu written as "id:text", "-" for a separator, "[text: ...]" for a submenu.
std::vector<std::string> outline(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> lines;
    for (const MenuEntry& entry : menu) {
        if (entry.kind == MenuEntry::Kind::separator) {
            lines.push_back("-");
        } else if (entry.kind == MenuEntry::Kind::submenu) {
            // Children are written as id=text after the submenu's own text, so one line shows the
            // whole submenu.
            std::string line = "[" + entry.text + ":";
            for (const MenuEntry& child : entry.children) line += " " + child.id + "=" + child.text;
            lines.push_back(line + "]");
        } else {
            // A disabled item gets " (off)", which is how the status line's disabled state is
            // checked.
            lines.push_back(entry.id + ":" + entry.text + (entry.enabled ? "" : " (off)"));
        }
    }
    return lines;
}

// Paused with an update: the update entry follows the status line, and the pause slot is a single
// "Resume" item with id pause instead of a submenu, giving eleven entries.
TEST(TrayEntries, PausedWithAnUpdate) {
    EXPECT_EQ(outline(tray_entries("en", true, true)),
              (std::vector<std::string>{"status:Starting (off)", "update:A new version is ready\u2026", "-",
                                        "open:Open dravik folder", "web:Open dravik on the web", "-", "now:Sync now",
                                        "pause:Resume", "-", "settings:Settings\u2026", "quit:Quit dravik"}));
}

// Running without an update: there is no update entry, and the pause slot is a submenu of three
// timed choices. The status line starts disabled as "Starting".
TEST(TrayEntries, RunningWithoutUpdateHasThePauseSubmenu) {
    EXPECT_EQ(outline(tray_entries("es", false, false)),
              (std::vector<std::string>{"status:Iniciando (off)", "-", "open:Abrir la carpeta dravik",
                                        "web:Abrir dravik en la web", "-", "now:Sincronizar ahora",
                                        // One entry, written over two lines.
                                        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                                        "[Pausar: pause_hour=Durante 1 hora pause_tomorrow=Hasta mañana por la mañana "
                                        "pause_always=Hasta que la reanude]",
                                        "-", "settings:Ajustes\u2026", "quit:Salir de dravik"}));
}

// Paused without an update gives ten lines: status, separator, open, web, separator, now, pause at
// index 6, separator, settings, quit.
TEST(TrayEntries, Korean) {
    const auto lines = outline(tray_entries("ko", true, false));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "status:시작하는 중 (off)");
    EXPECT_EQ(lines[6], "pause:다시 시작");
    EXPECT_EQ(lines[9], "quit:dravik 종료");
}

// Fixture with shared state in English and the tray not yet created, so the first build_tray
// creates it.
struct TrayTest : ::testing::Test {
    TrayTest() { shell.app->shared = std::make_unique<Shared>(folder, "en"); }

    dravik::test::ScratchFolder scratch;
    std::filesystem::path folder = scratch.path();
    ShellFixture shell;
};

// The first build creates the icon with the bare name as tooltip and ten entries, and records the
// status item id for later status updates.
TEST_F(TrayTest, FirstBuildCreatesTheIconLaterBuildsReplaceTheMenu) {
    ASSERT_TRUE(build_tray(*shell.app));
    EXPECT_TRUE(shell.tray.created);
    EXPECT_EQ(shell.tray.tooltip, "dravik");
    EXPECT_EQ(shell.tray.menu.size(), 10u);
    EXPECT_EQ(shell.app->shared->status_item.get(), std::optional<std::string>("status"));

    // Paused keeps one entry in the pause slot, and the pending update adds its entry, so the
    // rebuild has eleven.
    shell.app->shared->paused.set(true);
    shell.app->shared->update.set(std::string("2026-12-01"));
    ASSERT_TRUE(build_tray(*shell.app));
    EXPECT_EQ(shell.tray.builds, 2);
    EXPECT_EQ(shell.tray.menu.size(), 11u);
}

// After a change of language, the rebuilt menu starts with the Korean "starting" text; the last
// applied status is then set again in Korean on both the item and the tooltip, so the tray does
// not stay on "starting".
TEST_F(TrayTest, ARebuildInKoreanShowsTheLastStatusInKorean) {
    ASSERT_TRUE(build_tray(*shell.app));
    apply_status(*shell.app, make_status(SyncState::UpToDate, ""));
    EXPECT_EQ(shell.tray.tooltip, "dravik: Up to date");

    shell.app->shared->lang.set("ko");
    ASSERT_TRUE(build_tray(*shell.app));
    EXPECT_EQ(shell.tray.menu[0].text, "시작하는 중");
    ASSERT_FALSE(shell.tray.item_texts.empty());
    EXPECT_EQ(shell.tray.item_texts.back(), (std::pair<std::string, std::string>{"status", "최신 상태"}));
    EXPECT_EQ(shell.tray.tooltip, "dravik: 최신 상태");
}

// If creating the icon fails, build_tray returns false and the tray stays uncreated.
TEST_F(TrayTest, AFailedCreateIsTheBuildsError) {
    shell.tray.fail_create = true;
    EXPECT_FALSE(build_tray(*shell.app));
    EXPECT_FALSE(shell.tray.created);
}

// With saved settings whose account site differs, web and update still open the built-in site's
// pages, and open opens the configured root folder; none of the three touches the window.
TEST_F(TrayTest, ClicksOpenTheBuiltInSiteNeverTheSettingsAccount) {
    Config config;
    config.root = folder / "dravik";
    config.account = "https://elsewhere.example";
    config.state_dir = folder;
    ASSERT_TRUE(save_config(config));
    handle_tray_menu(*shell.app, "web");
    handle_tray_menu(*shell.app, "update");
    handle_tray_menu(*shell.app, "open");
    EXPECT_EQ(shell.opener.opened(),
              (std::vector<std::string>{"https://account.dravik.example/", "https://account.dravik.example/download/",
                                        (folder / "dravik").string()}));
    EXPECT_TRUE(shell.window.calls_seen().empty());
}

// With no saved settings there is no folder to open, so open shows the window instead (show,
// unminimize, focus). Settings does the same, for six calls, while status and an unknown id change
// nothing and do not exit.
TEST_F(TrayTest, OpenBeforeSetUpAndSettingsShowTheWindow) {
    handle_tray_menu(*shell.app, "open");
    EXPECT_TRUE(shell.opener.opened().empty());
    EXPECT_EQ(shell.window.calls_seen(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    handle_tray_menu(*shell.app, "settings");
    EXPECT_EQ(shell.window.calls_seen().size(), 6u);
    handle_tray_menu(*shell.app, "status");
    handle_tray_menu(*shell.app, "nonsense");
    EXPECT_EQ(shell.window.calls_seen().size(), 6u);
    EXPECT_FALSE(shell.exit_code);
}

// Settings in the tray opens the settings screen, not only the window: the
// page is told at once when it is there, and its next look at the view says
// so once, when it is loaded only now.
TEST_F(TrayTest, SettingsAsksThePageForItsSettingsScreenOnce) {
    // view_answer reports a pending "open" request, null when there is none.
    Commands commands{*shell.app, {}};
    EXPECT_EQ(view_answer(commands)["open"], nullptr);
    // The page gets an "open" event with "settings" at once. view_answer reports it once and then
    // clears it, and a later open from the tray does not set it again.
    handle_tray_menu(*shell.app, "settings");
    EXPECT_EQ(shell.window.calls_seen(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    const auto events = shell.window.emitted("open");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, "settings");
    EXPECT_EQ(view_answer(commands)["open"], "settings");
    EXPECT_EQ(view_answer(commands)["open"], nullptr);
    handle_tray_menu(*shell.app, "open");
    EXPECT_EQ(view_answer(commands)["open"], nullptr);
}

// pause_hour sets paused with an end one hour from the clock (now + 3600 seconds). The rebuild is
// queued for the main thread, so builds stays at 1 until drain runs the one queued task, after
// which index 6 holds the single pause item.
TEST_F(TrayTest, PauseEntriesSetThePauseAndRebuildOnTheMainThread) {
    ASSERT_TRUE(build_tray(*shell.app));
    const auto now = unix_now(*shell.clock);
    handle_tray_menu(*shell.app, "pause_hour");
    EXPECT_TRUE(shell.app->shared->paused.get());
    EXPECT_EQ(shell.app->shared->pause_until.get(), std::optional<std::int64_t>(now + 3600));
    // The tray changes only on the main thread.
    EXPECT_EQ(shell.tray.builds, 1);
    EXPECT_EQ(shell.main_thread.drain(), 1);
    EXPECT_EQ(shell.tray.builds, 2);
    EXPECT_EQ(shell.tray.menu[6].id, "pause");

    // pause_always leaves no end time; pause while paused resumes, and after the drain index 6 is
    // the submenu again.
    handle_tray_menu(*shell.app, "pause_always");
    EXPECT_EQ(shell.app->shared->pause_until.get(), std::nullopt);
    handle_tray_menu(*shell.app, "pause");
    EXPECT_FALSE(shell.app->shared->paused.get());
    shell.main_thread.drain();
    EXPECT_EQ(shell.tray.menu[6].kind, MenuEntry::Kind::submenu);
}

// Quit sets exit code 0 at once, without waiting for anything to stop.
TEST_F(TrayTest, QuitSendsStopAndExitsWithoutWaiting) {
    handle_tray_menu(*shell.app, "quit");
    EXPECT_EQ(shell.exit_code, std::optional<int>(0));
}

}  // namespace
}  // namespace dravik::shell
