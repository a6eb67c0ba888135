// Blocking work of the page's asynchronous commands (a sign-in waiting for the
// browser, the first plan) runs here, so the event loop stays free.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace dravik::platform {

class WorkerPool {
public:
    // A job never waits for a busy worker: when every worker is busy a new one
    // starts, up to `max_workers`; beyond that jobs queue. Idle workers stay.
    explicit WorkerPool(std::size_t max_workers = 16);

    // Jobs already running keep running; queued jobs are dropped. The workers
    // are not joined: a job may wait on the person for minutes, and quitting
    // must not wait for it.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Callable from any thread. An exception escaping `job` is swallowed; jobs
    // report their own outcome.
    void submit(std::function<void()> job);

    struct State;  // shared with the workers; defined with them

private:
    std::shared_ptr<State> state_;
};

}  // namespace dravik::platform
