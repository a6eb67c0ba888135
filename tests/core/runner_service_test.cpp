// A real runner thread on real folders against the stand-in of the service.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "dravik/engine/engine.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/runner/runner.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace dravik {
namespace {

// Every status the runner published, for a test to wait on.
class StatusLog {
public:
    StatusListener listener() {
        return [this](const SyncStatus& status) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(status);
            changed_.notify_all();
        };
    }
    // Waits until a status after the first `after` ones has this state.
    bool wait_for(SyncState state, std::size_t after, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = after; i < statuses_.size(); ++i) {
                if (statuses_[i].state == state) return true;
            }
            return false;
        });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return statuses_.size();
    }
    std::vector<SyncStatus> all() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::size_t count_note(const std::string& note) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(statuses_.begin(), statuses_.end(), [&](const SyncStatus& s) { return s.note == note; }));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SyncStatus> statuses_;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

// The runner's waits on its channel as the real wait does them, and what each brought, so a test knows when the
// runner has read a command and is waiting again: what it does with a command is done by then.
class CommandLog {
public:
    std::function<std::optional<RunnerCommand>(RunnerReceiver&, std::optional<WaitDuration>)> receive() {
        return [this](RunnerReceiver& receiver, std::optional<WaitDuration> timeout) {
            {
                std::lock_guard lock(mutex_);
                ++waits_;
                changed_.notify_all();
            }
            const std::optional<RunnerCommand> command = timeout ? receiver.receive_for(*timeout) : receiver.receive();
            std::lock_guard lock(mutex_);
            if (command) {
                taken_.push_back(*command);
                waits_at_take_ = waits_;
            }
            changed_.notify_all();
            return command;
        };
    }
    // How many commands the runner has read so far.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return taken_.size();
    }
    // Waits until the runner has read each of `commands` after the first `after` ones and waits for the next.
    bool wait_idle_after(std::size_t after, const std::vector<RunnerCommand>& commands,
                         std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            if (waits_ <= waits_at_take_) return false;
            for (const RunnerCommand command : commands) {
                if (std::find(taken_.begin() + static_cast<std::ptrdiff_t>(std::min(after, taken_.size())),
                              taken_.end(), command) == taken_.end()) {
                    return false;
                }
            }
            return true;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RunnerCommand> taken_;
    std::size_t waits_ = 0;
    std::size_t waits_at_take_ = 0;
};

// A dravik folder in key mode against the stand-in, and a runner thread on it.
class RunnerRig {
public:
    RunnerRig() {
        service.start();
        config.root = scratch.path() / "Dravik";
        config.server = service.key_url();
        config.account = service.account_url();
        config.device = "Test Computer";
        config.lang = "en";
        config.when = default_when();
        config.when.mode = "now";
        config.state_dir = scratch.path() / "state";
        fs::create_directories(config.state_dir);
        fs::create_directories(config.root);
        EXPECT_TRUE(save_config(config));
    }
    ~RunnerRig() { stop(); }

    fs::path root() const { return config.root; }

    void start() {
        auto engine = open_engine(config);
        ASSERT_TRUE(engine) << error_text(engine.error());
        auto channel = make_runner_channel();
        sender.emplace(channel.sender);
        RunnerSeams seams = real_runner_seams(*engine);
        seams.receive = commands.receive();
        thread = std::thread([folder = engine_folder(std::move(*engine)), sender = channel.sender,
                              receiver = std::move(channel.receiver), listener = log.listener(),
                              seams = std::move(seams)]() mutable {
            run_loop(std::move(folder), std::move(sender), std::move(receiver), std::move(listener), std::move(seams));
        });
    }

    void send(RunnerCommand command) { sender->send(command); }

    // Sends Stop and waits for the thread; how long that took.
    std::chrono::steady_clock::duration stop() {
        if (!thread.joinable()) return {};
        const auto started = std::chrono::steady_clock::now();
        send(RunnerCommand::Stop);
        thread.join();
        return std::chrono::steady_clock::now() - started;
    }

    bool has_file(const std::string& path, const std::string& content) {
        auto file = service.file(path);
        return file && file->content == content;
    }

    test::StandIn service;
    test::ScratchFolder scratch;
    Config config;
    StatusLog log;
    CommandLog commands;
    std::optional<RunnerSender> sender;
    std::thread thread;
};

TEST(RunnerService, AFileWrittenHereReachesTheServiceWithoutSyncNow) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    test::write_bytes(rig.root() / "notes" / "today.txt", "written here");
    EXPECT_TRUE(eventually([&] { return rig.has_file("notes/today.txt", "written here"); }));
    // The change reached the service by a normal cycle after the events were gathered.
    EXPECT_GE(rig.log.count_note("Looking for changes"), 2u);
}

TEST(RunnerService, AChangeInTheServiceReachesTheFolderThroughTheChangeFeed) {
    RunnerRig rig;
    rig.service.put_file("first.txt", "first");
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    ASSERT_EQ(test::read_bytes(rig.root() / "first.txt"), "first");
    // The runner now waits an hour; only the change watcher can bring this.
    rig.service.put_file("from/elsewhere.txt", "there");
    EXPECT_TRUE(eventually([&] { return test::read_bytes(rig.root() / "from" / "elsewhere.txt") == "there"; }));
}

// Waits until no status came for `quiet` (at most `limit`); how many came in all.
std::size_t wait_until_quiet(StatusLog& log, std::chrono::milliseconds quiet = 6s,
                             std::chrono::milliseconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t seen = log.size();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = log.size();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= quiet) {
            break;
        }
    }
    return seen;
}

TEST(RunnerService, FilesSentComingBackThroughTheFeedCostNoPassesAndTheReportStays) {
    for (const bool outside_change : {false, true}) {
        SCOPED_TRACE(outside_change ? "with a change by another computer meanwhile" : "alone");
        RunnerRig rig;
        rig.start();
        ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
        ASSERT_TRUE(eventually([&] { return rig.service.requests(test::Endpoint::Changes) > 0; }));

        for (int i = 0; i < 40; ++i) {
            const fs::path file = rig.root() / "batch" / ("file-" + std::to_string(i) + ".txt");
            test::write_bytes(file, "content " + std::to_string(i));
            test::set_mtime(file, test::old_ns());
        }
        // The pass that sends them.
        std::size_t sent_at = 0;
        ASSERT_TRUE(eventually(
            [&] {
                const auto all = rig.log.all();
                for (std::size_t i = 0; i < all.size(); ++i) {
                    if (all[i].report && all[i].report->sent == 40) {
                        sent_at = i;
                        return true;
                    }
                }
                return false;
            },
            60s));

        if (outside_change) {
            // Synced within the gathering limit of the feed's news, echoes or not.
            rig.service.put_file("from/elsewhere.txt", "there");
            EXPECT_TRUE(
                eventually([&] { return test::read_bytes(rig.root() / "from" / "elsewhere.txt") == "there"; }, 45s));
            continue;
        }
        wait_until_quiet(rig.log);
        const auto all = rig.log.all();
        const auto passes_after = std::count_if(all.begin() + static_cast<std::ptrdiff_t>(sent_at) + 1, all.end(),
                                                [](const SyncStatus& s) { return s.note == "Looking for changes"; });
        EXPECT_LE(passes_after, 1);
        const SyncStatus& last = all.back();
        EXPECT_EQ(last.state, SyncState::UpToDate);
        ASSERT_TRUE(last.report);
        EXPECT_EQ(last.report->sent, 40u);
    }
}

TEST(RunnerService, PauseHoldsEveryPassUntilResume) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    const std::size_t before = rig.log.size();
    rig.send(RunnerCommand::Pause);
    ASSERT_TRUE(rig.log.wait_for(SyncState::Paused, before));
    const std::size_t passes = rig.log.count_note("Looking for changes");

    const std::size_t read = rig.commands.size();
    test::write_bytes(rig.root() / "held.txt", "local");
    rig.service.put_file("remote.txt", "remote");
    rig.send(RunnerCommand::Wake);
    rig.send(RunnerCommand::Changed);
    // Both commands, and the feed's news of the service's file, were read and the runner waits again.
    ASSERT_TRUE(rig.commands.wait_idle_after(
        read, {RunnerCommand::Wake, RunnerCommand::Changed, RunnerCommand::ServiceChanged}));
    EXPECT_EQ(rig.log.count_note("Looking for changes"), passes);
    EXPECT_FALSE(rig.service.file("held.txt"));
    EXPECT_FALSE(fs::exists(rig.root() / "remote.txt"));

    rig.send(RunnerCommand::Resume);
    EXPECT_TRUE(eventually([&] { return rig.has_file("held.txt", "local"); }));
    EXPECT_TRUE(eventually([&] { return test::read_bytes(rig.root() / "remote.txt") == "remote"; }));
}

TEST(RunnerService, StopEndsTheRunnerPromptlyDuringALongWait) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    // Let the change watcher's long request reach the service.
    ASSERT_TRUE(eventually([&] { return rig.service.requests(test::Endpoint::Changes) > 0; }));
    std::this_thread::sleep_for(300ms);
    const std::size_t published = rig.log.size();
    EXPECT_LT(rig.stop(), 1s);
    EXPECT_EQ(rig.log.size(), published);  // nothing is published on the way out
    // The engine let go of its lock: the folder can be opened again.
    EXPECT_TRUE(open_engine(rig.config));
}

TEST(RunnerService, StopEndsTheRunnerPromptlyWhileTheServiceStallsAWatcherRequest) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    ASSERT_TRUE(eventually([&] { return rig.service.requests(test::Endpoint::Changes) > 0; }));
    const std::size_t asked = rig.service.requests(test::Endpoint::Changes);
    // The watcher's request after the next answer is held by the service.
    rig.service.hang_next(test::Endpoint::Changes, 120s);
    rig.service.put_file("from/elsewhere.txt", "there");
    ASSERT_TRUE(eventually([&] { return rig.service.requests(test::Endpoint::Changes) > asked; }));
    // The change is synced all the same, and the runner waits again.
    ASSERT_TRUE(eventually([&] { return test::read_bytes(rig.root() / "from" / "elsewhere.txt") == "there"; }));
    EXPECT_LT(rig.stop(), 1s);
}

TEST(RunnerService, StopEndsTheRunnerPromptlyWhilePaused) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    rig.send(RunnerCommand::Pause);
    ASSERT_TRUE(rig.log.wait_for(SyncState::Paused, 0));
    EXPECT_LT(rig.stop(), 1s);
}

TEST(RunnerService, APairAddedIsSyncedOnTheNextCycleAndOneRemovedIsClosed) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));

    const Pair pair{"0123456789ab", rig.scratch.path() / "Pictures", "Photos", false};
    test::write_bytes(pair.local / "cat.jpg", "meow");
    Config with_pair = rig.config;
    with_pair.folders.push_back(pair);
    ASSERT_TRUE(save_config(with_pair));
    std::size_t before = rig.log.size();
    rig.send(RunnerCommand::Wake);
    EXPECT_TRUE(eventually([&] { return rig.has_file("Photos/cat.jpg", "meow"); }));
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, before));
    // While the runner holds the pair, nobody else can open it.
    EXPECT_FALSE(open_engine(config_for_pair(with_pair, pair)));

    ASSERT_TRUE(save_config(rig.config));
    rig.send(RunnerCommand::Wake);
    // A cycle that read the settings before they changed may still be running.
    EXPECT_TRUE(eventually([&] { return open_engine(config_for_pair(with_pair, pair)).has_value(); }));
    // The runner goes on with the dravik folder alone.
    test::write_bytes(rig.root() / "after.txt", "after");
    EXPECT_TRUE(eventually([&] { return rig.has_file("after.txt", "after"); }));
}

TEST(RunnerService, AnIdleRunnerUsesNoMeasurableProcessorTime) {
    RunnerRig rig;
    rig.start();
    ASSERT_TRUE(rig.log.wait_for(SyncState::UpToDate, 0));
    ASSERT_TRUE(eventually([&] { return rig.service.requests(test::Endpoint::Changes) > 0; }));
    std::this_thread::sleep_for(500ms);
    auto cpu_now = [] {
        timespec spent{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    };
    const auto cpu_before = cpu_now();
    std::this_thread::sleep_for(3s);
    const auto spent = cpu_now() - cpu_before;
    // A loop that spins would burn about 3 s here; a quiet runner well under 1%.
    EXPECT_LT(spent, 150ms) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
}

}  // namespace
}  // namespace dravik
