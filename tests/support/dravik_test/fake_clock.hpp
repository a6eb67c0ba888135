// A clock for tests: time moves only when a test advances it or when code
// under test sleeps. A sleep is recorded and advances the clock at once;
// after `hold_sleeps` a sleep waits until the test lets it go (`allow` lets
// that many sleeps end, `open_gate` lets every sleep through), so a test can
// look at what happens while code sleeps, step by step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "dravik/base/clock.hpp"

namespace dravik::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Wall::time_point wall_start = Wall::time_point{} + std::chrono::hours(24 * 365 * 56))
        : wall_(wall_start) {}

    Monotonic::time_point now() override {
        std::lock_guard lock(mutex_);
        return mono_;
    }
    Wall::time_point wall_now() override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(duration);
        if (held_) {
            ++sleeping_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_ || permits_ > 0; });
            if (!open_) --permits_;
            --sleeping_;
        }
        mono_ += duration;
        wall_ += std::chrono::duration_cast<Wall::duration>(duration);
        changed_.notify_all();
    }
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        mono_ += duration;
        wall_ += std::chrono::duration_cast<Wall::duration>(duration);
    }
    std::vector<std::chrono::nanoseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    // From now on sleeps wait for `allow` or `open_gate`.
    void hold_sleeps() {
        std::lock_guard lock(mutex_);
        held_ = true;
        open_ = false;
    }
    void allow(int sleeps) {
        std::lock_guard lock(mutex_);
        permits_ += sleeps;
        changed_.notify_all();
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` sleeps wait and every permit is used (ten seconds at most).
    bool wait_for_sleepers(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeping_ >= count && permits_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Monotonic::time_point mono_{std::chrono::hours(1)};
    Wall::time_point wall_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    bool held_ = false;
    bool open_ = false;
    int permits_ = 0;
    int sleeping_ = 0;
};

}  // namespace dravik::test
