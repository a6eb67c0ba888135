#include "base/thread_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "base/bounded_queue.hpp"

namespace dravik {
namespace {

using namespace std::chrono_literals;

// What a group's threads share, made before the group and gone after it.
struct Shared {
    BoundedQueue<int> work{8};
    std::atomic<int> ended{0};
};

// Threads that wait for work until they are told to stop.
void start_waiters(ThreadGroup& group, Shared& shared, int count) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(group.start([&shared](const std::stop_token& stop) {
            while (shared.work.pop(stop)) {}
            // Still using what is shared after the wait: the owner must
            // not have let it go yet.
            std::this_thread::sleep_for(5ms);
            ++shared.ended;
        }));
    }
}

TEST(ThreadGroup, TheOwnerGoingStopsAndJoinsEveryThread) {
    auto shared = std::make_unique<Shared>();
    {
        ThreadGroup group;
        start_waiters(group, *shared, 3);
        EXPECT_EQ(group.size(), 3u);
        EXPECT_FALSE(group.stop_requested());
        std::this_thread::sleep_for(20ms);  // most often all waiting: the stop must wake them
    }
    EXPECT_EQ(shared->ended.load(), 3);
}

TEST(ThreadGroup, AnExceptionLeavingTheOwnerStopsAndJoinsEveryThread) {
    auto shared = std::make_unique<Shared>();
    const auto owner = [&] {
        ThreadGroup group;
        start_waiters(group, *shared, 3);
        ASSERT_TRUE(shared->work.push(1));
        std::this_thread::sleep_for(20ms);
        throw std::runtime_error("the owner fails");
    };
    EXPECT_THROW(owner(), std::runtime_error);
    EXPECT_EQ(shared->ended.load(), 3);
    shared.reset();  // under AddressSanitizer a thread still running would be caught using it
}

// `join` waits for the threads to end by themselves: it does not ask them to
// stop, and the group can start more afterwards.
TEST(ThreadGroup, JoinWaitsForTheThreadsToEndByThemselves) {
    Shared shared;
    ThreadGroup group;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(group.start([&shared, i] {
            std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(shared.work.push(i));
        }));
    }
    group.join();
    EXPECT_TRUE(group.empty());
    EXPECT_FALSE(group.stop_requested());
    int sum = 0;
    while (auto n = shared.work.try_pop()) sum += *n;
    EXPECT_EQ(sum, 0 + 1 + 2 + 3);

    ASSERT_TRUE(group.start([&shared] { ASSERT_TRUE(shared.work.push(9)); }));
    group.join();
    EXPECT_EQ(shared.work.try_pop(), 9);
}

}  // namespace
}  // namespace dravik
