// Runner control: one runner at a time, Pause first when paused, stopping
// and waiting, and a main folder that cannot be opened.
#include "dravik/runner/runner.hpp"
#include "dravik/service/tokens.hpp"
#include "shell/commands.hpp"
#include "shell/engine_runner.hpp"
#include "shell/pause.hpp"
#include "shell/runner_control.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace dravik::shell {
namespace {

using test::ShellFixture;

struct RunnerTest : ::testing::Test {
    // The real clock is used, so stop_sync_wait's sleeps pass in real time instead of waiting on a
    // gate nobody opens.
    RunnerTest() : shell(&real_clock()) {
        Config config;
        config.root = folder / "dravik";
        config.state_dir = folder;
        // Settings are saved with the sync root under the scratch folder, so start_sync can read
        // them; UnreadableSettings removes the file this writes.
        EXPECT_TRUE(save_config(config));
        shell.app->shared = std::make_unique<Shared>(folder, "en");
    }

    // scratch is declared before folder and shell, so it exists while they are set up and is
    // removed only after the shell is destroyed.
    dravik::test::ScratchFolder scratch;
    std::filesystem::path folder = scratch.path();
    ShellFixture shell;
};

TEST_F(RunnerTest, TwoStartsStartOneRunnerThatHearsTheCodes) {
    start_sync(*shell.app);
    // The second start finds a runner in the control slot and opens no other.
    start_sync(*shell.app);
    EXPECT_EQ(shell.runner.opened, 1);
    EXPECT_EQ(shell.threads.started, 1);
    // Throttles are taken from the opened runner when it starts.
    ASSERT_TRUE(shell.app->shared->throttles.get().has_value());
    send_control(*shell.app, RunnerCommand::SyncNow);
    // The runner records on its own thread, so the test waits for the code before reading the
    // list.
    ASSERT_TRUE(shell.runner.wait_for_codes(1));
    EXPECT_EQ(shell.runner.codes(), std::vector<RunnerCommand>{RunnerCommand::SyncNow});
}

TEST_F(RunnerTest, StartedWhilePausedThePauseComesFirst) {
    // The pause is set before any runner exists, so it is only stored; start_sync then sends Pause
    // as the runner's first code, ahead of Wake.
    set_paused(*shell.app, true, std::nullopt);
    start_sync(*shell.app);
    send_control(*shell.app, RunnerCommand::Wake);
    ASSERT_TRUE(shell.runner.wait_for_codes(2));
    EXPECT_EQ(shell.runner.codes(), (std::vector<RunnerCommand>{RunnerCommand::Pause, RunnerCommand::Wake}));
}

TEST_F(RunnerTest, PauseAndResumeReachTheRunner) {
    start_sync(*shell.app);
    // Each change of pause state reaches the running runner as one code, in order.
    set_paused(*shell.app, true, std::nullopt);
    set_paused(*shell.app, false, std::nullopt);
    ASSERT_TRUE(shell.runner.wait_for_codes(2));
    EXPECT_EQ(shell.runner.codes(), (std::vector<RunnerCommand>{RunnerCommand::Pause, RunnerCommand::Resume}));
}

TEST_F(RunnerTest, StopAndWaitClearsTheSlotSoANewRunnerCanStart) {
    start_sync(*shell.app);
    // This sends Stop, waits for the runner to return and empties the control slot, which lets the
    // next start_sync open a new runner.
    stop_sync_wait(*shell.app);
    EXPECT_FALSE(shell.app->shared->control.get().has_value());
    EXPECT_EQ(shell.runner.codes(), std::vector<RunnerCommand>{RunnerCommand::Stop});
    // The runner's first status went through apply_status.
    EXPECT_EQ(shell.app->shared->status.get()->state, SyncState::UpToDate);
    start_sync(*shell.app);
    EXPECT_EQ(shell.runner.opened, 2);
}

TEST_F(RunnerTest, NothingRunsNothingIsSent) {
    // With no runner, send_control and stop_sync_wait do nothing, and neither opens a runner.
    send_control(*shell.app, RunnerCommand::SyncNow);
    stop_sync_wait(*shell.app);
    EXPECT_EQ(shell.runner.opened, 0);
}

TEST_F(RunnerTest, UnreadableSettingsStartNothingAndShowNothing) {
    // Without config.json, start_sync opens no runner and sets no status.
    std::filesystem::remove(folder / "config.json");
    start_sync(*shell.app);
    EXPECT_EQ(shell.runner.opened, 0);
    EXPECT_FALSE(shell.app->shared->status.get().has_value());
}

// The dravik folder with nothing to sync, for the runner's own loop.
class QuietFolder final : public RunnerFolder {
public:
    // Each pass gives an empty report, and there is no cursor and no agreed content, so run_loop
    // goes through its states without touching files.
    explicit QuietFolder(Config config) : config_(std::move(config)) {}
    const Config& config() const override { return config_; }
    Result<SyncReport> sync_pass(const ProgressFn&) override { return SyncReport{}; }
    std::optional<std::int64_t> cursor() override { return std::nullopt; }
    void forget_cursor() override {}
    Result<std::optional<std::string>> agreed_content(std::string_view) override {
        return std::optional<std::string>();
    }

private:
    Config config_;
};

bool has_entry(const std::vector<platform::MenuEntry>& entries, const std::string& id) {
    for (const auto& entry : entries) {
        // Children are searched too, so ids inside submenus count.
        if (entry.id == id || has_entry(entry.children, id)) return true;
    }
    return false;
}

TEST_F(RunnerTest, SyncNowDuringAPauseEndsItAndTheTrayAndTheStatusSaySo) {
    // The recording opener is replaced by one that runs the real run_loop over QuietFolder, so
    // pause, resume and sync-now go through the runner's own state handling.
    shell.app->services.open_runner = [](const Config& config) -> Result<OpenedRunner> {
        OpenedRunner opened;
        opened.throttles = Throttles{std::make_shared<Throttle>(0), std::make_shared<Throttle>(0)};
        opened.run = [config](RunnerSender sender, RunnerReceiver receiver, StatusListener listener) {
            RunnerSeams seams;
            // No watcher is started, so only codes and passes drive the loop.
            seams.start_watch = nullptr;
            run_loop(std::make_unique<QuietFolder>(config), std::move(sender), std::move(receiver), std::move(listener),
                     std::move(seams));
        };
        return opened;
    };
    Shared& shared = *shell.app->shared;
    ASSERT_TRUE(build_tray(*shell.app));
    // Waits until the runner's last status is `state` and runs what was posted to the main thread.
    auto settled_in = [&](SyncState state) {
        // The lambda polls every 10 ms, up to 1000 times (about ten seconds), and then fails. The
        // drain runs the posted rebuilds, so the tray matches the state before it is checked.
        for (int i = 0; i < 1000; ++i) {
            const auto status = shared.status.get();
            if (status && status->state == state) {
                shell.main_thread.drain();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    start_sync(*shell.app);
    ASSERT_TRUE(settled_in(SyncState::UpToDate));

    handle_tray_menu(*shell.app, "pause_always");
    ASSERT_TRUE(settled_in(SyncState::Paused));
    EXPECT_TRUE(has_entry(shell.tray.menu, "pause"));  // Resume
    EXPECT_TRUE(shared.paused.get());

    // Sync now: the runner leaves its pause and syncs.
    handle_tray_menu(*shell.app, "now");
    ASSERT_TRUE(settled_in(SyncState::UpToDate));
    EXPECT_FALSE(shared.paused.get());
    EXPECT_EQ(shared.pause_until.get(), std::nullopt);
    // Once resumed, the Resume entry is gone and the pause choices such as pause_hour are back.
    EXPECT_FALSE(has_entry(shell.tray.menu, "pause"));
    EXPECT_TRUE(has_entry(shell.tray.menu, "pause_hour"));
    ASSERT_FALSE(shell.tray.item_texts.empty());
    // The last text written to a tray item is the status line for UpToDate.
    EXPECT_EQ(shell.tray.item_texts.back().second, "Up to date");

    // The same through the page's command, from a pause with a deadline.
    set_paused(*shell.app, true, static_cast<std::int64_t>(unix_now(real_clock())) + 3600);
    ASSERT_TRUE(settled_in(SyncState::Paused));
    Commands commands{*shell.app, {}};
    bool answered = false;
    // answered is set from inside dispatch, before the sync itself has settled.
    platform::Reply reply([&](platform::CommandAnswer) { answered = true; });
    ASSERT_TRUE(dispatch_command(commands, "sync_now", nlohmann::json::object(), reply));
    EXPECT_TRUE(answered);
    ASSERT_TRUE(settled_in(SyncState::UpToDate));
    EXPECT_FALSE(shared.paused.get());
    EXPECT_EQ(shared.pause_until.get(), std::nullopt);
    EXPECT_FALSE(has_entry(shell.tray.menu, "pause"));
}

TEST_F(RunnerTest, TheRealEngineSignedOutBecomesASignedOutStatus) {
    // RunnerTest saves no tokens, so the real opener fails as signed out. start_sync turns that
    // into a SignedOut status with the a_out alert and leaves the control slot empty.
    shell.app->services.open_runner = open_engine_runner;
    start_sync(*shell.app);
    EXPECT_FALSE(shell.app->shared->control.get().has_value());
    const auto status = shell.app->shared->status.get();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, SyncState::SignedOut);
    EXPECT_EQ(status->note, "This computer is signed out of dravik. Sign in again.");
    EXPECT_EQ(shell.app->shared->alert.get(), "a_out");
}

TEST_F(RunnerTest, AnyOtherOpeningErrorIsAttention) {
    // Any other opening error becomes an Attention status that carries the error's message, with
    // the a_stop alert.
    shell.app->services.open_runner = [](const Config&) -> Result<OpenedRunner> {
        return std::unexpected(SyncError::message("dravik sync is already running for this folder."));
    };
    start_sync(*shell.app);
    const auto status = shell.app->shared->status.get();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, SyncState::Attention);
    EXPECT_EQ(status->note, "dravik sync is already running for this folder.");
    EXPECT_EQ(shell.app->shared->alert.get(), "a_stop");
}

}  // namespace
}  // namespace dravik::shell
