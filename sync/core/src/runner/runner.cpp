#include "dravik/runner/runner.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include "dravik/local/names.hpp"
#include "dravik/service/service.hpp"

namespace dravik {

namespace {

using Mono = Clock::Monotonic::time_point;

constexpr auto kRelistEvery = std::chrono::seconds(3600);
constexpr auto kIdleWatched = std::chrono::seconds(3600);
constexpr auto kIdleUnwatched = std::chrono::seconds(300);
constexpr auto kQuietGathering = std::chrono::seconds(2);
constexpr auto kLongestGathering = std::chrono::seconds(30);

// One watched root: the root as configured, and its watcher or none when
// watching failed (then it is not tried again while the root stays).
struct WatchEntry {
    std::filesystem::path root;
    std::unique_ptr<FolderWatch> watch;
};

void create_root(const std::filesystem::path& root) {
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
}

class Runner {
public:
    Runner(std::unique_ptr<RunnerFolder> main, RunnerSender sender, RunnerReceiver receiver, StatusListener listener,
           RunnerSeams seams)
        : main_(std::move(main)),
          sender_(std::move(sender)),
          receiver_(std::move(receiver)),
          listener_(std::move(listener)),
          seams_(std::move(seams)),
          clock_(*seams_.clock) {
        if (!seams_.env) seams_.env = environment_value;
        shared_ = seams_.watcher_shared ? seams_.watcher_shared : std::make_shared<ChangeWatcherShared>();
    }

    ~Runner() {
        // Stopping: the change watcher first (its long request ends at once),
        // then the folder watchers, then the folders, which release their locks.
        shared_->stop.set();
        change_watcher_.reset();
        watches_.clear();
        pairs_.clear();
        main_.reset();
    }

    void run() {
        start();
        while (true) {
            if (!wait_for_command(guarded_cycle())) return;
            relist_when_due();
        }
    }

private:
    // ---- start ----------------------------------------------------------------

    void start() {
        create_root(main_->config().root);
        try {
            (void)reload_runner();
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to do here, as said below
            // The first cycle reads the settings and opens the pairs again, and tells.
        }
        if (seams_.feed) {
            try {
                change_watcher_ =
                    std::make_unique<ChangeWatcherThread>(std::move(seams_.feed), sender_, shared_, seams_.feed_pauses);
            } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): the schedule stands in
                // No thread for the change watcher: changes in the service are
                // then found by the schedule's passes and file events alone.
            }
        }
        next_relist_ = later(clock_.now(), kRelistEvery);
    }

    static Mono later(Mono from, WaitDuration by) {
        if (by > Mono::max() - from) return Mono::max();
        return from + std::chrono::duration_cast<Mono::duration>(by);
    }

    // ---- settings and folders ----------------------------------------------------

    Config reload_runner() {
        const Config& held = main_->config();
        const std::filesystem::path& from = held.state_base.empty() ? held.state_dir : held.state_base;
        Result<Config> loaded = seams_.load_settings(from);
        Config config = loaded ? std::move(*loaded) : Config(held);

        std::erase_if(pairs_, [&](const std::unique_ptr<RunnerFolder>& folder) {
            return !pair_still_configured(config.folders, folder->config());
        });
        pair_errors_.clear();
        for (const Pair& pair : config.folders) {
            const bool open = std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& folder) {
                return pair_still_configured({pair}, folder->config());
            });
            if (open) continue;
            Result<std::unique_ptr<RunnerFolder>> opened =
                seams_.open_pair ? seams_.open_pair(config_for_pair(config, pair), *main_)
                                 : Result<std::unique_ptr<RunnerFolder>>(
                                       fail(SyncError::message("folder pairs cannot be opened here")));
            if (opened) {
                pairs_.push_back(std::move(*opened));
            } else {
                pair_errors_.emplace_back(pair.there, error_text(opened.error()));
            }
        }
        return config;
    }

    // ---- watching ----------------------------------------------------------------

    void watch_roots() {
        std::vector<std::filesystem::path> roots{main_->config().root};
        for (const auto& pair : pairs_) roots.push_back(pair->config().root);

        std::erase_if(watches_, [&](const WatchEntry& entry) {
            return std::none_of(roots.begin(), roots.end(),
                                [&](const auto& root) { return same_path(root, entry.root); });
        });
        for (const auto& root : roots) {
            const bool watched = std::any_of(watches_.begin(), watches_.end(),
                                             [&](const WatchEntry& entry) { return same_path(root, entry.root); });
            if (watched) continue;
            create_root(root);
            std::error_code failed;
            std::filesystem::path resolved = std::filesystem::canonical(root, failed);
            if (failed) resolved = root;
            WatchEventHandler handler{sender_, resolved.string()};
            std::unique_ptr<FolderWatch> watch;
            if (seams_.start_watch) {
                watch = seams_.start_watch(resolved,
                                           [handler](const WatchEvent& event) { on_watch_event(handler, event); });
            }
            watches_.push_back(WatchEntry{root, std::move(watch)});
        }
    }

    WaitDuration idle_interval() const {
        const bool all_watched = std::all_of(watches_.begin(), watches_.end(), [](const WatchEntry& entry) {
            return entry.watch && entry.watch->complete();
        });
        return all_watched ? WaitDuration(kIdleWatched) : WaitDuration(kIdleUnwatched);
    }

    // ---- publishing ----------------------------------------------------------------

    void hand_over(const SyncStatus& status) {
        if (!listener_) return;
        try {
            listener_(status);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the shell's listener may not stop syncing
            // The listener belongs to the shell; nothing it does may stop syncing.
        }
    }

    void publish(const SyncStatus& status) {
        hand_over(status);
        last_published_ = Published{status.state, status.wait};
    }

    StatusListener progress_listener() {
        return [this](const SyncStatus& status) { hand_over(status); };
    }

    // ---- one cycle ------------------------------------------------------------------

    // A cycle that cannot end the runner: whatever throws in it (opening a
    // pair, reading the settings, memory running out) becomes an error status,
    // and the runner waits as after any failed pass.
    WaitDuration guarded_cycle() {
        try {
            return cycle();
        } catch (...) {
            ErrorOutcome failed = error_outcome(error_from_exception(std::current_exception()), offline_backoff_);
            publish(failed.status);
            return failed.timeout;
        }
    }

    // Runs one cycle; the time-out of the wait that follows it.
    WaitDuration cycle() {
        const Config config = reload_runner();
        watch_roots();
        const WaitDuration idle = idle_interval();

        if (!sync_forced_) {
            if (auto wait = hold_back(config)) {
                if (should_publish_wait(last_published_, wait->wait)) publish(waiting_status(wait->wait));
                return wait->timeout;
            }
        }

        publish(make_status(SyncState::Syncing, "Looking for changes"));
        // The passes read the service afresh: what the feed brought so far is in it.
        shared_->news.clear();
        Result<SyncReport> outcome = run_passes();
        if (!outcome) {
            ErrorOutcome failed = error_outcome(outcome.error(), offline_backoff_);
            offline_backoff_ = failed.next_backoff;
            publish(failed.status);
            return failed.timeout;
        }

        const std::optional<std::int64_t> cursor = main_->cursor();
        shared_->cursor.store(cursor.value_or(-1), std::memory_order_release);
        const Mono now = clock_.now();
        const SyncReport shown = report_to_show(*outcome, last_with_steps_);
        if (carried_out_steps(*outcome)) last_with_steps_ = *outcome;
        PassOutcome finished = finish_pass(shown, config.when, idle, now, unix_now(clock_), minute());
        next_due_ = finished.next_due;
        publish(finished.status);
        offline_backoff_ = kFirstOfflineBackoff;
        return finished.timeout;
    }

    std::uint64_t minute() const {
        auto value = seams_.env("DRAVIK_SYNC_MINUTE");
        return value ? minute_seconds(std::string_view(*value)) : minute_seconds(std::nullopt);
    }

    // The power test, then the schedule; a wait when the pass is not due now.
    std::optional<WaitDecision> hold_back(const Config& config) {
        const std::uint64_t minute_length = minute();
        const auto env_battery = seams_.env("DRAVIK_SYNC_BATTERY");
        if (auto wait = power_test(config, env_battery ? std::optional<std::string_view>(*env_battery) : std::nullopt,
                                   *seams_.power, minute_length)) {
            return wait;
        }
        ScheduleNow now;
        now.mono = clock_.now();
        now.next_due = next_due_;
        now.unix_seconds = unix_now(clock_);
        now.local = seams_.local_time(clock_.wall_now());
        now.minute = minute_length;
        return schedule_test(config.when, now);
    }

    // A folder's pass. The runner never fails: should a pass throw after all,
    // that becomes the pass's error instead of ending the thread.
    static Result<SyncReport> guarded_pass(RunnerFolder& folder, const ProgressFn& progress) {
        try {
            return folder.sync_pass(progress);
        } catch (...) {
            return fail(error_from_exception(std::current_exception()));
        }
    }

    // The dravik folder's pass, then each pair's, merged into one report.
    Result<SyncReport> run_passes() {
        Result<SyncReport> main_report = guarded_pass(*main_, report_progress(progress_listener()));
        if (!main_report) return main_report;
        SyncReport report = std::move(*main_report);
        for (const auto& pair : pairs_) {
            const std::string there = pair->config().pair ? pair->config().pair->there : std::string();
            Result<SyncReport> outcome =
                guarded_pass(*pair, label_progress(report_progress(progress_listener()), there));
            if (auto ending = merge_pair_outcome(report, outcome, there)) return fail(std::move(*ending));
        }
        for (const auto& [there, text] : pair_errors_) report.problems.emplace_back(there, text);
        return report;
    }

    // ---- waiting for a command ---------------------------------------------------------

    std::optional<RunnerCommand> receive(std::optional<WaitDuration> timeout) {
        if (seams_.receive) return seams_.receive(receiver_, timeout);
        if (!timeout) return receiver_.receive();
        return receiver_.receive_for(*timeout);
    }

    // False when the runner is to end.
    bool wait_for_command(WaitDuration timeout) {
        const Mono deadline = later(clock_.now(), timeout);
        while (true) {
            const Mono now = clock_.now();
            const std::optional<RunnerCommand> command =
                receive(now < deadline ? WaitDuration(deadline - now) : WaitDuration::zero());
            if (!command) {
                sync_forced_ = false;
                return true;
            }
            switch (*command) {
                case RunnerCommand::Wake:
                    sync_forced_ = false;
                    return true;
                case RunnerCommand::SyncNow:
                case RunnerCommand::Resume:
                    sync_forced_ = true;
                    return true;
                case RunnerCommand::Stop:
                    return false;
                case RunnerCommand::Pause:
                    return pause();
                case RunnerCommand::Changed:
                case RunnerCommand::ServiceChanged:
                    switch (gather(*command)) {
                        case Gathered::Cycle:
                            return true;
                        case Gathered::Pause:
                            return pause();
                        case Gathered::Stop:
                            return false;
                        case Gathered::OwnChanges:
                            // Only this computer's own changes came back: the
                            // wait goes on as if nothing had come.
                            break;
                    }
                    break;
            }
        }
    }

    enum class Gathered { Cycle, OwnChanges, Pause, Stop };

    // After Changed or ServiceChanged: further codes until 2 s pass quietly,
    // at most about 30 s. A cycle follows, unless the feed's news was all
    // that came and it only repeats this computer's own changes.
    Gathered gather(RunnerCommand first) {
        sync_forced_ = false;
        bool needs_pass = first != RunnerCommand::ServiceChanged;
        const Mono deadline = later(clock_.now(), kLongestGathering);
        bool gathering = true;
        while (gathering) {
            const std::optional<RunnerCommand> command = receive(WaitDuration(kQuietGathering));
            if (!command) break;
            switch (*command) {
                case RunnerCommand::SyncNow:
                    sync_forced_ = true;
                    needs_pass = true;
                    break;
                case RunnerCommand::Pause:
                    return Gathered::Pause;
                case RunnerCommand::Stop:
                    return Gathered::Stop;
                case RunnerCommand::Changed:
                case RunnerCommand::Wake:
                case RunnerCommand::Resume:
                    needs_pass = true;
                    gathering = clock_.now() < deadline;
                    break;
                case RunnerCommand::ServiceChanged:
                    gathering = clock_.now() < deadline;
                    break;
            }
        }
        if (needs_pass || news_needs_pass()) return Gathered::Cycle;
        return Gathered::OwnChanges;
    }

    // Whether the feed's news holds a change that the folders' last agreed
    // state does not: a pass has something to do for it.
    bool news_needs_pass() {
        FeedNews::Taken news = shared_->news.take();
        if (news.unknown) return true;
        return !changes_repeat_agreed_state(
            news.events, [this](std::string_view service_path) { return agreed_content(service_path); });
    }

    // The agreed content of a service path, from the folder whose place holds it.
    Result<std::optional<std::string>> agreed_content(std::string_view service_path) {
        for (const auto& pair : pairs_) {
            const Config& config = pair->config();
            if (!config.pair) continue;
            if (auto inside = local_path_of(config.pair->there, service_path)) return pair->agreed_content(*inside);
        }
        return main_->agreed_content(service_path);
    }

    // Paused until SyncNow, Resume (both force the next cycle) or Stop.
    bool pause() {
        publish(make_status(SyncState::Paused, "Paused"));
        while (true) {
            const std::optional<RunnerCommand> command = receive(std::nullopt);
            if (!command) continue;
            switch (*command) {
                case RunnerCommand::SyncNow:
                case RunnerCommand::Resume:
                    sync_forced_ = true;
                    return true;
                case RunnerCommand::Stop:
                    return false;
                case RunnerCommand::Changed:
                case RunnerCommand::Wake:
                case RunnerCommand::Pause:
                case RunnerCommand::ServiceChanged:
                    break;
            }
        }
    }

    void relist_when_due() {
        const Mono now = clock_.now();
        if (now < next_relist_) return;
        main_->forget_cursor();
        for (const auto& pair : pairs_) pair->forget_cursor();
        next_relist_ = later(now, kRelistEvery);
    }

    std::unique_ptr<RunnerFolder> main_;
    std::vector<std::unique_ptr<RunnerFolder>> pairs_;
    PathReasons pair_errors_;

    RunnerSender sender_;
    RunnerReceiver receiver_;
    StatusListener listener_;
    RunnerSeams seams_;
    Clock& clock_;

    std::shared_ptr<ChangeWatcherShared> shared_;
    std::unique_ptr<ChangeWatcherThread> change_watcher_;
    std::vector<WatchEntry> watches_;

    bool sync_forced_ = false;
    std::uint64_t offline_backoff_ = kFirstOfflineBackoff;
    std::optional<Mono> next_due_;
    Mono next_relist_{};
    std::optional<Published> last_published_;
    // The merged report of the last pass that carried out steps.
    std::optional<SyncReport> last_with_steps_;
};

}  // namespace

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8_valid(value)) return std::nullopt;
    return std::string(value);
}

bool changes_repeat_agreed_state(const std::vector<ChangeEvent>& events, const AgreedContent& agreed) {
    // The last word of the events on each path: the content now there, or
    // nothing (gone). A content without a hash cannot be compared.
    struct Word {
        bool present = false;
        std::optional<std::string> sha;
    };
    std::map<std::string, Word, std::less<>> last;
    for (const ChangeEvent& event : events) {
        if (event.path.empty()) return false;  // left the folder: whatever it was needs a look
        if (event.kind == "delete") {
            last[event.path] = Word{};
            continue;
        }
        if (event.kind == "move" && event.was) last[*event.was] = Word{};
        if (event.kind != "put" && event.kind != "move") return false;
        last[event.path] = Word{true, event.sha};
    }
    for (const auto& [path, word] : last) {
        if (word.present && !word.sha) return false;
        const Result<std::optional<std::string>> held = agreed(path);
        if (!held) return false;
        if (word.present ? *held != word.sha : held->has_value()) return false;
    }
    return true;
}

bool pair_still_configured(const std::vector<Pair>& folders, const Config& folder_config) {
    if (!folder_config.pair) return false;
    const Pair& open = *folder_config.pair;
    return std::any_of(folders.begin(), folders.end(), [&](const Pair& pair) {
        return pair.id == open.id && same_path(pair.local, open.local) && pair.there == open.there;
    });
}

void run_loop(std::unique_ptr<RunnerFolder> main, RunnerSender sender, RunnerReceiver receiver, StatusListener listener,
              RunnerSeams seams) {
    Runner runner(std::move(main), std::move(sender), std::move(receiver), std::move(listener), std::move(seams));
    runner.run();
}

}  // namespace dravik
