// The shell's commands driven without a display: a real state folder, the
// stand-in service, and seams that record what reaches the runner, the
// browser, the window and the tools.
#pragma once

#include "dravik/engine/state_db.hpp"
#include "dravik/runner/runner.hpp"
#include "dravik/service/throttle.hpp"
#include "dravik/service/tokens.hpp"
#include "dravik_test/fake_process_runner.hpp"
#include "dravik_test/platform_fakes.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"
#include "shell/commands.hpp"
#include "shell/runner_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace dravik::test {

namespace fs = std::filesystem;
using nlohmann::json;

// The codes a stand-in runner received, in order; it ends on Stop.
struct RunnerLog {
    // The mutex guards codes and started; changed wakes wait_for after each add.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RunnerCommand> codes;
    // Counts how many times the recording runner's run body began.
    int started = 0;

    void add(RunnerCommand code) {
        std::lock_guard lock(mutex);
        codes.push_back(code);
        changed.notify_all();
    }
    // Returns the codes and clears them, so a later wait_for counts from zero again.
    std::vector<RunnerCommand> take() {
        std::lock_guard lock(mutex);
        return std::exchange(codes, {});
    }
    // Waits until `count` codes arrived in all.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // Returns false if fewer than count codes arrived within 10 seconds; the count includes
        // codes already present since the last take.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return codes.size() >= count; });
    }
};

class CommandHarness {
public:
    // Members are built in declaration order, so app exists before commands takes a reference to
    // it; make_services only stores pointers to members declared earlier.
    CommandHarness() : app(make_services()), commands{app, {}} {
        fs::create_directories(state_dir());
        fs::create_directories(home());
        app.shared = std::make_unique<shell::Shared>(state_dir(), "en");
        auto& s = commands.services;
        s.picker = &picker;
        s.processes = &tools;
        // Variables come from the env map, so tests set them without changing the process
        // environment.
        s.env = [this](const char* name) -> std::optional<std::string> {
            const auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        s.home = [this]() -> std::optional<fs::path> { return home(); };
        s.sign_in.opener = &opener;
        s.server_url = "https://built-in.invalid";
        s.commit = "0123456789abcdef0123456789abcdef01234567";
        s.built = "2026-12-01T10:00:00Z";
        s.bundle_identifier = "app.dravik.desktop";
        // The clock always reports the same second, so anything computed from it does not change
        // from run to run.
        s.unix_now = [] { return std::int64_t{1700000000}; };
        // Asynchronous commands run on threads of their own, joined at the end.
        s.run_async = [this](std::function<void()> job) {
            std::lock_guard lock(threads_mutex_);
            threads_.emplace_back(std::move(job));
        };
    }

    ~CommandHarness() {
        // The runner is stopped and its threads joined before the asynchronous jobs' threads are
        // joined.
        shell_stop();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(threads_mutex_);
            // The threads are moved out under the lock and joined outside it, so a finishing job
            // that calls run_async does not deadlock on threads_mutex_.
            threads = std::move(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

    // Stops any runner and waits for its thread.
    void shell_stop() {
        if (app.shared) {
            // Sends Stop only when a shared state and a runner sender both exist; the recording
            // runner returns when it receives Stop.
            if (auto sender = app.shared->control.get()) sender->send(RunnerCommand::Stop);
        }
        std::vector<std::thread> runners;
        {
            std::lock_guard lock(threads_mutex_);
            runners = std::move(runner_threads_);
        }
        for (auto& thread : runners) thread.join();
    }

    fs::path state_dir() const { return scratch.path() / "state"; }
    fs::path home() const { return scratch.path() / "home"; }
    fs::path root() const { return home() / "Dravik"; }

    // Calls the command and waits for its answer (also an asynchronous one).
    shell::Answer call(const std::string& name, const json& args = json::object()) {
        // The promise lives in a shared_ptr because the Reply, and any copy an asynchronous job
        // keeps, may outlive this call when it times out.
        auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
        auto future = promise->get_future();
        platform::Reply reply([promise](platform::CommandAnswer answer) { promise->set_value(std::move(answer)); });
        // Records whether any command took the name, so tests can check that an unknown name is
        // refused.
        handled = shell::dispatch_command(commands, name, args, reply);
        if (!handled) return std::unexpected(std::string("not handled"));
        // Waits up to 60 seconds, enough for commands answered later from a worker thread.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return std::unexpected(std::string("no answer"));
        }
        return future.get();
    }

    // A stand-in runner: records each code, ends on Stop.
    void use_recording_runner() {
        app.services.open_runner = [this](const Config&) -> Result<shell::OpenedRunner> {
            // When open_fails is set, opening the runner fails with that error and the run body is
            // never reached.
            if (open_fails) return fail(*open_fails);
            shell::OpenedRunner opened;
            opened.throttles.up = std::make_shared<Throttle>(0);
            opened.throttles.down = std::make_shared<Throttle>(0);
            // The throttles are kept on the harness, so tests can inspect the ones handed to the
            // shell.
            throttles = opened.throttles;
            opened.run = [this](const RunnerSender&, RunnerReceiver receiver, const StatusListener&) {
                {
                    std::lock_guard lock(log.mutex);
                    ++log.started;
                }
                // Records every code in arrival order and returns only on Stop, which ends the
                // runner thread.
                for (;;) {
                    const RunnerCommand code = receiver.receive();
                    log.add(code);
                    if (code == RunnerCommand::Stop) return;
                }
            };
            return opened;
        };
    }

    // The real runner on the dravik folder's engine.
    void use_real_runner() {
        app.services.open_runner = [](const Config& config) -> Result<shell::OpenedRunner> {
            auto engine = open_engine(config);
            if (!engine) return fail(engine.error());
            shell::OpenedRunner opened;
            opened.throttles = {engine->api.up_throttle, engine->api.down_throttle};
            // The engine is moved into a shared_ptr so the run lambda can be copied; run_loop then
            // takes the engine out of it once.
            auto held = std::make_shared<Engine>(std::move(*engine));
            opened.run = [held](RunnerSender sender, RunnerReceiver receiver, StatusListener listener) {
                run_loop(std::move(*held), std::move(sender), std::move(receiver), std::move(listener));
            };
            return opened;
        };
    }

    Config config() {
        // A load failure shows up as a test failure, and a default Config is returned so the
        // caller can go on.
        auto loaded = load_config(state_dir());
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : Config{};
    }

    // The settings file as a fresh set-up writes it, for the stand-in service.
    void set_up(const std::string& server, const std::string& account) {
        // These entries reach the setup command through the env seam set in the constructor.
        env["DRAVIK_SERVER"] = server;
        env["DRAVIK_ACCOUNT"] = account;
        // Runs the setup command on home()/Dravik with English as the language.
        auto done = call("setup", {{"folder", root().string()}, {"lang", "en"}});
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    ScratchFolder scratch;
    FakeOpener opener;
    FakeLoginItems login;
    FakePicker picker;
    FakeWindow window;
    FakeNotifier notifier;
    FakeProcessRunner tools;
    std::map<std::string, std::string> env;
    RunnerLog log;
    std::optional<SyncError> open_fails;
    shell::Throttles throttles;
    std::mutex statuses_mutex;
    shell::App app;
    shell::Commands commands;
    bool handled = false;
    // Counts each call to the exit service; the exit code passed in is ignored.
    std::atomic<int> exits{0};

private:
    shell::Services make_services() {
        shell::Services s;
        s.window = &window;
        s.notifier = &notifier;
        s.login_items = &login;
        s.opener = &opener;
        s.clock = &real_clock();
        s.account_site = "https://account.built-in.invalid";
        // Runner threads are kept apart from the asynchronous jobs, so shell_stop can join them
        // after it sends Stop.
        s.start_thread = [this](std::function<void()> body) {
            std::lock_guard lock(threads_mutex_);
            runner_threads_.emplace_back(std::move(body));
        };
        s.exit = [this](int) { ++exits; };
        return s;
    }

    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> runner_threads_;
};

}  // namespace dravik::test
