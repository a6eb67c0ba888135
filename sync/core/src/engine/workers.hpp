// The worker pool of a transfer phase: jobs run on up to four workers, and
// everything they finish is handed back through a queue to the one thread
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
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bounded_queue.hpp"
#include "base/thread_group.hpp"
#include "dravik/base/error.hpp"

namespace dravik {

constexpr std::size_t kMaxWorkers = 4;

// What a worker hands back: that it took job `index`, or the job's result.
template <class Value>
struct WorkerMessage {
    std::size_t index = 0;
    std::optional<Result<Value>> result;  // none: a start notice
};

// Errors after which no worker takes another job: the pass ends with them.
bool stops_workers(const SyncError& error);

// How long finished files may wait for their group to be made lasting.
constexpr auto kGroupWait = std::chrono::milliseconds(500);
// How many groups one worker let go of may be completing at a time.
constexpr std::size_t kGroupsCompleting = 4;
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

// The finished results one worker holds back to complete them together, as
// its `Hold` says: a job `hold.may_hold(i)` whose result `hold.holds(i,
// result)` is held, and results held are completed by `hold.release(i,
// result)`, in the order they finished, then reported.
//
// Hold, let go, serve: the worker holds results until it holds
// `Hold::kAtMost`, until it takes a job that may not be held, or until the
// first has waited a group's time; then it lets go of them as one group.
// Threads of their own (a few, started as they are needed) complete the
// groups let go while the worker takes the next job, and let go of what the
// worker holds once the first has waited, so that nothing finished waits on a
// job that takes long. Where no thread can be had, the worker completes a
// group itself. `finish` returns once everything held or let go is completed.
template <class Value, class Hold, class Report>
class HeldResults {
public:
    HeldResults(const Hold& hold, const Report& report) : hold_(hold), report_(report) {}
    ~HeldResults() { finish(); }
    HeldResults(const HeldResults&) = delete;
    HeldResults& operator=(const HeldResults&) = delete;

    // Before the worker takes job `i`: what it holds goes when `i` may not be
    // held, or when the first held has waited a group's time.
    void before_job(std::size_t i) {
        bool go = false;
        {
            const std::lock_guard lock(lock_);
            go = !held_.empty() && (!hold_.may_hold(i) || first_has_waited());
        }
        if (go) let_go();
    }

    // Whether job `i`'s result is held rather than reported at once.
    bool holds(std::size_t i, const Result<Value>& result) const { return hold_.may_hold(i) && hold_.holds(i, result); }

    // Holds a finished result; a full group is let go at once.
    void hold(std::size_t i, Result<Value> result) {
        bool full = false;
        {
            const std::lock_guard lock(lock_);
            if (held_.empty()) held_since_ = std::chrono::steady_clock::now();
            held_.emplace_back(i, std::move(result));
            full = held_.size() >= Hold::kAtMost;
            // A thread to let it go in time while the next job runs.
            if (!full) enough_completers();
        }
        changed_.notify_all();
        if (full) let_go();
    }

    // The worker takes no more jobs: everything held or let go is completed.
    void finish() {
        {
            const std::lock_guard lock(lock_);
            worker_done_ = true;
        }
        changed_.notify_all();
        completers_.join();
        // No thread could be started: the worker completes the rest.
        for (auto& group : let_go_) complete(group);
        let_go_.clear();
        complete(held_);
    }

private:
    using Group = std::vector<std::pair<std::size_t, Result<Value>>>;

    void complete(Group& group) {
        for (auto& [i, result] : group) {
            try {
                hold_.release(i, result);
            } catch (...) {
                result = fail(error_from_exception(std::current_exception()));
            }
            report_(i, std::move(result));
        }
        group.clear();
    }

    // Under `lock_`.
    bool first_has_waited() const {
        return !held_.empty() && std::chrono::steady_clock::now() - held_since_ >= kGroupWait;
    }

    // Under `lock_`: what the worker holds becomes a group let go.
    void let_go_of_held() {
        let_go_.push_back(std::move(held_));
        held_.clear();
    }

    // A completing thread: completes the groups let go, and lets go of what
    // the worker holds once the first has waited a group's time.
    void serve() {
        std::unique_lock lock(lock_);
        for (;;) {
            if (let_go_.empty() && first_has_waited()) let_go_of_held();
            if (!let_go_.empty()) {
                Group group = std::move(let_go_.front());
                let_go_.pop_front();
                ++completing_;
                lock.unlock();
                complete(group);
                lock.lock();
                --completing_;
                changed_.notify_all();
            } else if (worker_done_) {
                if (held_.empty()) return;
                let_go_of_held();
            } else if (!held_.empty()) {
                changed_.wait_until(lock, held_since_ + kGroupWait);
            } else {
                changed_.wait(lock);
            }
        }
    }

    // Under `lock_`, on the worker's thread: one more completing thread when
    // none is idle, up to a few; false when there is none at all.
    bool enough_completers() {
        if (completers_.size() < kGroupsCompleting && let_go_.size() + completing_ >= completers_.size())
            (void)completers_.start([this] { serve(); });  // if none starts, those there are do the work
        return !completers_.empty();
    }

    // Lets go of what the worker holds, waiting while a few groups are
    // already being completed; the worker completes it itself when no thread
    // is there.
    void let_go() {
        std::unique_lock lock(lock_);
        if (held_.empty()) return;
        if (!enough_completers()) {
            Group group = std::move(held_);
            held_.clear();
            lock.unlock();
            complete(group);
            return;
        }
        changed_.wait(lock, [&] { return let_go_.size() + completing_ < kGroupsCompleting; });
        if (held_.empty()) return;  // let go by a completing thread meanwhile
        let_go_of_held();
        lock.unlock();
        changed_.notify_all();
    }

    const Hold& hold_;
    const Report& report_;
    std::mutex lock_;
    std::condition_variable changed_;
    Group held_;                                        // guarded by lock_
    std::chrono::steady_clock::time_point held_since_;  // when the first held finished; guarded by lock_
    std::deque<Group> let_go_;                          // not yet taken by a completing thread; guarded by lock_
    std::size_t completing_ = 0;                        // groups being completed; guarded by lock_
    bool worker_done_ = false;                          // guarded by lock_
    ThreadGroup completers_;                            // started and joined by the worker alone
};

// Runs `body` for each job on up to four workers. On the pass's thread, as
// the workers report: `announce(i)` when a worker takes job i, `finish(i,
// result)` when it is done (false stops the workers taking more jobs), and
// `tick()` after each of these and whenever nothing came for a while, so the
// caller can make what it finished lasting without waiting for the next result.
// A worker may hold finished results back to complete them together (`hold`,
// see `HeldResults`).
template <class Value, class Body, class Announce, class Finish, class Tick, class Hold = ReportAtOnce>
void run_workers(std::size_t jobs, const Body& body, const Announce& announce, const Finish& finish, const Tick& tick,
                 const Hold& hold = {}) {
    const std::size_t count = std::min(jobs, kMaxWorkers);
    if (count == 0) return;

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{count};
    // Room for every message of the phase (a start and a result per job): a
    // worker never waits for the pass's thread. Closed by the last worker.
    BoundedQueue<WorkerMessage<Value>> messages(2 * jobs);
    // However this thread leaves, the workers are told to stop taking jobs
    // and are joined before what they share goes away.
    ThreadGroup workers;

    const auto report = [&](std::size_t i, Result<Value> result) {
        if (!result && stops_workers(result.error())) workers.request_stop();
        try {
            (void)messages.push({i, std::move(result)});
        } catch (...) {
            workers.request_stop();  // the result is lost; the pass ends without it
        }
    };
    // Each worker has its own copy of `report`, which its held results use.
    const auto work = [&, report](const std::stop_token& stop) {
        HeldResults<Value, Hold, decltype(report)> held(hold, report);
        while (!stop.stop_requested()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs) break;
            held.before_job(i);
            // Nothing a job throws may leave the thread: it becomes the job's
            // error (a Message, which stops the other workers and ends the pass).
            std::optional<Result<Value>> result;
            try {
                (void)messages.push({i, std::nullopt});
                result.emplace(body(i));
            } catch (...) {
                result.emplace(fail(error_from_exception(std::current_exception())));
            }
            if (held.holds(i, *result)) {
                held.hold(i, std::move(*result));
            } else {
                report(i, std::move(*result));
            }
        }
        held.finish();
        if (running.fetch_sub(1) == 1) messages.close();
    };
    for (std::size_t w = 0; w < count; ++w) {
        if (!workers.start(work))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }

    for (;;) {
        auto message = messages.pop_for(kGroupWait);
        if (!message && messages.drained()) break;
        if (message) {
            if (!message->result) {
                announce(message->index);
            } else if (!finish(message->index, *message->result)) {
                workers.request_stop();
            }
        }
        tick();
    }
}

// Finished work waiting to be made lasting together: due once it holds a
// group's worth of files or its first has waited a group's time.
struct PendingGroup {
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
