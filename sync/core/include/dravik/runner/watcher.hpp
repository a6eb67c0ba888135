// The two producers that wake the runner: file-system events on every synced
// root (they send Changed) and the change watcher, a thread that follows the
// service's change feed with long requests (it sends Wake). Neither applies a
// change; the runner's next pass reads both sides itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/runner/runner_command.hpp"
#include "dravik/service/client.hpp"
#include "dravik/service/http.hpp"
#include "dravik/service/service.hpp"

namespace dravik {

// ---- Stopping ----------------------------------------------------------------

// A flag that, once set, stays set and cuts every sleep on it short, so a
// thread that sleeps between requests ends as soon as it is told to.
class StopFlag {
public:
    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    // Sleeps for `duration` or until the flag is set; true when it is set.
    bool sleep_for(std::chrono::nanoseconds duration) const;

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// ---- File-system events ----------------------------------------------------------

// One event of a folder watcher, or an error of the watcher.
struct WatchEvent {
    enum class Kind {
        Open,          // access: a file was opened
        Read,          // access: a file was read
        CloseNoWrite,  // access: a file open for reading was closed
        CloseWrite,    // access: a file open for writing was closed
        Other,         // creation, modification, removal, attributes, a move, anything else
    };
    bool error = false;
    Kind kind = Kind::Other;
    std::vector<std::string> paths;  // absolute paths, as the file system spells them
};

// The event handler of one watched root.
struct WatchEventHandler {
    RunnerSender sender;
    std::string root;  // the root's canonical form (or as configured when that failed)
};

// Whether the event should wake the runner: not an error, not a mere access,
// and some path that lies outside the root or has no junk name below it (every
// name starting with "." is one, so the temporary area and the marker never
// count). An event without paths counts.
bool event_wakes_runner(std::string_view root, const WatchEvent& event);

// Sends one Changed when the event counts; a failed send is ignored.
void on_watch_event(const WatchEventHandler& handler, const WatchEvent& event);

// A running watcher of one root and everything below it.
class FolderWatch {
public:
    virtual ~FolderWatch() = default;
    // False once some folder below the root could not be watched (the system's
    // limit of watches reached, an event queue overflow that could not be made
    // good) or the root itself went away: the root then counts as not watched.
    virtual bool complete() const = 0;
};

using WatchCallback = std::function<void(const WatchEvent&)>;

// Starts a watcher; none when the root cannot be watched.
using WatchStarter = std::function<std::unique_ptr<FolderWatch>(const std::filesystem::path& root, WatchCallback)>;

// The Linux watcher: one inotify instance per root, a watch on every folder
// (folders with junk names are left out: nothing inside them counts), folders
// that appear are watched as they appear, and one thread that sleeps in poll
// until the kernel has events or the watcher is dropped. None when inotify is
// not available, the root cannot be watched, or the system's watch limit is
// reached while the tree is walked. `most_watches` sets a lower limit of our
// own, which counts as the system's would (tests cannot lower the system's).
std::unique_ptr<FolderWatch> start_inotify_watch(const std::filesystem::path& root, WatchCallback callback,
                                                 std::size_t most_watches = SIZE_MAX);

// ---- The service's change feed ---------------------------------------------------

// The changes the watcher has read from the feed and the runner has not looked
// at yet. The runner decides whether they call for a pass: the changes this
// computer made itself, coming back through the feed, do not.
class FeedNews {
public:
    // The most events kept; beyond them the news counts as unknown.
    static constexpr std::size_t kMostEvents = 10000;

    struct Taken {
        std::vector<ChangeEvent> events;  // in the order of the feed
        bool unknown = false;             // something changed that the events do not tell
    };

    void add(std::vector<ChangeEvent> events);
    // A change the events cannot tell (a reset of the feed).
    void add_unknown();
    // Everything gathered so far; the news is empty afterwards.
    Taken take();
    // Forgets the news: a pass about to read the service covers it.
    void clear();

private:
    std::mutex mutex_;
    std::vector<ChangeEvent> events_;  // guarded by mutex_
    bool unknown_ = false;             // guarded by mutex_
};

// What the runner and the change watcher share: the cursor and the stop flag,
// each a single atomic value, and the news, under its own lock.
struct ChangeWatcherShared {
    // The dravik folder's change cursor after the runner's last finished pass;
    // -1 when there is none.
    std::atomic<std::int64_t> cursor{-1};
    // Set when the runner ends.
    StopFlag stop;
    FeedNews news;
};

// The change feed as the watcher asks it: a request that the service may hold
// open up to `wait` seconds.
class ChangeFeed {
public:
    virtual ~ChangeFeed() = default;
    // One request; `stop` is the watcher's stop flag, for feeds that wait on it.
    virtual Result<ChangeBatch> changes(std::int64_t cursor, std::uint32_t wait, const StopFlag& stop) = 0;
    // Ends a request under way at once (it fails), and every later one. Called
    // from another thread when the watcher is to end.
    virtual void stop() {}
};

// The service's feed: `get_changes` through a copy of the main engine's client
// (sharing its agents and its tokens), whose waiting requests `stop` ends.
class ServiceChangeFeed final : public ChangeFeed {
public:
    explicit ServiceChangeFeed(ApiClient client);
    Result<ChangeBatch> changes(std::int64_t cursor, std::uint32_t wait, const StopFlag& stop) override;
    void stop() override;

private:
    HttpCancel cancel_;
    ApiClient client_;
};

// How long the change watcher pauses.
struct ChangeWatcherPauses {
    std::chrono::nanoseconds no_cursor = std::chrono::seconds(1);     // before the runner's first pass
    std::chrono::nanoseconds after_error = std::chrono::seconds(30);  // after a failed request
    std::chrono::nanoseconds after_reset = std::chrono::seconds(5);   // after a reset of the feed
    std::uint32_t wait_seconds = 50;                                  // how long the service may hold a request
};

// The body of the change watcher thread: follows the feed from the larger of
// its own cursor and the runner's; when something changed it leaves the events
// in `shared.news` and sends ServiceChanged (a reset also forgets the runner's
// cursor). Ends when `shared.stop` is set or a send fails. Nothing it meets
// ends it otherwise: an exception counts as a failed request.
void change_watcher(ChangeFeed& feed, const RunnerSender& sender, ChangeWatcherShared& shared,
                    const ChangeWatcherPauses& pauses = {});

// The change watcher on a thread of its own; dropping it stops the thread (and
// the feed's request under way) and waits for it, which takes well under a
// second. Throws std::system_error when no thread can be started.
class ChangeWatcherThread {
public:
    ChangeWatcherThread(std::unique_ptr<ChangeFeed> feed, RunnerSender sender,
                        std::shared_ptr<ChangeWatcherShared> shared, ChangeWatcherPauses pauses = {});
    ChangeWatcherThread(const ChangeWatcherThread&) = delete;
    ChangeWatcherThread& operator=(const ChangeWatcherThread&) = delete;
    ~ChangeWatcherThread();

private:
    std::shared_ptr<ChangeWatcherShared> shared_;
    std::unique_ptr<ChangeFeed> feed_;  // outlives the thread, which uses it
    std::thread thread_;
};

}  // namespace dravik
