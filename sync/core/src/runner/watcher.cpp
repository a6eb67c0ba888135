#include "dravik/runner/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include "dravik/base/unique_fd.hpp"
#include "dravik/local/names.hpp"
#include "dravik/service/http.hpp"

namespace dravik {

// ---- Stopping ----------------------------------------------------------------

void StopFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

bool StopFlag::sleep_for(std::chrono::nanoseconds duration) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [&] { return set_.load(std::memory_order_acquire); });
}

// ---- File-system events ----------------------------------------------------------

namespace {

// The path below the root, "" for the root itself; none when it lies elsewhere.
std::optional<std::string_view> below_root(std::string_view root, std::string_view path) {
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path == root) return std::string_view{};
    if (root == "/") return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return path.substr(root.size() + 1);
    }
    return std::nullopt;
}

bool has_junk_name(std::string_view relative) {
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        if (!name.empty() && utf8_valid(name) && is_junk_name(name)) return true;
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

bool event_wakes_runner(std::string_view root, const WatchEvent& event) {
    if (event.error) return false;
    switch (event.kind) {
        case WatchEvent::Kind::Open:
        case WatchEvent::Kind::Read:
        case WatchEvent::Kind::CloseNoWrite:
            return false;
        case WatchEvent::Kind::CloseWrite:
        case WatchEvent::Kind::Other:
            break;
    }
    if (event.paths.empty()) return true;
    for (const std::string& path : event.paths) {
        auto relative = below_root(root, path);
        if (!relative) return true;
        if (!has_junk_name(*relative)) return true;
    }
    return false;
}

void on_watch_event(const WatchEventHandler& handler, const WatchEvent& event) {
    if (event_wakes_runner(handler.root, event)) (void)handler.sender.send(RunnerCommand::Changed);
}

// ---- inotify ---------------------------------------------------------------------

namespace {

class DirHandle {
public:
    explicit DirHandle(DIR* dir) : dir_(dir) {}
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() {
        if (dir_) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

WatchEvent watch_error() {
    WatchEvent event;
    event.error = true;
    return event;
}

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;

enum class AddOutcome { Added, Skipped, LimitReached };

class InotifyWatch final : public FolderWatch {
public:
    InotifyWatch(std::string root, WatchCallback callback, UniqueFd inotify, UniqueFd wake, std::size_t most_watches)
        : root_(std::move(root)),
          callback_(std::move(callback)),
          inotify_(std::move(inotify)),
          wake_(std::move(wake)),
          most_watches_(most_watches) {}

    ~InotifyWatch() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            // The eventfd counter cannot overflow from one write; the thread
            // wakes from poll at once.
            (void)!::write(wake_.get(), &one, sizeof one);
            thread_.join();
        }
    }

    bool complete() const override { return complete_.load(std::memory_order_acquire); }

    // Watches the root and every folder below it. Runs before the thread starts.
    bool watch_tree() {
        auto root_wd = add_watch(root_);
        if (!root_wd) return false;
        root_wd_ = *root_wd;
        return add_below(root_) != AddOutcome::LimitReached;
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

private:
    // The folder's watch descriptor; none when it cannot be watched. A reached
    // limit is remembered.
    std::optional<int> add_watch(const std::string& folder) {
        if (folders_.size() >= most_watches_) {
            limit_reached_ = true;
            return std::nullopt;
        }
        const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
        if (wd < 0) {
            if (errno == ENOSPC) limit_reached_ = true;
            return std::nullopt;
        }
        folders_[wd] = folder;
        return wd;
    }

    // Watches every folder below `top` (not `top` itself). Folders that vanish
    // or cannot be read are passed over; symbolic links are never followed.
    // With `report`, what is found is reported as events: in a folder that has
    // just appeared, entries made before its watch existed have no events of
    // their own.
    AddOutcome add_below(const std::string& top, bool report = false) {
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            DirHandle dir(::opendir(folder.c_str()));
            if (!dir.get()) continue;
            WatchEvent found;
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (utf8_valid(name) && is_junk_name(name)) continue;
                bool is_dir = entry->d_type == DT_DIR;
                const std::string path = folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
                if (report) found.paths.push_back(path);
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat info{};
                    is_dir = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                }
                if (!is_dir) continue;
                if (!add_watch(path)) {
                    if (limit_reached_) return AddOutcome::LimitReached;
                    continue;
                }
                pending.push_back(path);
            }
            if (!found.paths.empty()) callback_(found);
        }
        return AddOutcome::Added;
    }

    // A folder that appeared (created or moved in): watch it and its contents.
    void watch_new_folder(const std::string& path, std::string_view name) {
        if (utf8_valid(name) && is_junk_name(name)) return;
        if (!add_watch(path) || add_below(path, true) == AddOutcome::LimitReached) {
            if (limit_reached_) complete_.store(false, std::memory_order_release);
        }
    }

    // A folder that moved away: its watches would report under the old path.
    void forget_folder(const std::string& path) {
        const std::string prefix = path + "/";
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second == path || it->second.starts_with(prefix)) {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost, folder creations among them: look for
            // unwatched folders again and wake the runner once.
            if (add_below(root_) == AddOutcome::LimitReached) complete_.store(false, std::memory_order_release);
            callback_(WatchEvent{});
            return;
        }
        auto folder = folders_.find(event.wd);
        if (folder == folders_.end()) return;
        if (event.mask & IN_IGNORED) {
            if (event.wd == root_wd_) complete_.store(false, std::memory_order_release);
            folders_.erase(folder);
            return;
        }
        const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view{};
        std::string path = folder->second;
        if (!name.empty()) path = (path == "/" ? "" : path) + "/" + std::string(name);

        if (event.wd == root_wd_ && (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF))) {
            complete_.store(false, std::memory_order_release);
        }
        if (event.mask & IN_ISDIR) {
            if (event.mask & IN_MOVED_FROM) forget_folder(path);
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) watch_new_folder(path, name);
        }
        WatchEvent out;
        out.kind = (event.mask & IN_CLOSE_WRITE) ? WatchEvent::Kind::CloseWrite : WatchEvent::Kind::Other;
        out.paths.push_back(std::move(path));
        callback_(out);
    }

    // An event whose handling throws (the handler, or memory running out) is
    // lost, and perhaps a folder's watch with it: the root then counts as not
    // fully watched, and the thread goes on with the next event.
    void handle_guarded(const inotify_event& event) noexcept {
        try {
            handle(event);
        } catch (...) {
            complete_.store(false, std::memory_order_release);
        }
    }

    void handle_error() noexcept {
        try {
            callback_(watch_error());
        } catch (...) {
            complete_.store(false, std::memory_order_release);
        }
    }

    void run() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                handle_error();
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handle_error();
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                handle_guarded(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string root_;
    WatchCallback callback_;
    UniqueFd inotify_;
    UniqueFd wake_;
    std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder; the thread's alone once started
    std::size_t most_watches_;
    int root_wd_ = -1;
    bool limit_reached_ = false;
    std::atomic<bool> complete_{true};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatch> start_inotify_watch(const std::filesystem::path& root, WatchCallback callback,
                                                 std::size_t most_watches) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify || !wake) return nullptr;
    auto watch = std::make_unique<InotifyWatch>(root.string(), std::move(callback), std::move(inotify), std::move(wake),
                                                most_watches);
    if (!watch->watch_tree()) return nullptr;
    try {
        watch->start();
    } catch (const std::system_error&) {
        return nullptr;  // no thread to read the events with: the root counts as not watched
    }
    return watch;
}

// ---- The service's change feed ---------------------------------------------------

ServiceChangeFeed::ServiceChangeFeed(ApiClient client) : client_(std::move(client)) {
    // Only the waiting requests of this copy end on stop. A token refresh (on
    // the main agent) always runs to its end: cut short after the account site
    // has rotated the refresh token, it would lose the only valid one.
    client_.poll_agent = client_.poll_agent.with_cancel(cancel_);
}

Result<ChangeBatch> ServiceChangeFeed::changes(std::int64_t cursor, std::uint32_t wait, const StopFlag&) {
    return get_changes(client_, cursor, wait);
}

void ServiceChangeFeed::stop() { cancel_.cancel(); }

// ---- The change watcher ------------------------------------------------------------

void FeedNews::add(std::vector<ChangeEvent> events) {
    std::lock_guard lock(mutex_);
    if (unknown_) return;
    if (events_.size() + events.size() > kMostEvents) {
        // More than the runner would look through: a pass will read them anyway.
        events_.clear();
        unknown_ = true;
        return;
    }
    events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

void FeedNews::add_unknown() {
    std::lock_guard lock(mutex_);
    events_.clear();
    unknown_ = true;
}

FeedNews::Taken FeedNews::take() {
    std::lock_guard lock(mutex_);
    Taken taken{std::move(events_), unknown_};
    events_.clear();
    unknown_ = false;
    return taken;
}

void FeedNews::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    unknown_ = false;
}

namespace {

enum class WatcherStep { GoOn, End };

// One request of the feed and what follows from its answer.
WatcherStep watch_once(ChangeFeed& feed, const RunnerSender& sender, ChangeWatcherShared& shared,
                       const ChangeWatcherPauses& pauses, std::int64_t& c) {
    c = std::max(c, shared.cursor.load(std::memory_order_acquire));
    if (c < 0) return shared.stop.sleep_for(pauses.no_cursor) ? WatcherStep::End : WatcherStep::GoOn;

    auto batch = feed.changes(c, pauses.wait_seconds, shared.stop);
    if (shared.stop.is_set()) return WatcherStep::End;
    if (!batch) return shared.stop.sleep_for(pauses.after_error) ? WatcherStep::End : WatcherStep::GoOn;
    if (batch->reset) {
        c = batch->cursor;
        shared.cursor.store(-1, std::memory_order_release);
        shared.news.add_unknown();
        if (!sender.send(RunnerCommand::ServiceChanged)) return WatcherStep::End;
        return shared.stop.sleep_for(pauses.after_reset) ? WatcherStep::End : WatcherStep::GoOn;
    }
    if (!batch->events.empty()) {
        c = batch->cursor;
        shared.news.add(std::move(batch->events));
        if (!sender.send(RunnerCommand::ServiceChanged)) return WatcherStep::End;
    }
    return WatcherStep::GoOn;
}

}  // namespace

void change_watcher(ChangeFeed& feed, const RunnerSender& sender, ChangeWatcherShared& shared,
                    const ChangeWatcherPauses& pauses) {
    std::int64_t c = -1;
    while (!shared.stop.is_set()) {
        try {
            if (watch_once(feed, sender, shared, pauses, c) == WatcherStep::End) return;
        } catch (...) {
            // Whatever broke (memory, a lock, the feed), this thread must not
            // take the program down: it counts as a failed request.
            try {
                if (shared.stop.sleep_for(pauses.after_error)) return;
            } catch (...) {
                return;
            }
        }
    }
}

ChangeWatcherThread::ChangeWatcherThread(std::unique_ptr<ChangeFeed> feed, RunnerSender sender,
                                         std::shared_ptr<ChangeWatcherShared> shared, ChangeWatcherPauses pauses)
    : shared_(std::move(shared)), feed_(std::move(feed)) {
    thread_ = std::thread([feed = feed_.get(), sender = std::move(sender), shared = shared_, pauses] {
        change_watcher(*feed, sender, *shared, pauses);
    });
}

ChangeWatcherThread::~ChangeWatcherThread() {
    shared_->stop.set();
    feed_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace dravik
