// Stand-ins for the platform services, so the shell runs without a display.
// Every fake records what the shell asked of it.
#pragma once

#include "dravik/local/system.hpp"
#include "dravik/runner/runner_command.hpp"
#include "dravik_test/fake_clock.hpp"
#include "dravik_test/platform_fakes.hpp"
#include "dravik_test/temp_folder.hpp"
#include "platform/login_items.hpp"
#include "platform/main_thread.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "shell/app.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dravik::shell::test {

using dravik::test::FakeClock;
using dravik::test::FakeLoginItems;
using dravik::test::FakeNotifier;
using dravik::test::FakeOpener;
using dravik::test::FakeWindow;

class FakeMainThread final : public platform::MainThread {
public:
    // post only queues the work under the lock, and nothing here runs it except drain, so posted
    // work runs at a point the test chooses and on the test's own thread.
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // invoke does not run the work before it returns: it queues it like post, and the work waits
    // for drain.
    void invoke(std::function<void()> work) override { post(std::move(work)); }
    // This always answers true, so shell code that checks for the main thread takes its
    // main-thread path from any thread of the test.
    bool is_main_thread() const override { return true; }
    // run returns 0 at once without looping; the queue runs only through drain.
    int run() override { return 0; }
    // This records the code instead of ending a loop, so a test reads quit_code to see whether and
    // how the shell asked to quit.
    void quit(int code) override { quit_code = code; }

    // Runs what was posted; answers how many tasks ran.
    int drain() {
        int ran = 0;
        for (;;) {
            // Each task is moved out under the lock and run after the lock is released, so a task
            // that posts more work does not block on the mutex. The loop then picks up that new
            // work too, so drain returns only on an empty queue: one task that posts one more
            // gives 2.
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return ran;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            ++ran;
        }
    }

    // This stays empty until quit is called and then holds the last code passed.
    std::optional<int> quit_code;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// The tray keeps the tooltip, the menu and every text change in public fields for tests to read,
// and fail_create makes create fail.
class FakeTray final : public platform::Tray {
public:
    std::expected<void, std::string> create(const platform::TrayIcon& icon,
                                            const std::vector<platform::MenuEntry>& entries) override {
        std::lock_guard lock(mutex);
        // With fail_create set, create returns an error and leaves created, menu and builds
        // untouched, which takes setup down its no-tray path.
        if (fail_create) return std::unexpected(std::string("no tray here"));
        created = true;
        tooltip = icon.tooltip;
        menu = entries;
        // builds counts menu builds from create and set_menu alike, so a test can count rebuilds.
        ++builds;
        return {};
    }
    bool exists() const override { return created; }
    std::expected<void, std::string> set_menu(const std::vector<platform::MenuEntry>& entries) override {
        std::lock_guard lock(mutex);
        menu = entries;
        ++builds;
        return {};
    }
    void set_item_text(const std::string& id, const std::string& text) override {
        std::lock_guard lock(mutex);
        // This appends rather than replaces, so item_texts keeps every change in order and its
        // last pair is the latest text.
        item_texts.emplace_back(id, text);
    }
    void set_tooltip(const std::string& text) override {
        std::lock_guard lock(mutex);
        tooltip = text;
        ++tooltip_sets;
    }
    // The handler is kept in click so a test can call it with an entry id, as a menu click would.
    void set_click_handler(std::function<void(const std::string&)> handler) override { click = std::move(handler); }

    // This guards the recorded fields while the shell writes them from other threads, and it is
    // public so a test can lock it while reading.
    std::mutex mutex;
    bool fail_create = false;
    bool created = false;
    int builds = 0;
    int tooltip_sets = 0;
    std::string tooltip;
    std::vector<platform::MenuEntry> menu;
    std::vector<std::pair<std::string, std::string>> item_texts;
    std::function<void(const std::string&)> click;
};

// Threads the shell starts, kept so a test can wait for them.
class ThreadKeeper {
public:
    // Every thread is joined before the vector is destroyed, since destroying a joinable
    // std::thread calls std::terminate.
    ~ThreadKeeper() { join_all(); }
    // Each body starts running at once on a new thread.
    void start(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(body));
        ++started;
    }
    void join_all() {
        // One thread is taken out under the lock and joined outside it, so a body that starts
        // another thread meanwhile does not block on the mutex. The loop ends only when no threads
        // are left, including ones started during the join.
        for (;;) {
            std::thread thread;
            {
                std::lock_guard lock(mutex_);
                if (threads_.empty()) return;
                thread = std::move(threads_.front());
                threads_.erase(threads_.begin());
            }
            thread.join();
        }
    }
    // started counts starts over the keeper's whole life, and join_all does not lower it.
    int started = 0;

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// A runner that records the codes it reads until Stop.
struct RecordingRunner {
    // This guards received and opened, which the runner thread and the opener write while the test
    // reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RunnerCommand> received;
    int opened = 0;
    bool running = false;

    // codes returns a copy taken under the lock, so the test can compare it while the runner keeps
    // appending.
    std::vector<RunnerCommand> codes() {
        std::lock_guard lock(mutex);
        return received;
    }
    // Waits until the runner has read `count` codes (a few seconds at most).
    bool wait_for_codes(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate is checked again on each wake, so spurious wakes do not end the wait; the
        // result is false if 10 seconds pass first.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; });
    }

    // Each opening gives a runner whose two throttles are made with 0. The lambdas capture this,
    // so the RecordingRunner must outlive any runner thread the shell starts.
    RunnerOpener opener() {
        return [this](const Config&) -> Result<OpenedRunner> {
            OpenedRunner runner;
            runner.throttles = Throttles{std::make_shared<Throttle>(0), std::make_shared<Throttle>(0)};
            runner.run = [this](const RunnerSender&, RunnerReceiver receiver, const StatusListener& listener) {
                // The first status goes out before any code is read, so the shell sees UpToDate as
                // soon as the runner starts.
                listener(make_status(SyncState::UpToDate, ""));
                for (;;) {
                    const RunnerCommand code = receiver.receive();
                    {
                        std::lock_guard lock(mutex);
                        received.push_back(code);
                    }
                    changed.notify_all();
                    // Stop is recorded before the loop returns, so it shows up in codes().
                    if (code == RunnerCommand::Stop) return;
                }
            };
            // opened is counted only on a successful opening, which this opener always gives.
            std::lock_guard lock(mutex);
            ++opened;
            return runner;
        };
    }
};

// The shell over fakes. `clock` drives pauses; stop_sync_wait sleeps on it too.
struct ShellFixture {
    // Without a clock of its own, the shell uses gated_clock. The gated clock holds its sleeps in
    // both cases, so a timer sleeping on it waits until a test allows it.
    explicit ShellFixture(Clock* use_clock = nullptr) : clock(use_clock != nullptr ? use_clock : &gated_clock) {
        gated_clock.hold_sleeps();
        Services services;
        services.main_thread = &main_thread;
        services.window = &window;
        services.tray = &tray;
        services.notifier = &notifier;
        services.login_items = &login_items;
        services.opener = &opener;
        services.clock = clock;
        services.open_runner = runner.opener();
        // The shell's threads go to the keeper, so tests can count and join them and the
        // destructor can wait for them.
        services.start_thread = [this](std::function<void()> body) { threads.start(std::move(body)); };
        // Exit only records the code, and the test process goes on.
        services.exit = [this](int code) { exit_code = code; };
        // installer is read when the shell asks, so a test can set it after construction but
        // before setup.
        services.installer_location = [this] { return installer; };
        services.account_site = "https://account.dravik.example";
        app = std::make_unique<App>(std::move(services));
    }
    ~ShellFixture() {
        // Ends timers and a runner a test left running, so their threads can be joined.
        gated_clock.open_gate();
        // shared is made only by setup or by a test, so it can be null here.
        if (app->shared) {
            // Stop is sent only while a control slot holds a runner; join_all below then waits for
            // that runner's thread to return.
            if (auto slot = app->shared->control.get()) slot->send(RunnerCommand::Stop);
        }
        threads.join_all();
    }

    // 2026-06-15 12:00:00 UTC.
    FakeClock gated_clock{Clock::Wall::time_point{} + std::chrono::seconds(1781524800)};
    // This points either to gated_clock or to the clock passed in, and the fixture does not own
    // it.
    Clock* clock;
    FakeMainThread main_thread;
    FakeWindow window;
    FakeTray tray;
    FakeNotifier notifier;
    FakeLoginItems login_items;
    FakeOpener opener;
    RecordingRunner runner;
    ThreadKeeper threads;
    std::optional<int> exit_code;
    std::optional<std::filesystem::path> installer;
    // app is declared last, so it is destroyed first, before the fakes whose addresses its
    // services hold.
    std::unique_ptr<App> app;
};

}  // namespace dravik::shell::test
