#include "dravik/runner/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "dravik/service/tokens.hpp"
#include "dravik_test/stand_in.hpp"
#include "dravik_test/temp_folder.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace dravik {
namespace {

using Kind = WatchEvent::Kind;

// Leaves every field but kind and paths at its default, so table rows differ only where they name
// a difference.
WatchEvent event_of(Kind kind, std::vector<std::string> paths) {
    WatchEvent event;
    event.kind = kind;
    event.paths = std::move(paths);
    return event;
}

TEST(WatchEventRule, Table) {
    struct Case {
        const char* name;
        WatchEvent event;
        bool wakes;
    };
    // This error event carries an ordinary path that would wake on its own, so its row shows that
    // the error flag alone stops the wake.
    WatchEvent error;
    error.error = true;
    error.paths = {"/r/a.txt"};
    // Names that count as junk: a leading dot anywhere under the root (the temporary area, the
    // marker, hidden files and folders), a leading ~$ and Thumbs.db. An event wakes as soon as one
    // path is not junk, so b.txt beside the temporary area wakes. The root itself, a path outside
    // it and the sibling /r2, which merely shares the text prefix, all wake. An event with no
    // paths wakes too. Of the kinds shown, Open, Read and CloseNoWrite never wake. A component
    // that is not text is skipped, so the hidden last name after it still counts as junk.
    const Case cases[] = {
        {"an ordinary file", event_of(Kind::Other, {"/r/a.txt"}), true},
        {"only the temporary area", event_of(Kind::Other, {"/r/.dravik-tmp/part-1"}), false},
        {"the temporary area and a file", event_of(Kind::Other, {"/r/.dravik-tmp/part-1", "/r/b.txt"}), true},
        {"the marker", event_of(Kind::Other, {"/r/.dravik"}), false},
        {"a file inside a hidden folder", event_of(Kind::Other, {"/r/sub/.git/index"}), false},
        {"a hidden file in a subfolder", event_of(Kind::Other, {"/r/sub/.x"}), false},
        {"the subfolder itself", event_of(Kind::Other, {"/r/sub"}), true},
        {"an Office lock file", event_of(Kind::Other, {"/r/~$report.docx"}), false},
        {"Thumbs.db", event_of(Kind::Other, {"/r/pics/Thumbs.db"}), false},
        {"the root itself", event_of(Kind::Other, {"/r"}), true},
        {"the root with a slash", event_of(Kind::Other, {"/r/"}), true},
        {"a path outside the root", event_of(Kind::Other, {"/elsewhere/a"}), true},
        {"a sibling sharing the prefix", event_of(Kind::Other, {"/r2/.x"}), true},
        {"no paths", event_of(Kind::Other, {}), true},
        {"an error", error, false},
        {"an opening", event_of(Kind::Open, {"/r/a.txt"}), false},
        {"a read", event_of(Kind::Read, {"/r/a.txt"}), false},
        {"a close after reading", event_of(Kind::CloseNoWrite, {"/r/a.txt"}), false},
        {"a close after writing", event_of(Kind::CloseWrite, {"/r/a.txt"}), true},
        {"a name that is not text is passed over", event_of(Kind::Other, {"/r/\xff/a"}), true},
        {"a junk name after one that is not text", event_of(Kind::Other, {"/r/\xff/.a"}), false},
        {"every path junk", event_of(Kind::Other, {"/r/.a", "/r/b/.c"}), false},
    };
    // The row's name goes into the failure message, so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(event_wakes_runner("/r", c.event), c.wakes) << c.name;
    // A root written with a trailing slash must give the same answers: /r/a wakes and /r/.a is
    // junk.
    EXPECT_TRUE(event_wakes_runner("/r/", event_of(Kind::Other, {"/r/a"})));
    EXPECT_FALSE(event_wakes_runner("/r/", event_of(Kind::Other, {"/r/.a"})));
}

// One event whose three real paths include one outside the root must produce exactly one Changed,
// and an all-junk event none.
TEST(WatchEventRule, SendsAtMostOneChangedPerEvent) {
    auto channel = make_runner_channel();
    // The handler holds its own sender and the root it judges paths against.
    WatchEventHandler handler{channel.sender, "/r"};
    on_watch_event(handler, event_of(Kind::Other, {"/r/.a"}));
    EXPECT_FALSE(channel.receiver.try_receive());
    on_watch_event(handler, event_of(Kind::Other, {"/r/a", "/r/b", "/elsewhere"}));
    EXPECT_EQ(channel.receiver.try_receive(), RunnerCommand::Changed);
    EXPECT_FALSE(channel.receiver.try_receive());
}

TEST(RunnerChannel, OrderTimeOutsAndADroppedReceiver) {
    auto channel = make_runner_channel();
    // This sender comes from the receiver rather than from the channel, yet it feeds the same
    // queue. Its sends interleave with the first sender's in call order.
    RunnerSender other = channel.receiver.sender();
    EXPECT_TRUE(channel.sender.send(RunnerCommand::Wake));
    EXPECT_TRUE(other.send(RunnerCommand::Changed));
    EXPECT_TRUE(other.send(RunnerCommand::Changed));  // folded into the one before
    // Pause sits between two Changed, so the Changed after it has nothing to fold into.
    EXPECT_TRUE(channel.sender.send(RunnerCommand::Pause));
    EXPECT_TRUE(channel.sender.send(RunnerCommand::Changed));
    // Expected order: Wake, then the two Changed folded into one, Pause, then the last Changed,
    // which stays separate. Folding therefore only merges into the command just queued.
    EXPECT_EQ(channel.receiver.receive(), RunnerCommand::Wake);
    EXPECT_EQ(channel.receiver.receive_for(1s), RunnerCommand::Changed);
    EXPECT_EQ(channel.receiver.try_receive(), RunnerCommand::Pause);
    EXPECT_EQ(channel.receiver.try_receive(), RunnerCommand::Changed);
    EXPECT_FALSE(channel.receiver.try_receive());
    // An empty queue yields nothing once the timeout passes, and a negative timeout is accepted
    // and also yields nothing.
    EXPECT_FALSE(channel.receiver.receive_for(20ms));
    EXPECT_FALSE(channel.receiver.receive_for(-5s));

    // News of the feed folds the same way, but never into a Changed.
    EXPECT_TRUE(other.send(RunnerCommand::ServiceChanged));
    // The first two fold into one. The Changed that follows stops the fourth send from folding
    // back across it.
    EXPECT_TRUE(other.send(RunnerCommand::ServiceChanged));
    EXPECT_TRUE(other.send(RunnerCommand::Changed));
    EXPECT_TRUE(other.send(RunnerCommand::ServiceChanged));
    // Three commands come out: ServiceChanged (the folded pair), Changed, then the last
    // ServiceChanged.
    EXPECT_EQ(channel.receiver.try_receive(), RunnerCommand::ServiceChanged);
    EXPECT_EQ(channel.receiver.try_receive(), RunnerCommand::Changed);
    EXPECT_EQ(channel.receiver.try_receive(), RunnerCommand::ServiceChanged);
    EXPECT_FALSE(channel.receiver.try_receive());

    // The sender is captured by copy, so the thread owns one. It sends 50 ms after receive_for has
    // begun blocking, which shows a waiting receiver sees commands that arrive during the wait.
    std::thread late([sender = channel.sender] {
        std::this_thread::sleep_for(50ms);
        sender.send(RunnerCommand::Stop);
    });
    EXPECT_EQ(channel.receiver.receive_for(10s), RunnerCommand::Stop);
    late.join();

    { RunnerReceiver gone = std::move(channel.receiver); }
    // Once the receiver is destroyed, every send returns false, including from the copy the
    // receiver handed out. This is how a producer learns the runner is gone.
    EXPECT_FALSE(channel.sender.send(RunnerCommand::Wake));
    EXPECT_FALSE(other.send(RunnerCommand::Changed));
}

TEST(RunnerChannel, CodesAreOneByte) {
    EXPECT_EQ(code_byte(RunnerCommand::Changed), 0);
    EXPECT_EQ(code_byte(RunnerCommand::Wake), 1);
    EXPECT_EQ(code_byte(RunnerCommand::SyncNow), 2);
    EXPECT_EQ(code_byte(RunnerCommand::Pause), 3);
    EXPECT_EQ(code_byte(RunnerCommand::Resume), 4);
    EXPECT_EQ(code_byte(RunnerCommand::Stop), 5);
    EXPECT_EQ(code_byte(RunnerCommand::ServiceChanged), 6);
    // Each code from 0 to 6 must decode and encode back to itself. The dereference relies on all
    // seven decoding.
    for (std::uint8_t code = 0; code < 7; ++code) EXPECT_EQ(code_byte(*code_from_byte(code)), code);
    // Bytes past the last command decode to nothing, so an unknown byte is rejected rather than
    // mapped.
    EXPECT_FALSE(code_from_byte(7));
    EXPECT_FALSE(code_from_byte(255));
}

// ---- inotify on real folders ----------------------------------------------------

// Collects a watcher's events for a test to wait on.
class EventLog {
public:
    // The callback captures this, so the log must outlive the watcher. Each test declares its log
    // before its watch, which makes the watch die first.
    WatchCallback callback() {
        return [this](const WatchEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            // notify_all wakes every wait_for_path, and each one rechecks the whole log for its
            // own path.
            changed_.notify_all();
        };
    }
    // Waits until some event has this path.
    bool wait_for_path(const std::string& path, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate's last value, so a timeout with no match gives false. A
        // limit of 0ms only checks what is already logged.
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& event : events_) {
                for (const auto& p : event.paths) {
                    if (p == path) return true;
                }
            }
            return false;
        });
    }
    // A plain text-prefix test over every path logged so far. Callers that must not match a
    // sibling end the prefix with an empty component to get a trailing separator.
    bool any_path_under(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        for (const auto& event : events_) {
            for (const auto& p : event.paths) {
                if (p.starts_with(prefix)) return true;
            }
        }
        return false;
    }
    // Used to show that no callback runs after the watch is dropped.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
};

TEST(InotifyWatch, SeesFilesInTheRootAndInFoldersThatAppearLater) {
    test::ScratchFolder scratch;
    // canonical resolves links in the scratch path, so the paths built here compare equal to the
    // ones the watcher reports.
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / "old" / "deep");
    EventLog log;
    auto watch = start_inotify_watch(root, log.callback());
    ASSERT_TRUE(watch);
    // complete() is true here because every folder that existed at start, including old/deep, got
    // a watch.
    EXPECT_TRUE(watch->complete());

    test::write_bytes(root / "a.txt", "a");
    // The file's own full path must appear in some event, not just its folder.
    EXPECT_TRUE(log.wait_for_path((root / "a.txt").string()));
    test::write_bytes(root / "old" / "deep" / "b.txt", "b");
    EXPECT_TRUE(log.wait_for_path((root / "old" / "deep" / "b.txt").string()));

    // A folder made with its subfolders at once: the walk after the creation
    // event finds what the kernel did not report.
    fs::create_directories(root / "new" / "x" / "y");
    EXPECT_TRUE(log.wait_for_path((root / "new").string()));
    test::write_bytes(root / "new" / "x" / "y" / "c.txt", "c");
    EXPECT_TRUE(log.wait_for_path((root / "new" / "x" / "y" / "c.txt").string()));
}

// Something that throws while an event is handled (the runner's handler, or
// memory running out) loses that event, not the watcher: the thread lives on,
// later events still arrive, and the root counts as not fully watched, so the
// runner falls back on its shorter wait.
TEST(InotifyWatch, AnEventWhoseHandlingThrowsLeavesTheWatcherRunning) {
    test::ScratchFolder scratch;
    const fs::path root = fs::canonical(scratch.path());
    EventLog log;
    std::atomic<bool> thrown{false};
    // Only the first event throws. exchange makes that happen exactly once even if callbacks
    // overlap, and every later event reaches the log.
    auto watch = start_inotify_watch(root, [&, callback = log.callback()](const WatchEvent& event) {
        if (!thrown.exchange(true)) throw std::runtime_error("the handler broke");
        callback(event);
    });
    ASSERT_TRUE(watch);
    test::write_bytes(root / "first.txt", "a");
    // Polls for up to 500 × 10 ms = 5 s for the throw before writing again, so the lost event
    // cannot be second.txt's.
    for (int i = 0; i < 500 && !thrown; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(thrown);
    test::write_bytes(root / "second.txt", "b");
    EXPECT_TRUE(log.wait_for_path((root / "second.txt").string()));
    // After a throw the root no longer counts as fully watched, though events keep arriving.
    EXPECT_FALSE(watch->complete());
}

TEST(InotifyWatch, FoldersMovedInOrRenamedAreWatchedUnderTheirNewPaths) {
    test::ScratchFolder scratch;
    const fs::path base = fs::canonical(scratch.path());
    const fs::path root = base / "root";
    fs::create_directories(root / "before" / "inner");
    fs::create_directories(base / "outside" / "sub");
    EventLog log;
    auto watch = start_inotify_watch(root, log.callback());
    ASSERT_TRUE(watch);

    // For f.txt to be reported, the rename must leave the inner folder watched under its new path
    // after.
    fs::rename(root / "before", root / "after");
    EXPECT_TRUE(log.wait_for_path((root / "after").string()));
    test::write_bytes(root / "after" / "inner" / "f.txt", "f");
    EXPECT_TRUE(log.wait_for_path((root / "after" / "inner" / "f.txt").string()));

    // A folder moved in from outside had no watch. The watcher must add one for it and for its sub
    // folder.
    fs::rename(base / "outside", root / "came");
    EXPECT_TRUE(log.wait_for_path((root / "came").string()));
    test::write_bytes(root / "came" / "sub" / "g.txt", "g");
    EXPECT_TRUE(log.wait_for_path((root / "came" / "sub" / "g.txt").string()));

    // Moved out: what happens there is no longer reported at all.
    fs::rename(root / "came", base / "gone");
    // Moving a folder out is reported under its old path inside the root.
    EXPECT_TRUE(log.wait_for_path((root / "came").string()));
    test::write_bytes(base / "gone" / "sub" / "h.txt", "h");
    // marker.txt is written after h.txt. Once its event is logged, h.txt has had its chance to
    // appear, so the checks that follow can be immediate.
    test::write_bytes(root / "marker.txt", "m");
    EXPECT_TRUE(log.wait_for_path((root / "marker.txt").string()));
    EXPECT_FALSE(log.any_path_under((base / "gone").string()));
    EXPECT_FALSE(log.wait_for_path((root / "came" / "sub" / "h.txt").string(), 0ms));
}

TEST(InotifyWatch, HiddenFoldersAreNotWatched) {
    test::ScratchFolder scratch;
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / ".dravik-tmp");
    EventLog log;
    auto watch = start_inotify_watch(root, log.callback());
    ASSERT_TRUE(watch);
    // Writes land in both hidden folders, one present before the watch began and one made
    // afterwards.
    test::write_bytes(root / ".dravik-tmp" / "part", "p");
    fs::create_directories(root / ".cache" / "x");
    test::write_bytes(root / ".cache" / "x" / "y", "y");
    test::write_bytes(root / "last.txt", "l");
    // last.txt serves as a fence, written after the hidden writes, before the checks that nothing
    // under them was seen.
    EXPECT_TRUE(log.wait_for_path((root / "last.txt").string()));
    // The empty last component adds a trailing separator, so only paths inside the hidden folder
    // match.
    EXPECT_FALSE(log.any_path_under((root / ".dravik-tmp" / "").string()));
    EXPECT_FALSE(log.any_path_under((root / ".cache" / "").string()));
}

TEST(InotifyWatch, ARootThatIsMissingOrAFileCannotBeWatched) {
    test::ScratchFolder scratch;
    // A missing root and a root that is a regular file both make the start fail and return
    // nothing.
    EXPECT_FALSE(start_inotify_watch(scratch.path() / "missing", [](const WatchEvent&) {}));
    test::write_bytes(scratch.path() / "file", "x");
    EXPECT_FALSE(start_inotify_watch(scratch.path() / "file", [](const WatchEvent&) {}));
}

TEST(InotifyWatch, ARemovedRootMakesTheWatchIncomplete) {
    test::ScratchFolder scratch;
    const fs::path root = fs::canonical(scratch.path()) / "root";
    fs::create_directories(root);
    EventLog log;
    auto watch = start_inotify_watch(root, log.callback());
    ASSERT_TRUE(watch);
    fs::remove(root);
    // Deleting the root is reported under the root's own path.
    EXPECT_TRUE(log.wait_for_path(root.string()));
    // complete() may flip after the event is delivered, so this polls for up to 100 × 20 ms = 2 s.
    for (int i = 0; i < 100 && watch->complete(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(watch->complete());
}

TEST(InotifyWatch, AReachedWatchLimitMeansTheRootIsNotWatched) {
    test::ScratchFolder scratch;
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    // The root and two folders need three watches.
    EXPECT_FALSE(start_inotify_watch(root, [](const WatchEvent&) {}, 2));

    EventLog log;
    // Exactly three fits, so the watch starts and is complete.
    auto watch = start_inotify_watch(root, log.callback(), 3);
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->complete());
    // The fourth folder exceeds the limit: its event is still delivered, but complete() turns
    // false.
    fs::create_directories(root / "c");
    EXPECT_TRUE(log.wait_for_path((root / "c").string()));  // the event still counts
    for (int i = 0; i < 100 && watch->complete(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(watch->complete());
}

TEST(InotifyWatch, DroppingItIsPromptAndEndsTheCallbacks) {
    test::ScratchFolder scratch;
    const fs::path root = fs::canonical(scratch.path());
    EventLog log;
    auto watch = start_inotify_watch(root, log.callback());
    ASSERT_TRUE(watch);
    test::write_bytes(root / "a", "a");
    ASSERT_TRUE(log.wait_for_path((root / "a").string()));
    const auto started = std::chrono::steady_clock::now();
    // Destroying the watch must stop its thread within a second.
    watch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const std::size_t seen = log.size();
    // Written after the drop. The 100 ms sleep gives any stray callback time to land, and the
    // count must not move.
    test::write_bytes(root / "b", "b");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.size(), seen);
}

// ---- the change watcher ------------------------------------------------------------

// A feed that answers from a script and otherwise waits, like the service,
// until it is stopped.
class ScriptedFeed final : public ChangeFeed {
public:
    // Every cursor and wait is recorded before answering, so tests see a request even while its
    // answer blocks. With the script empty, the lock is released and the call sleeps on the stop
    // flag for up to an hour, then reports a network failure. That mimics a long poll that only a
    // stop ends.
    Result<ChangeBatch> changes(std::int64_t cursor, std::uint32_t wait, const StopFlag& stop) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(cursor);
        waits_.push_back(wait);
        asked_changed_.notify_all();
        if (script_.empty()) {
            lock.unlock();
            stop.sleep_for(1h);
            return fail(SyncError::network("stopped"));
        }
        auto answer = std::move(script_.front());
        script_.pop_front();
        // An empty entry in the script stands for a request that throws instead of answering.
        if (!answer) throw std::runtime_error("the feed broke");
        return std::move(*answer);
    }
    // The Result is wrapped into a non-empty entry, so pushing through here never scripts a throw.
    void push(Result<ChangeBatch> answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
    }
    // None: the request throws instead of answering.
    void push_answer(std::optional<Result<ChangeBatch>> answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
    }
    // Waits until `count` requests were made; their cursors.
    std::vector<std::int64_t> wait_for_requests(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        asked_changed_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
        return asked_;
    }
    std::vector<std::uint32_t> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable asked_changed_;
    std::deque<std::optional<Result<ChangeBatch>>> script_;  // none: throw
    std::vector<std::int64_t> asked_;
    std::vector<std::uint32_t> waits_;
};

// The events are default-constructed. Only their count matters to the watcher tests.
ChangeBatch batch(std::int64_t cursor, std::size_t events, bool reset = false, bool more = false) {
    ChangeBatch b;
    b.cursor = cursor;
    b.events.resize(events);
    b.reset = reset;
    b.more = more;
    return b;
}

// Short pauses keep the tests fast. The last field is the wait passed to each request, as the {50}
// in the waits check shows.
constexpr ChangeWatcherPauses kShortPauses{20ms, 20ms, 20ms, 50};

// feed points into the ScriptedFeed whose ownership start() moves into the thread. The pointer is
// only valid while thread lives. Members die in reverse order, so thread goes before feed.
struct WatcherRig {
    RunnerChannel channel = make_runner_channel();
    std::shared_ptr<ChangeWatcherShared> shared = std::make_shared<ChangeWatcherShared>();
    std::unique_ptr<ScriptedFeed> owned = std::make_unique<ScriptedFeed>();
    ScriptedFeed* feed = owned.get();
    std::unique_ptr<ChangeWatcherThread> thread;

    void start(ChangeWatcherPauses pauses = kShortPauses) {
        // The thread starts asking at once, so the cursor and the script must be in place before
        // start unless a test means to change them while it runs.
        thread = std::make_unique<ChangeWatcherThread>(std::move(owned), channel.sender, shared, pauses);
    }
};

// One answer of the scripted feed; none: the request throws.
using Answer = std::optional<Result<ChangeBatch>>;

// Wraps a batch as a successful answer.
Answer answer(ChangeBatch b) { return Answer(std::move(b)); }
// Wraps an error as a failed answer, as opposed to kThrows, which makes the request throw.
Answer answer(SyncError error) { return Answer(fail(std::move(error))); }
const Answer kThrows = std::nullopt;

// A script the feed plays to the watcher, the cursors it is asked from and what reaches the runner.
struct FeedRow {
    const char* name;
    std::int64_t cursor;  // the runner's cursor when the watcher starts
    std::vector<Answer> script;
    std::vector<std::int64_t> asked;  // every request of the script and the one waiting after it
    bool wakes;                       // one ServiceChanged for the runner, else none
    std::size_t events;               // what waits in the news for the runner
};

// Lets gtest print a row by its name when a parameterized case fails.
std::ostream& operator<<(std::ostream& out, const FeedRow& row) { return out << row.name; }

// A batch that ran out quietly is asked again from its cursor; events and more wake the runner once, the events
// wait for the runner, who decides whether they need a pass. A failed request, and a throw as one, pauses and
// asks the same question again.
// clang-format off
const std::vector<FeedRow> kFeedRows = {
    {"wakes once for a batch and goes on from its cursor", 10, {answer(batch(10, 0)), answer(batch(14, 3, false, true))}, {10, 10, 14}, true, 3},
    {"an error pauses then asks again", 3, {answer(SyncError::signed_out()), answer(SyncError::server(500, "boom"))}, {3, 3, 3}, false, 0},
    {"an exception is a failed request and the watcher goes on", 3, {kThrows, answer(batch(4, 1))}, {3, 3, 4}, true, 1},
};
// clang-format on

class ChangeWatcherTable : public ::testing::TestWithParam<FeedRow> {};

// Trace of the first row: the quiet batch at cursor 10 sends nothing and is asked again from 10.
// The batch at 14 with three events and more sends one ServiceChanged, and the watcher then waits
// in a request from 14.
TEST_P(ChangeWatcherTable, PlaysTheScript) {
    const FeedRow& row = GetParam();
    WatcherRig rig;
    rig.shared->cursor = row.cursor;
    for (const Answer& a : row.script) rig.feed->push_answer(a);
    rig.start();
    // A waking row must see its ServiceChanged first. The 50 ms check further down shows that no
    // second one followed.
    if (row.wakes) {
        EXPECT_EQ(rig.channel.receiver.receive_for(5s), RunnerCommand::ServiceChanged);
    }
    // The expected list includes the request left waiting on the empty script, so the count proves
    // the watcher moved on past the last answer.
    EXPECT_EQ(rig.feed->wait_for_requests(row.asked.size()), row.asked);
    if (row.wakes) {
        EXPECT_FALSE(rig.channel.receiver.receive_for(50ms));
    } else {
        EXPECT_FALSE(rig.channel.receiver.try_receive());
    }
    // take drains the news. unknown stays false because these rows stay far below the bound.
    const FeedNews::Taken news = rig.shared->news.take();
    EXPECT_EQ(news.events.size(), row.events);
    EXPECT_FALSE(news.unknown);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChangeWatcherTable, ::testing::ValuesIn(kFeedRows));

TEST(ChangeWatcher, AsksNothingUntilTheRunnerHasACursor) {
    WatcherRig rig;
    rig.start();
    std::this_thread::sleep_for(100ms);
    // After 100 ms with no cursor set, the 0ms snapshot must still be empty.
    EXPECT_TRUE(rig.feed->wait_for_requests(1, 0ms).empty());
    // Setting the cursor later starts requests without restarting the thread, so the watcher picks
    // up the shared value while it runs.
    rig.shared->cursor = 7;
    EXPECT_EQ(rig.feed->wait_for_requests(1), (std::vector<std::int64_t>{7}));
    // The wait sent is the pause set's 50.
    EXPECT_EQ(rig.feed->waits(), (std::vector<std::uint32_t>{50}));
}

TEST(ChangeWatcher, NeverAsksFromBehindTheRunner) {
    WatcherRig rig;
    rig.shared->cursor = 10;
    rig.feed->push(batch(12, 1));
    rig.feed->push(fail(SyncError::network("down")));
    // The longer second pause gives the test time to raise the shared cursor before the request
    // that follows the failure.
    rig.start(ChangeWatcherPauses{20ms, 500ms, 20ms, 50});
    ASSERT_EQ(rig.channel.receiver.receive_for(5s), RunnerCommand::ServiceChanged);
    rig.shared->cursor = 20;  // the runner's pass got further meanwhile
    auto asked = rig.feed->wait_for_requests(3);
    ASSERT_EQ(asked.size(), 3u);
    // The second request races with the cursor change, so 12 or 20 is allowed. The third must use
    // the runner's 20 rather than the watcher's own 12.
    EXPECT_TRUE(asked[1] == 12 || asked[1] == 20) << asked[1];
    EXPECT_EQ(asked[2], 20);
}

TEST(ChangeWatcher, AResetWakesTheRunnerAndForgetsItsCursor) {
    WatcherRig rig;
    rig.shared->cursor = 10;
    rig.feed->push(batch(99, 0, true));
    rig.start(ChangeWatcherPauses{20ms, 20ms, 300ms, 50});
    EXPECT_EQ(rig.channel.receiver.receive_for(5s), RunnerCommand::ServiceChanged);
    // A reset clears the shared cursor to -1 and marks the news unknown, so the runner cannot
    // trust its old position.
    EXPECT_EQ(rig.shared->cursor.load(), -1);
    EXPECT_TRUE(rig.shared->news.take().unknown);
    const auto woke = std::chrono::steady_clock::now();
    auto asked = rig.feed->wait_for_requests(2);
    EXPECT_GE(std::chrono::steady_clock::now() - woke, 250ms);  // paused after the reset
    // The request after the pause asks from the reset batch's 99 even though the shared cursor now
    // reads -1.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{10, 99}));
}

TEST(FeedNews, KeepsEventsInOrderUpToABoundThenCountsAsUnknown) {
    FeedNews news;
    ChangeEvent first;
    first.path = "a.txt";
    ChangeEvent second;
    second.path = "b.txt";
    news.add({first});
    news.add({second});
    auto taken = news.take();
    ASSERT_EQ(taken.events.size(), 2u);
    EXPECT_EQ(taken.events[0].path, "a.txt");
    EXPECT_EQ(taken.events[1].path, "b.txt");
    EXPECT_FALSE(taken.unknown);
    EXPECT_TRUE(news.take().events.empty());

    // Filling exactly kMostEvents and then adding one more crosses the bound. The held events are
    // dropped and only the unknown mark is kept.
    news.add(std::vector<ChangeEvent>(FeedNews::kMostEvents, first));
    news.add({second});
    taken = news.take();
    EXPECT_TRUE(taken.unknown);
    EXPECT_TRUE(taken.events.empty());

    news.add({first});
    // clear drops both the events and the unknown mark.
    news.clear();
    taken = news.take();
    EXPECT_FALSE(taken.unknown);
    EXPECT_TRUE(taken.events.empty());
}

TEST(ChangeWatcher, EndsWhenTheRunnerIsGone) {
    auto channel = make_runner_channel();
    ChangeWatcherShared shared;
    shared.cursor = 1;
    ScriptedFeed feed;
    feed.push(batch(2, 1));
    feed.push(batch(3, 1));
    { RunnerReceiver gone = std::move(channel.receiver); }
    // Runs the watcher on this thread. The first batch's send fails because the receiver is gone,
    // so the call returns, and the second scripted batch is never asked for.
    change_watcher(feed, channel.sender, shared, kShortPauses);  // returns after the first failed send
    EXPECT_EQ(feed.wait_for_requests(1, 0ms).size(), 1u);
}

TEST(ChangeWatcher, StopsPromptlyEvenDuringALongWaitOrPause) {
    // Two setups: with default pauses the thread sits in the feed's hour-long sleep, and with
    // hour-long pauses and no cursor it sits in the wait for a cursor.
    for (auto pauses : {ChangeWatcherPauses{}, ChangeWatcherPauses{1h, 1h, 1h, 50}}) {
        WatcherRig rig;
        rig.shared->cursor = pauses.no_cursor == 1h ? -1 : 5;
        rig.start(pauses);
        std::this_thread::sleep_for(100ms);
        const auto started = std::chrono::steady_clock::now();
        // Destroying the thread must interrupt either wait and return within a second.
        rig.thread.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
}

// ---- the service's feed, against the stand-in --------------------------------------

struct FeedRig {
    test::StandIn service;
    test::ScratchFolder state;
    std::optional<ApiClient> client;

    FeedRig() {
        service.start();
        auto issued = service.issue_tokens();
        EXPECT_TRUE(save_tokens(Tokens{issued.client_id, issued.access, issued.refresh}, state.path()));
        Config config;
        config.server = service.service_url();
        config.account = service.account_url();
        config.state_dir = state.path();
        auto made = make_api_client(config);
        EXPECT_TRUE(made);
        if (made) client = std::move(*made);
    }
};

TEST(ServiceChangeFeed, ALongWaitEndsWithTheChangeThatArrives) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    rig.service.put_file("first.txt", "1");
    const std::int64_t cursor = rig.service.cursor();
    ServiceChangeFeed feed(*rig.client);
    StopFlag stop;
    // The second file lands 300 ms into a 20-second wait, so the answer must arrive because of the
    // change, not the timeout.
    std::thread other([&] {
        std::this_thread::sleep_for(300ms);
        rig.service.put_file("second.txt", "2");
    });
    auto answer = feed.changes(cursor, 20, stop);
    other.join();
    ASSERT_TRUE(answer) << error_text(answer.error());
    ASSERT_EQ(answer->events.size(), 1u);
    EXPECT_EQ(answer->events[0].path, "second.txt");
    // The new cursor is the service's current one, just past second.txt.
    EXPECT_EQ(answer->cursor, rig.service.cursor());
    // One request for one answer.
    const auto requests = rig.service.recorded(test::Endpoint::Changes);
    ASSERT_EQ(requests.size(), 1u);
    // The cursor and wait travel as query parameters, and a single request covers the whole wait.
    EXPECT_EQ(requests[0].target, "/sync/changes?cursor=" + std::to_string(cursor) + "&wait=20");
    EXPECT_EQ(requests[0].authorization.rfind("Bearer ", 0), 0u);
    EXPECT_EQ(requests[0].user_agent, "dravik-sync/0.2.0");
}

TEST(ServiceChangeFeed, AQuietWaitKeepsTheCursor) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    rig.service.put_file("first.txt", "1");
    ServiceChangeFeed feed(*rig.client);
    StopFlag stop;
    // A one-second wait with nothing new returns empty, without a reset, and keeps the cursor
    // where it was.
    auto answer = feed.changes(rig.service.cursor(), 1, stop);
    ASSERT_TRUE(answer) << error_text(answer.error());
    EXPECT_TRUE(answer->events.empty());
    EXPECT_FALSE(answer->reset);
    EXPECT_EQ(answer->cursor, rig.service.cursor());
}

TEST(ServiceChangeFeed, ARefusedTokenIsRecoveredThroughTheClient) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    rig.service.put_file("first.txt", "1");
    const std::int64_t before = rig.service.cursor();
    rig.service.put_file("second.txt", "2");
    // Every access token is refused, so the first request fails and the client must refresh.
    rig.service.expire_all_access();
    ServiceChangeFeed feed(*rig.client);
    StopFlag stop;
    auto answer = feed.changes(before, 20, stop);
    ASSERT_TRUE(answer) << error_text(answer.error());
    ASSERT_EQ(answer->events.size(), 1u);
    EXPECT_EQ(answer->events[0].path, "second.txt");
    // The refused request and the one sent again after the refresh; both may wait.
    const auto requests = rig.service.recorded(test::Endpoint::Changes);
    // Exactly two requests, both with the original cursor and wait, because a refused request is
    // retried unchanged.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/sync/changes?cursor=" + std::to_string(before) + "&wait=20");
    }
    // One refresh is enough.
    EXPECT_EQ(rig.service.requests(test::Endpoint::Token), 1u);
}

TEST(ServiceChangeFeed, AResetComesThrough) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    rig.service.put_file("first.txt", "1");
    const std::int64_t old = rig.service.cursor();
    rig.service.put_file("second.txt", "2");
    // Dropping the service's change history makes the old cursor unknown there, which must come
    // back as a reset rather than an error.
    rig.service.forget_changes();
    ServiceChangeFeed feed(*rig.client);
    StopFlag stop;
    auto answer = feed.changes(old, 20, stop);
    ASSERT_TRUE(answer) << error_text(answer.error());
    EXPECT_TRUE(answer->reset);
}

TEST(ServiceChangeFeed, AnUnreachableServiceIsANetworkError) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    const std::int64_t cursor = rig.service.cursor();
    rig.service.stop();
    ServiceChangeFeed feed(*rig.client);
    StopFlag stop;
    auto answer = feed.changes(cursor, 20, stop);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is(ErrorKind::Network));
}

TEST(ServiceChangeFeed, StopEndsALongWaitPromptly) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    const std::int64_t cursor = rig.service.cursor();
    auto shared = std::make_shared<ChangeWatcherShared>();
    shared->cursor = cursor;
    auto channel = make_runner_channel();
    auto thread =
        std::make_unique<ChangeWatcherThread>(std::make_unique<ServiceChangeFeed>(*rig.client), channel.sender, shared);
    // Wait until the long request is open at the service.
    for (int i = 0; i < 250 && rig.service.requests(test::Endpoint::Changes) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(rig.service.requests(test::Endpoint::Changes), 1u);
    // A further 200 ms makes sure the request is parked inside its wait before the stop.
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    // Destroying the thread must cut the open request short rather than wait out its 20 seconds.
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ServiceChangeFeed, StopEndsARequestTheServiceHoldsAndEveryLaterOne) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    const std::int64_t cursor = rig.service.cursor();
    // The service holds the next changes request for 120 s. This StopFlag is never raised, so only
    // feed.stop() can end the call.
    rig.service.hang_next(test::Endpoint::Changes, 120s);
    ServiceChangeFeed feed(*rig.client);
    StopFlag unused;
    auto asked = std::async(std::launch::async, [&] { return feed.changes(cursor, 20, unused); });
    for (int i = 0; i < 250 && rig.service.requests(test::Endpoint::Changes) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(rig.service.requests(test::Endpoint::Changes), 1u);
    // Called from this thread while the request runs on another.
    feed.stop();
    // The held request must end within 10 s and fail as a network error.
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    const auto answer = asked.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is(ErrorKind::Network));
    // A stopped feed asks nothing more.
    EXPECT_FALSE(feed.changes(cursor, 20, unused));
    EXPECT_EQ(rig.service.requests(test::Endpoint::Changes), 1u);
    // The client it was copied from is not stopped.
    EXPECT_TRUE(get_changes(*rig.client, cursor, 1));
}

TEST(ServiceChangeFeed, TheWatcherWakesTheRunnerForAChangeInTheService) {
    FeedRig rig;
    ASSERT_TRUE(rig.client);
    rig.service.put_file("first.txt", "1");
    auto shared = std::make_shared<ChangeWatcherShared>();
    shared->cursor = rig.service.cursor();
    auto channel = make_runner_channel();
    ChangeWatcherThread thread(std::make_unique<ServiceChangeFeed>(*rig.client), channel.sender, shared);
    // The 200 ms lets the first long poll open before the change is made, so the wake comes from
    // that poll's answer.
    std::this_thread::sleep_for(200ms);
    rig.service.put_file("folder/new.txt", "n");
    EXPECT_EQ(channel.receiver.receive_for(10s), RunnerCommand::ServiceChanged);
}

}  // namespace
}  // namespace dravik
