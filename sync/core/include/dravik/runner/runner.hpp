// The runner: the body of the thread that keeps syncing in the background.
//
// It owns the dravik folder's engine and one engine per folder pair, watches
// the roots of all of them, keeps a change watcher on the service's feed, and
// decides in each cycle whether a pass runs now or later: by the commands on
// its channel, the schedule, the power source and the setting `battery`. It
// runs the passes (the dravik folder first, then each pair), turns their
// outcome into a `SyncStatus` and hands every status to its listener. It ends
// when Stop arrives.
//
// The loop is written against `RunnerFolder` and a few seams (clock, local
// time, power source, environment, settings loader, folder watcher, change
// feed, and the wait for a command), so every rule can be driven by tests on
// fake time; `run_loop` with an `Engine` plugs in the real ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/base/clock.hpp"
#include "dravik/base/error.hpp"
#include "dravik/engine/engine.hpp"
#include "dravik/engine/plan.hpp"
#include "dravik/local/settings.hpp"
#include "dravik/local/system.hpp"
#include "dravik/runner/runner_command.hpp"
#include "dravik/runner/schedule.hpp"
#include "dravik/runner/status.hpp"
#include "dravik/runner/watcher.hpp"

namespace dravik {

// One open synced folder as the runner drives it: the dravik folder or a pair.
class RunnerFolder {
public:
    virtual ~RunnerFolder() = default;
    // The folder's settings: `root`, `state_dir`, `state_base` and, for a
    // pair, `pair`. For the dravik folder also the settings the runner falls
    // back on when the file cannot be read.
    virtual const Config& config() const = 0;
    // One whole pass.
    virtual Result<SyncReport> sync_pass(const ProgressFn& progress) = 0;
    // The folder's change cursor; none when it has none or it cannot be read.
    virtual std::optional<std::int64_t> cursor() = 0;
    // Makes the next pass list the service side in full and read the
    // service's folder list again. Errors are ignored.
    virtual void forget_cursor() = 0;
    // The SHA-256 of the content last agreed on for the file at `path` (a
    // path inside this folder); none when no file is agreed there.
    virtual Result<std::optional<std::string>> agreed_content(std::string_view path) = 0;
};

// Opens the folder of a pair (its settings made by `config_for_pair`); it
// shares the main folder's speed limiters.
using PairOpener = std::function<Result<std::unique_ptr<RunnerFolder>>(const Config& pair_config, RunnerFolder& main)>;

// Everything the loop takes from outside besides its folders and channel.
struct RunnerSeams {
    Clock* clock = &real_clock();
    PowerSource* power = &real_power_source();
    // An environment variable's value when it is set and valid UTF-8.
    std::function<std::optional<std::string>(const char* name)> env;
    std::function<LocalTimeOfDay(Clock::Wall::time_point)> local_time = local_time_of_day;
    std::function<Result<Config>(const std::filesystem::path& state_dir)> load_settings = load_config;
    PairOpener open_pair;
    WatchStarter start_watch = [](const std::filesystem::path& root, WatchCallback callback) {
        return start_inotify_watch(root, std::move(callback));
    };
    // The feed the change watcher follows; none: no change watcher.
    std::unique_ptr<ChangeFeed> feed;
    ChangeWatcherPauses feed_pauses;
    // What the runner shares with its change watcher; a new one when none.
    // Tests leave the feed's news here.
    std::shared_ptr<ChangeWatcherShared> watcher_shared;
    // Waiting for a command: with a time-out, or as long as it takes. None
    // waits on the channel; tests put fake time in its place.
    std::function<std::optional<RunnerCommand>(RunnerReceiver& receiver, std::optional<WaitDuration> timeout)> receive;
};

// The real environment: set and valid UTF-8, or none.
std::optional<std::string> environment_value(const char* name);

// Whether `folders` still holds the pair of a pair folder: the same id, an
// equal local path (compared name by name, so a trailing separator makes no
// difference) and the same place in the service. The direction is not
// compared. False for the dravik folder's settings.
bool pair_still_configured(const std::vector<Pair>& folders, const Config& folder_config);

// The content last agreed on for a file, by its path in the service (the
// whole account): as the folder whose place holds the path has it. None when
// no file is agreed there.
using AgreedContent = std::function<Result<std::optional<std::string>>(std::string_view service_path)>;

// Whether the changes of the feed only repeat what the last agreed state
// already holds, as the changes this computer sent do when they come back
// through the feed: for every path the events name, the last word of the
// events on it is the agreed one (a file with the agreed content, or no file
// where none is agreed). An event without a path or without a content hash,
// or an agreed state that cannot be read, is news.
bool changes_repeat_agreed_state(const std::vector<ChangeEvent>& events, const AgreedContent& agreed);

// The runner thread's body on any folders and seams. Returns when Stop
// arrives; never fails and publishes nothing when it stops.
void run_loop(std::unique_ptr<RunnerFolder> main, RunnerSender sender, RunnerReceiver receiver, StatusListener listener,
              RunnerSeams seams);

// The runner thread's body on the dravik folder's engine, with the real
// clock, power source, environment, inotify and the service's change feed
// (through a copy of the engine's client).
void run_loop(Engine main, RunnerSender sender, RunnerReceiver receiver, StatusListener listener);

// The real seams for a runner whose dravik folder is `main`.
RunnerSeams real_runner_seams(const Engine& main);

// An engine as the runner drives it.
std::unique_ptr<RunnerFolder> engine_folder(Engine engine);

}  // namespace dravik
