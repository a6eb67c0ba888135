// A queue between threads that holds at most `capacity` items: a sender
// waits for room, a receiver for an item. Closing it wakes every waiter: no
// item goes in after that, and what is already in is still taken, so an
// item is only ever lost by a push that answered false. Waits may be given a
// stop token (a `ThreadGroup`'s), and end when it is asked to stop; an item
// that is there is still taken then.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace dravik {

template <class T>
class BoundedQueue {
public:
    // For a queue whose senders must never wait (what keeps it short is said
    // where it is made).
    static constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Puts `item` in once there is room. False, and the item is dropped, when
    // the queue is closed or `stop` is asked to stop first.
    bool push(T item, const std::stop_token& stop = {}) {
        const std::stop_callback wake(stop, WakeOnStop{this});
        {
            std::unique_lock lock(mutex_);
            has_room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_ || stop.stop_requested(); });
            if (closed_ || queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(item));
        }
        has_items_.notify_one();
        return true;
    }

    // Puts `item` in unless the last item queued already stands for it
    // (`folds(last)`); never waits: false when the queue is closed or full.
    template <class Folds>
    bool push_or_fold(T item, const Folds& folds) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (!queue_.empty() && folds(queue_.back())) return true;
            if (queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(item));
        }
        has_items_.notify_one();
        return true;
    }

    // The next item once there is one; none when the queue is closed and
    // empty, or `stop` is asked to stop first.
    std::optional<T> pop(const std::stop_token& stop = {}) {
        const std::stop_callback wake(stop, WakeOnStop{this});
        std::unique_lock lock(mutex_);
        has_items_.wait(lock, [&] { return closed_ || !queue_.empty() || stop.stop_requested(); });
        return take(lock);
    }

    // The same, waiting at most `wait`: none as well when it passes first.
    std::optional<T> pop_for(std::chrono::nanoseconds wait) {
        std::unique_lock lock(mutex_);
        // Waiting against a deadline far in the future overflows inside the
        // library; a year is as good as for ever to a caller that loops.
        wait =
            std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds::zero(), std::chrono::hours(24 * 365));
        if (!has_items_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); })) return std::nullopt;
        return take(lock);
    }

    // The next item when one is there, without waiting.
    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    // No item goes in from now on; every waiter wakes.
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        has_room_.notify_all();
        has_items_.notify_all();
    }

    // Closed, and every item taken: no pop will ever give one again.
    bool drained() const {
        const std::lock_guard lock(mutex_);
        return closed_ && queue_.empty();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> item(std::move(queue_.front()));
        queue_.pop_front();
        lock.unlock();
        has_room_.notify_one();
        return item;
    }

    // While a wait with a stop token lasts: a stop wakes every waiter. It
    // takes the lock, so that it cannot fall between a waiter's last look
    // and its wait; and it is made before the waiter takes the lock, as it
    // runs at once when the stop was asked for already.
    struct WakeOnStop {
        BoundedQueue* queue;
        void operator()() const noexcept {
            { const std::lock_guard lock(queue->mutex_); }
            queue->has_room_.notify_all();
            queue->has_items_.notify_all();
        }
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable has_room_;
    std::condition_variable has_items_;
    std::deque<T> queue_;  // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

}  // namespace dravik
