/*
 * Supplies one process-wide clock whose readings come from the standard monotonic and wall clocks
 * and whose sleeps block the calling thread.
 */
#include "dravik/base/clock.hpp"

#include <thread>

namespace dravik {
namespace {

class RealClock final : public Clock {
public:
    Monotonic::time_point now() override { return Monotonic::now(); }
    Wall::time_point wall_now() override { return Wall::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

}  // namespace dravik
