// A clock for tests: time moves only when a test advances it or when code
// under test sleeps (a sleep advances the clock at once and is recorded).
#pragma once

#include <mutex>
#include <vector>

#include "dravik/clock.hpp"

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
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        mono_ += duration;
        wall_ += std::chrono::duration_cast<Wall::duration>(duration);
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

private:
    std::mutex mutex_;
    Monotonic::time_point mono_{std::chrono::hours(1)};
    Wall::time_point wall_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace dravik::test
