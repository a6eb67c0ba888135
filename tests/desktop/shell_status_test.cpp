// Status presentation: the tray's status line and tooltip, the stored status,
// the alert keys and when a notification is posted, and the page's event.
#include "shell/presentation.hpp"
#include "shell/texts.hpp"
#include "shell_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dravik::shell {
namespace {

using test::ShellFixture;

SyncStatus attention(std::optional<SyncReport> report) {
    SyncStatus status = make_status(SyncState::Attention, "Some files can't be synced.");
    status.report = std::move(report);
    return status;
}

// Sets the held and held_in counts and the full flag, and when problems is true adds one problem
// entry for "a.txt".
SyncReport report_with(std::uint64_t held, std::uint64_t held_in, bool full, bool problems) {
    SyncReport report;
    report.held = held;
    report.held_in = held_in;
    report.full = full;
    if (problems) report.problems.emplace_back("a.txt", "This file can't be read.");
    return report;
}

TEST(AlertKey, ByStateAndReport) {
    struct Case {
        SyncStatus status;
        std::optional<std::string_view> key;
    };
    // Precedence traced from the rows: no report gives a_stop; a nonzero held or held_in gives
    // a_held even with full and problems set; then full gives a_full; otherwise a_files. Syncing
    // and UpToDate give an empty key, while Offline, Paused and Waiting give no key, and the tests
    // below show the two lead to different handling of a stored alert.
    const Case cases[] = {
        {make_status(SyncState::Syncing, ""), std::string_view{}},
        {make_status(SyncState::UpToDate, ""), std::string_view{}},
        {make_status(SyncState::SignedOut, ""), "a_out"},
        {attention(std::nullopt), "a_stop"},
        {attention(report_with(0, 3, true, true)), "a_held"},
        {attention(report_with(2, 0, false, false)), "a_held"},
        {attention(report_with(0, 0, true, true)), "a_full"},
        {attention(report_with(0, 0, false, true)), "a_files"},
        {make_status(SyncState::Offline, ""), std::nullopt},
        {make_status(SyncState::Paused, ""), std::nullopt},
        {make_status(SyncState::Waiting, ""), std::nullopt},
    };
    // The state name is streamed so that a failing row names its state.
    for (const Case& c : cases) EXPECT_EQ(alert_key(c.status), c.key) << sync_state_name(c.status.state);
}

// Fixture: shared state on a scratch folder in English, and a tray already created with a status
// item id, so an applied status goes straight to the tray.
struct StatusTest : ::testing::Test {
    StatusTest() {
        shell.app->shared = std::make_unique<Shared>(folder, "en");
        shell.app->shared->status_item.set(std::string("status"));
        shell.tray.created = true;
    }

    // Writes the settings file that the alert switch is read from; an ASSERT inside this void
    // helper returns only from the helper, not from the test.
    void set_alerts(bool on) {
        Config config;
        config.alerts = on;
        config.state_dir = folder;
        ASSERT_TRUE(save_config(config));
    }
    // Collects the posted notification bodies and checks on the way that every title is the
    // application name.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& [title, body] : shell.notifier.posted()) {
            EXPECT_EQ(title, "dravik");
            out.push_back(body);
        }
        return out;
    }
    // Uses the default Notify mode; the Notify::Never test passes its mode explicitly.
    void apply(const SyncStatus& status) { apply_status(*shell.app, status); }

    dravik::test::ScratchFolder scratch;
    std::filesystem::path folder = scratch.path();
    ShellFixture shell;
};

// Two statuses in the same state with different notes: the tray's item text and tooltip follow the
// state only, so they change once. The stored status keeps the later note, the page gets one
// "status" event per call, and the report is null when none was given.
TEST_F(StatusTest, TheSameStateTwiceChangesTheTrayOnceButStoresAndEmitsBoth) {
    apply(make_status(SyncState::Syncing, "Looking for changes"));
    apply(make_status(SyncState::Syncing, "Sending a.txt"));
    EXPECT_EQ(shell.tray.item_texts, (std::vector<std::pair<std::string, std::string>>{{"status", "Syncing\u2026"}}));
    EXPECT_EQ(shell.tray.tooltip_sets, 1);
    EXPECT_EQ(shell.tray.tooltip, "dravik: Syncing\u2026");
    EXPECT_EQ(shell.app->shared->status.get()->note, "Sending a.txt");
    ASSERT_EQ(shell.window.events.size(), 2u);
    EXPECT_EQ(shell.window.events[1].first, "status");
    EXPECT_EQ(shell.window.events[1].second["state"], "Syncing");
    EXPECT_EQ(shell.window.events[1].second["note"], "Sending a.txt");
    EXPECT_TRUE(shell.window.events[1].second["report"].is_null());
}

// The Spanish table is chosen from the shared language at the time of the apply, and the tooltip
// shows the state text, not the note.
TEST_F(StatusTest, SpanishTooltipAndTheNoteNeverReachesTheTray) {
    shell.app->shared->lang.set("es");
    apply(make_status(SyncState::Waiting, "Waiting for the schedule"));
    EXPECT_EQ(shell.tray.tooltip, "dravik: En espera");
}

// With no status item id (tray not built yet), the text is kept in tray_text for a later build
// instead of being set on the tray.
TEST_F(StatusTest, AStatusBeforeTheTrayIsKeptForTheTray) {
    shell.app->shared->status_item.set(std::nullopt);
    apply(make_status(SyncState::UpToDate, ""));
    EXPECT_TRUE(shell.tray.item_texts.empty());
    EXPECT_EQ(shell.app->shared->tray_text.get(), "Up to date");
}

// The first attention stores a_files and posts. Offline gives no key, so the stored key stays, the
// repeated a_files counts as already shown, and only one body is posted.
TEST_F(StatusTest, OfflineNeitherPostsNorForgetsTheAlert) {
    apply(attention(report_with(0, 0, false, true)));
    apply(make_status(SyncState::Offline, ""));
    apply(attention(report_with(0, 0, false, true)));
    EXPECT_EQ(bodies(), (std::vector<std::string>{"Some files can't be synced. Open dravik to see which."}));
}

// UpToDate's empty key clears the stored alert, so the same a_files counts as new and posts a
// second time, and the stored key ends as a_files.
TEST_F(StatusTest, UpToDateClearsTheAlertSoItIsPostedAgain) {
    apply(attention(report_with(0, 0, false, true)));
    apply(make_status(SyncState::UpToDate, ""));
    apply(attention(report_with(0, 0, false, true)));
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_EQ(shell.app->shared->alert.get(), "a_files");
}

// Three different keys each post once, in order full, stop, signed out, each text looked up in the
// language set at that moment.
TEST_F(StatusTest, ADifferentKeyPostsInTheSettingsLanguageOfTheMoment) {
    shell.app->shared->lang.set("ko");
    apply(attention(report_with(0, 0, true, false)));
    apply(attention(std::nullopt));
    apply(make_status(SyncState::SignedOut, ""));
    EXPECT_EQ(bodies(), (std::vector<std::string>{std::string(tr("ko", "a_full")), std::string(tr("ko", "a_stop")),
                                                  std::string(tr("ko", "a_out"))}));
    EXPECT_EQ(bodies().back(), "이 컴퓨터가 dravik에서 로그아웃되었습니다. 다시 로그인하세요.");
}

// With alerts off the key is still stored, so once alerts are turned on, the same signed-out state
// is a repeat and posts nothing.
TEST_F(StatusTest, AlertsOffKeepsTheKeyAndTurningThemOnLaterPostsNothing) {
    set_alerts(false);
    apply(make_status(SyncState::SignedOut, ""));
    EXPECT_TRUE(bodies().empty());
    EXPECT_EQ(shell.app->shared->alert.get(), "a_out");
    set_alerts(true);
    apply(make_status(SyncState::SignedOut, ""));
    EXPECT_TRUE(bodies().empty());
}

// Notify::Never stores the key and updates the tooltip but posts nothing; the same state arriving
// later matches the stored key and also stays silent, while a different key (a_stop) still posts.
TEST_F(StatusTest, AStatusThePersonBroughtAboutPostsNothingThenOrLater) {
    apply_status(*shell.app, make_status(SyncState::SignedOut, ""), Notify::Never);
    EXPECT_TRUE(bodies().empty());
    EXPECT_EQ(shell.app->shared->alert.get(), "a_out");
    EXPECT_EQ(shell.tray.tooltip, "dravik: Signed out");
    // The runner finding itself signed out afterwards tells nothing new either.
    apply(make_status(SyncState::SignedOut, ""));
    EXPECT_TRUE(bodies().empty());
    // Another alert still reaches the person.
    apply(attention(std::nullopt));
    EXPECT_EQ(bodies(), (std::vector<std::string>{"Syncing has stopped. Open dravik to see why."}));
}

// Settings that fail to parse count as alerts on, so the signed-out alert posts once.
TEST_F(StatusTest, UnreadableSettingsCountAsAlertsOn) {
    { std::ofstream(folder / "config.json") << "{ not json"; }
    apply(make_status(SyncState::SignedOut, ""));
    EXPECT_EQ(bodies().size(), 1u);
}

}  // namespace
}  // namespace dravik::shell
