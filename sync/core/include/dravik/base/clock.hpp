// The clock seam: monotonic time, wall time and sleeping. Everything in the
// core that waits or measures time goes through a Clock, so tests can run
// schedules, back-offs and speed limits without waiting for real.
#pragma once

#include <chrono>

namespace dravik {

class Clock {
public:
    using Monotonic = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    virtual ~Clock() = default;
    // Monotonic time; on Linux CLOCK_MONOTONIC, which stands still while the computer sleeps.
    virtual Monotonic::time_point now() = 0;
    virtual Wall::time_point wall_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real clock; one instance for the whole process, safe to share between threads.
Clock& real_clock();

}  // namespace dravik
