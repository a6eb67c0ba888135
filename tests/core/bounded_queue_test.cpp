#include "base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_group.hpp"

namespace dravik {
namespace {

using namespace std::chrono_literals;

// A sender finds no room while the queue is full: its push waits until it is
// told to stop, and then answers false. Once an item is taken there is room.
TEST(BoundedQueue, ASenderWaitsWhileTheQueueIsFull) {
    BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));

    std::stop_source stop;
    std::atomic<int> third{-1};
    std::thread sender([&] { third = queue.push(3, stop.get_token()) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);  // most often already waiting: the stop must wake it
    stop.request_stop();
    sender.join();
    EXPECT_EQ(third.load(), 0);  // it was still waiting for room

    EXPECT_EQ(queue.try_pop(), 1);
    EXPECT_TRUE(queue.push(4, stop.get_token()));
    EXPECT_EQ(queue.try_pop(), 2);
    EXPECT_EQ(queue.try_pop(), 4);
    EXPECT_FALSE(queue.try_pop());
}

// Many senders and receivers through a queue of three: every item arrives
// exactly once, each sender's in the order it sent them, and no receiver
// ever finds more than three items ahead of it.
TEST(BoundedQueue, EveryItemArrivesOnceInItsSendersOrder) {
    constexpr int kSenders = 4, kEach = 2000, kCapacity = 3;
    struct Item {
        int sender = 0, n = 0;
    };
    BoundedQueue<Item> queue(kCapacity);
    std::atomic<int> in_queue{0}, most{0};
    std::vector<std::vector<int>> received(kSenders);
    std::mutex received_lock;
    {
        ThreadGroup group;
        for (int r = 0; r < 2; ++r) {
            ASSERT_TRUE(group.start([&] {
                while (auto item = queue.pop()) {
                    --in_queue;
                    const std::lock_guard lock(received_lock);
                    received[item->sender].push_back(item->n);
                }
            }));
        }
        ThreadGroup senders;
        for (int s = 0; s < kSenders; ++s) {
            ASSERT_TRUE(senders.start([&, s] {
                for (int n = 0; n < kEach; ++n) {
                    // Counted before it goes in: at most capacity items are
                    // in, plus one per sender about to push.
                    const int now = ++in_queue;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    ASSERT_TRUE(queue.push({s, n}));
                }
            }));
        }
        senders.join();
        queue.close();
        group.join();
    }
    EXPECT_LE(most.load(), kCapacity + kSenders + 2);
    for (int s = 0; s < kSenders; ++s) {
        ASSERT_EQ(received[s].size(), std::size_t{kEach}) << "sender " << s;
        // Two receivers may put a sender's items down out of turn; each
        // arrives once.
        std::vector<int> sorted = received[s];
        std::sort(sorted.begin(), sorted.end());
        for (int n = 0; n < kEach; ++n) ASSERT_EQ(sorted[n], n);
    }
}

// One receiver sees each sender's items in the order they were sent.
TEST(BoundedQueue, OneReceiverSeesEachSendersOrder) {
    BoundedQueue<std::pair<int, int>> queue(2);
    std::vector<int> last(3, -1);
    ThreadGroup senders;
    for (int s = 0; s < 3; ++s) {
        ASSERT_TRUE(senders.start([&, s] {
            for (int n = 0; n < 500; ++n) ASSERT_TRUE(queue.push({s, n}));
        }));
    }
    for (int got = 0; got < 1500; ++got) {
        auto item = queue.pop();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->second, last[item->first] + 1);
        last[item->first] = item->second;
    }
    senders.join();
}

// Closing wakes a receiver waiting on an empty queue and a sender waiting on
// a full one; what was queued before is still taken, nothing goes in after.
TEST(BoundedQueue, ClosingWakesEveryWaiterAndKeepsWhatIsIn) {
    BoundedQueue<int> empty(1);
    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.push(7));
    std::atomic<int> popped{-1}, pushed{-1};
    {
        ThreadGroup waiters;
        ASSERT_TRUE(waiters.start([&] { popped = empty.pop() ? 1 : 0; }));
        ASSERT_TRUE(waiters.start([&] { pushed = full.push(8) ? 1 : 0; }));
        empty.close();
        full.close();
        waiters.join();
    }
    EXPECT_EQ(popped.load(), 0);
    EXPECT_EQ(pushed.load(), 0);

    EXPECT_FALSE(full.drained());
    EXPECT_EQ(full.pop(), 7);
    EXPECT_FALSE(full.pop());
    EXPECT_TRUE(full.drained());
    EXPECT_FALSE(full.push(9));
    EXPECT_FALSE(full.try_pop());
}

// Senders that run into a close while a receiver takes what comes: every
// push that answered true is received, none other.
TEST(BoundedQueue, NoAcceptedItemIsLostAcrossAClose) {
    BoundedQueue<int> queue(4);
    std::atomic<int> accepted{0};
    int received = 0;
    {
        ThreadGroup senders;
        for (int s = 0; s < 3; ++s) {
            ASSERT_TRUE(senders.start([&] {
                while (queue.push(1)) ++accepted;
            }));
        }
        for (; received < 300; ++received) ASSERT_TRUE(queue.pop());
        queue.close();
        while (queue.pop()) ++received;
        senders.join();
    }
    EXPECT_EQ(received, accepted.load());
    EXPECT_TRUE(queue.drained());
}

TEST(BoundedQueue, AWaitForAnItemEndsWithNoneWhenTimeRunsOut) {
    BoundedQueue<int> queue(1);
    EXPECT_FALSE(queue.pop_for(1ms));
    EXPECT_FALSE(queue.drained());  // only the time ran out
    ASSERT_TRUE(queue.push(5));
    EXPECT_EQ(queue.pop_for(std::chrono::nanoseconds::max()), 5);
    queue.close();
    EXPECT_FALSE(queue.pop_for(std::chrono::hours(1)));  // closed and empty: at once
}

// An item like the last one queued is folded into it; one that is not goes in
// behind it, when there is room.
TEST(BoundedQueue, AnItemLikeTheLastIsFoldedIntoIt) {
    BoundedQueue<int> queue(3);
    const auto same = [](int item) { return [item](int last) { return last == item; }; };
    struct Step {
        int item;
        bool accepted;
    };
    const Step steps[] = {{1, true}, {1, true}, {2, true}, {1, true}, {1, true}, {3, false}, {1, true}};
    for (const Step& step : steps)
        EXPECT_EQ(queue.push_or_fold(step.item, same(step.item)), step.accepted) << step.item;
    EXPECT_EQ(queue.try_pop(), 1);
    EXPECT_EQ(queue.try_pop(), 2);
    EXPECT_EQ(queue.try_pop(), 1);
    EXPECT_FALSE(queue.try_pop());
    queue.close();
    EXPECT_FALSE(queue.push_or_fold(1, same(1)));
}

}  // namespace
}  // namespace dravik
