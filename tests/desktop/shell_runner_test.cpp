// Runner control: one runner at a time, Pause first when paused, stopping
// and waiting, and a main folder that cannot be opened.
#include "dravik/tokens.hpp"
#include "shell/engine_runner.hpp"
#include "shell/pause.hpp"
#include "shell/runner_control.hpp"
#include "shell_fakes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace dravik::shell {
namespace {

using test::ShellFixture;

struct RunnerTest : ::testing::Test {
  RunnerTest() : shell(&real_clock()) {
    folder = std::filesystem::temp_directory_path() / ("dravik-runner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Config config;
    config.root = folder / "dravik";
    config.state_dir = folder;
    EXPECT_TRUE(save_config(config));
    shell.app->shared = std::make_unique<Shared>(folder, "en");
  }
  ~RunnerTest() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
  ShellFixture shell;
};

TEST_F(RunnerTest, TwoStartsStartOneRunnerThatHearsTheCodes) {
  start_sync(*shell.app);
  start_sync(*shell.app);
  EXPECT_EQ(shell.runner.opened, 1);
  EXPECT_EQ(shell.threads.started, 1);
  ASSERT_TRUE(shell.app->shared->throttles.get().has_value());
  send_control(*shell.app, RunnerCommand::SyncNow);
  ASSERT_TRUE(shell.runner.wait_for_codes(1));
  EXPECT_EQ(shell.runner.codes(), std::vector<RunnerCommand>{RunnerCommand::SyncNow});
}

TEST_F(RunnerTest, StartedWhilePausedThePauseComesFirst) {
  set_paused(*shell.app, true, std::nullopt);
  start_sync(*shell.app);
  send_control(*shell.app, RunnerCommand::Wake);
  ASSERT_TRUE(shell.runner.wait_for_codes(2));
  EXPECT_EQ(shell.runner.codes(), (std::vector<RunnerCommand>{RunnerCommand::Pause, RunnerCommand::Wake}));
}

TEST_F(RunnerTest, PauseAndResumeReachTheRunner) {
  start_sync(*shell.app);
  set_paused(*shell.app, true, std::nullopt);
  set_paused(*shell.app, false, std::nullopt);
  ASSERT_TRUE(shell.runner.wait_for_codes(2));
  EXPECT_EQ(shell.runner.codes(), (std::vector<RunnerCommand>{RunnerCommand::Pause, RunnerCommand::Resume}));
}

TEST_F(RunnerTest, StopAndWaitClearsTheSlotSoANewRunnerCanStart) {
  start_sync(*shell.app);
  stop_sync_wait(*shell.app);
  EXPECT_FALSE(shell.app->shared->control.get().has_value());
  EXPECT_EQ(shell.runner.codes(), std::vector<RunnerCommand>{RunnerCommand::Stop});
  // The runner's first status went through apply_status.
  EXPECT_EQ(shell.app->shared->status.get()->state, SyncState::UpToDate);
  start_sync(*shell.app);
  EXPECT_EQ(shell.runner.opened, 2);
}

TEST_F(RunnerTest, NothingRunsNothingIsSent) {
  send_control(*shell.app, RunnerCommand::SyncNow);
  stop_sync_wait(*shell.app);
  EXPECT_EQ(shell.runner.opened, 0);
}

TEST_F(RunnerTest, UnreadableSettingsStartNothingAndShowNothing) {
  std::filesystem::remove(folder / "config.json");
  start_sync(*shell.app);
  EXPECT_EQ(shell.runner.opened, 0);
  EXPECT_FALSE(shell.app->shared->status.get().has_value());
}

TEST_F(RunnerTest, TheRealEngineSignedOutBecomesASignedOutStatus) {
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
