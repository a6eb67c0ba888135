// The worker pool of a transfer phase: jobs run on up to four workers, and
// everything they finish is handed back over a channel to the one thread
// that started them (the pass's thread), which alone touches what is shared.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik {

constexpr std::size_t kMaxWorkers = 4;

// What a worker hands back: that it took job `index`, or the job's result.
template <class Value>
struct WorkerMessage {
    std::size_t index = 0;
    std::optional<Result<Value>> result;  // none: a start notice
};

// An unbounded channel from the workers to the pass's thread. It closes when
// the last sender is gone.
template <class Value>
class Channel {
public:
    explicit Channel(std::size_t senders) : senders_(senders) {}

    void send(WorkerMessage<Value> message) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        ready_.notify_one();
    }
    void sender_done() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        ready_.notify_one();
    }

    enum class Got { Message, Nothing, Closed };

    // The next message into `out`; Nothing when none came within `wait`;
    // Closed once every sender is gone and nothing is left.
    Got receive(WorkerMessage<Value>& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; })) return Got::Nothing;
        if (queue_.empty()) return Got::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        return Got::Message;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WorkerMessage<Value>> queue_;  // guarded by mutex_
    std::size_t senders_;                     // guarded by mutex_
};

// Errors after which no worker takes another job: the pass ends with them.
bool stops_workers(const SyncError& error);

// How long finished files may wait for their group to be made lasting.
constexpr auto kGroupWait = std::chrono::milliseconds(500);
// How many held groups of one worker may be completing beside it at a time.
constexpr std::size_t kGroupsBeside = 4;
// How many finished files a group takes at most.
constexpr std::size_t kGroupFiles = 256;

// Results that a worker reports at once.
struct ReportAtOnce {
    static constexpr std::size_t kAtMost = 0;
    bool may_hold(std::size_t) const { return false; }
    template <class Value>
    bool holds(std::size_t, const Result<Value>&) const {
        return false;
    }
    template <class Value>
    void release(std::size_t, Result<Value>&) const {}
};

// Runs `body` for each job on up to four workers. On the pass's thread, as
// the workers report: `announce(i)` when a worker takes job i, `finish(i,
// result)` when it is done (false stops the workers taking more jobs), and
// `tick()` after each of these and whenever nothing came for a while, so the
// caller can make what it finished lasting without waiting for the next result.
//
// A worker may hold finished results back to complete them together (`hold`):
// a job `hold.may_hold(i)` whose result `hold.holds(i, result)` waits, and up
// to `kAtMost` such results are completed by `hold.release(i, result)`, in the
// order they finished, then reported. A group is let go when the worker holds
// that many, before it takes a job that may not be held, or when the first it
// holds has waited a group's time. Groups let go are completed on threads
// beside the worker (a few per worker) while it takes the next job; and while
// the worker is busy with a job that takes long, a thread beside it lets go of
// what it holds once the first has waited a group's time, so nothing finished
// waits on a slow job. When the worker stops or no job is left, it waits for
// the threads beside it, which complete everything let go or held.
template <class Value, class Body, class Announce, class Finish, class Tick, class Hold = ReportAtOnce>
void run_workers(std::size_t jobs, const Body& body, const Announce& announce, const Finish& finish, const Tick& tick,
                 const Hold& hold = {}) {
    const std::size_t workers = std::min(jobs, kMaxWorkers);
    if (workers == 0) return;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    Channel<Value> channel(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    // However this thread leaves, the workers are told to stop and are joined
    // before what they share goes away.
    struct JoinAll {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            stop.store(true);
            for (auto& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } join_all{stop, threads};
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            // Nothing a job throws may leave the thread: it becomes the job's
            // error (a Message, which stops the other workers and ends the pass).
            const auto report = [&](std::size_t i, Result<Value> result) {
                if (!result && stops_workers(result.error())) stop.store(true);
                try {
                    channel.send({i, std::move(result)});
                } catch (...) {
                    stop.store(true);  // the result is lost; the pass ends without it
                }
            };
            using Held = std::vector<std::pair<std::size_t, Result<Value>>>;
            // What the worker holds and the groups it let go are shared with
            // the threads beside it, under `lock`.
            struct Shared {
                std::mutex lock;
                std::condition_variable changed;
                Held held;
                std::chrono::steady_clock::time_point held_since;
                std::deque<Held> ready;  // let go, not yet taken by a thread beside
                std::size_t busy = 0;    // threads beside completing a group
                bool worker_done = false;
            } shared;
            std::vector<std::thread> beside;
            beside.reserve(kGroupsBeside);
            const auto complete = [&](Held& group) {
                for (auto& [i, result] : group) {
                    try {
                        hold.release(i, result);
                    } catch (...) {
                        result = fail(error_from_exception(std::current_exception()));
                    }
                    report(i, std::move(result));
                }
                group.clear();
            };
            const auto held_waited = [&] {
                return !shared.held.empty() && std::chrono::steady_clock::now() - shared.held_since >= kGroupWait;
            };
            // A thread beside the worker: completes the groups let go, and lets
            // go of what the worker holds once it has waited a group's time.
            const auto serve = [&] {
                std::unique_lock lock(shared.lock);
                for (;;) {
                    if (shared.ready.empty() && held_waited()) {
                        shared.ready.push_back(std::move(shared.held));
                        shared.held.clear();
                    }
                    if (!shared.ready.empty()) {
                        Held group = std::move(shared.ready.front());
                        shared.ready.pop_front();
                        ++shared.busy;
                        lock.unlock();
                        complete(group);
                        lock.lock();
                        --shared.busy;
                        shared.changed.notify_all();
                    } else if (shared.worker_done) {
                        if (shared.held.empty()) return;
                        shared.ready.push_back(std::move(shared.held));
                        shared.held.clear();
                    } else if (!shared.held.empty()) {
                        shared.changed.wait_until(lock, shared.held_since + kGroupWait);
                    } else {
                        shared.changed.wait(lock);
                    }
                }
            };
            // Under `shared.lock`: one more thread beside when none is idle,
            // up to a few; false when there is none at all (no thread to spare).
            const auto enough_beside = [&] {
                if (beside.size() < kGroupsBeside && shared.ready.size() + shared.busy >= beside.size()) {
                    try {
                        beside.emplace_back(serve);
                    } catch (const std::system_error&) {
                        return !beside.empty();  // those there are (if any) do the work
                    }
                }
                return !beside.empty();
            };
            // Lets go of what the worker holds: to the threads beside, waiting
            // while a few groups are already on their way; the worker completes
            // it itself when no thread is there.
            const auto let_go = [&] {
                std::unique_lock lock(shared.lock);
                if (shared.held.empty()) return;
                if (!enough_beside()) {
                    Held group = std::move(shared.held);
                    shared.held.clear();
                    lock.unlock();
                    complete(group);
                    return;
                }
                shared.changed.wait(lock, [&] { return shared.ready.size() + shared.busy < kGroupsBeside; });
                if (shared.held.empty()) return;  // let go by a thread beside meanwhile
                shared.ready.push_back(std::move(shared.held));
                shared.held.clear();
                lock.unlock();
                shared.changed.notify_all();
            };
            const auto held_too_long = [&](std::size_t i) {
                const std::lock_guard lock(shared.lock);
                return !shared.held.empty() && (!hold.may_hold(i) || held_waited());
            };
            while (!stop.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= jobs) break;
                if (held_too_long(i)) let_go();
                std::optional<Result<Value>> result;
                try {
                    channel.send({i, std::nullopt});
                    result.emplace(body(i));
                } catch (...) {
                    result.emplace(fail(error_from_exception(std::current_exception())));
                }
                if (hold.may_hold(i) && hold.holds(i, *result)) {
                    bool full = false;
                    {
                        std::unique_lock lock(shared.lock);
                        if (shared.held.empty()) shared.held_since = std::chrono::steady_clock::now();
                        shared.held.emplace_back(i, std::move(*result));
                        full = shared.held.size() >= Hold::kAtMost;
                        // Someone beside to let it go in time while the next job runs.
                        if (!full) enough_beside();
                    }
                    shared.changed.notify_all();
                    if (full) let_go();
                } else {
                    report(i, std::move(*result));
                }
            }
            {
                const std::lock_guard lock(shared.lock);
                shared.worker_done = true;
            }
            shared.changed.notify_all();
            for (auto& thread : beside) thread.join();
            // Nothing beside could be started: the worker completes the rest.
            for (auto& group : shared.ready) complete(group);
            complete(shared.held);
            channel.sender_done();
        });
    }
    using Got = typename Channel<Value>::Got;
    WorkerMessage<Value> message;
    for (Got got; (got = channel.receive(message, kGroupWait)) != Got::Closed;) {
        if (got == Got::Message) {
            if (!message.result) {
                announce(message.index);
            } else if (!finish(message.index, *message.result)) {
                stop.store(true);
            }
        }
        tick();
    }
}

// A group of finished transfers that is made lasting when it is full or has
// waited long enough, and at the end of the phase.
struct GroupClock {
    std::size_t files = 0;
    std::chrono::steady_clock::time_point opened;

    void add() {
        if (files++ == 0) opened = std::chrono::steady_clock::now();
    }
    bool due() const {
        return files >= kGroupFiles || (files > 0 && std::chrono::steady_clock::now() - opened >= kGroupWait);
    }
};

}  // namespace dravik
