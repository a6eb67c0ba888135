#include "platform/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace dravik::platform {

// Shared with the detached workers, so it outlives the pool while a job runs.
struct WorkerPool::State {
    std::mutex mutex;  // guards every member below
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    std::size_t max_workers = 1;
    bool stopping = false;
};

namespace {

void work(std::shared_ptr<WorkerPool::State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        --state->idle;
        if (state->stopping) break;
        std::function<void()> job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a job reports its own outcome
                         // A job reports its own outcome; an escaped exception must not end the process.
        }
        job = nullptr;  // release what the job holds before waiting again
        lock.lock();
    }
    --state->workers;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_workers) : state_(std::make_shared<State>()) {
    state_->max_workers = max_workers == 0 ? 1 : max_workers;
}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    // `dropped` dies here, outside the lock.
}

void WorkerPool::submit(std::function<void()> job) {
    bool start_worker = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->queue.push_back(std::move(job));
        // Jobs already queued will take the idle workers first.
        if (state_->idle < state_->queue.size() && state_->workers < state_->max_workers) {
            ++state_->workers;
            start_worker = true;
        }
    }
    if (start_worker) {
        try {
            std::thread(work, state_).detach();
        } catch (...) {
            std::lock_guard lock(state_->mutex);
            --state_->workers;  // the job stays queued for a running worker
        }
    }
    state_->wake.notify_one();
}

}  // namespace dravik::platform
