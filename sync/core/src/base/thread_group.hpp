// Threads owned by one object: however their owner leaves, they are asked to
// stop and joined before anything they use goes away. Declare the group after
// what its threads share, so that it goes first.
#pragma once

#include <concepts>
#include <cstddef>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace dravik {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() {
        request_stop();
        join();
    }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // One more thread running `body`, which is given the group's stop token
    // when it takes one. False when the system has no thread to spare. A body
    // must not throw: what goes wrong in it is its owner's result to report.
    template <class Body>
    bool start(Body body) {
        try {
            if constexpr (std::invocable<Body&, std::stop_token>) {
                threads_.emplace_back([body = std::move(body), stop = stop_.get_token()]() mutable { body(stop); });
            } else {
                threads_.emplace_back(std::move(body));
            }
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Asks every thread to stop: the waits given the group's stop token end.
    void request_stop() noexcept { stop_.request_stop(); }
    bool stop_requested() const noexcept { return stop_.stop_requested(); }
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }

    // Waits for every thread to end by itself; the group is then empty.
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

    std::size_t size() const noexcept { return threads_.size(); }
    bool empty() const noexcept { return threads_.empty(); }

private:
    std::stop_source stop_;
    std::vector<std::thread> threads_;
};

}  // namespace dravik
