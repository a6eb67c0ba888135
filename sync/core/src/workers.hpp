// The worker pool of a transfer phase: jobs run on up to four workers, and
// everything they finish is handed back over a channel to the one thread
// that started them (the pass's thread), which alone touches what is shared.
#pragma once

#include <algorithm>
#include <array>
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

#include "dravik/error.hpp"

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
// that many, before it takes a job that may not be held or when the first it
// holds has waited a group's time: it is then completed on a thread beside the
// worker while the worker takes the next job (one such group per worker at a
// time). When the worker stops or no job is left, it completes what it still
// holds itself before it ends.
template <class Value, class Body, class Announce, class Finish, class Tick, class Hold = ReportAtOnce>
void run_workers(std::size_t jobs, const Body& body, const Announce& announce, const Finish& finish,
                 const Tick& tick, const Hold& hold = {}) {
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
            Held held;
            std::chrono::steady_clock::time_point held_since;
            // A full group is completed beside the worker, which goes on with
            // the next job meanwhile; a few groups at a time per worker.
            struct Beside {
                Held group;
                std::thread thread;
            };
            std::array<Beside, kGroupsBeside> beside;
            std::size_t groups = 0;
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
            // At the end: the groups beside are done, and the rest is completed here.
            const auto complete_all = [&] {
                for (auto& slot : beside)
                    if (slot.thread.joinable()) slot.thread.join();
                complete(held);
            };
            const auto let_go = [&] {
                if (held.empty()) return;
                Beside& slot = beside[groups++ % beside.size()];
                if (slot.thread.joinable()) slot.thread.join();
                slot.group = std::move(held);
                held.clear();
                try {
                    slot.thread = std::thread([&] { complete(slot.group); });
                } catch (const std::system_error&) {
                    complete(slot.group);  // no thread to spare: the worker completes it itself
                }
            };
            while (!stop.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= jobs) break;
                if (!held.empty() && (!hold.may_hold(i) || std::chrono::steady_clock::now() - held_since >= kGroupWait))
                    let_go();
                std::optional<Result<Value>> result;
                try {
                    channel.send({i, std::nullopt});
                    result.emplace(body(i));
                } catch (...) {
                    result.emplace(fail(error_from_exception(std::current_exception())));
                }
                if (hold.may_hold(i) && hold.holds(i, *result)) {
                    if (held.empty()) held_since = std::chrono::steady_clock::now();
                    held.emplace_back(i, std::move(*result));
                    if (held.size() >= Hold::kAtMost) let_go();
                } else {
                    report(i, std::move(*result));
                }
            }
            complete_all();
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
