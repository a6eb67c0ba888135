// The answer channel of a page call and the worker pool behind the
// asynchronous commands.
#include "platform/bridge.hpp"
#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace dravik::platform {
namespace {

using namespace std::chrono_literals;

// Answers may arrive from several threads, so each one is appended under the mutex.
struct Answers {
    std::mutex mutex;
    std::vector<CommandAnswer> got;
    Reply::Sink sink() {
        // The sink captures this, so the Answers must outlive every Reply that holds the sink.
        return [this](CommandAnswer answer) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(answer));
        };
    }
};

TEST(Reply, OnlyTheFirstAnswerCounts) {
    Answers answers;
    {
        Reply reply(answers.sink());
        // The copy shares the original's answered state: answering through the copy marks the
        // original answered too.
        Reply copy = reply;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is tested
        EXPECT_FALSE(reply.answered());
        copy(nlohmann::json{{"a", 1}});
        // This second answer comes after the first and must be dropped.
        reply(std::unexpected(std::string("late")));
        EXPECT_TRUE(reply.answered());
    }
    // Destroying both copies after an answer adds nothing more, so exactly the first answer
    // remains.
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_TRUE(answers.got[0].has_value());
    EXPECT_EQ(*answers.got[0], (nlohmann::json{{"a", 1}}));
}

TEST(Reply, DroppingTheLastCopyUnansweredRejectsTheCall) {
    Answers answers;
    {
        Reply reply(answers.sink());
        {
            // Dropping one copy while the original lives sends nothing; only the last copy to go
            // sends the rejection.
            Reply copy = reply;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is tested
        }
        EXPECT_TRUE(answers.got.empty()) << "a copy is still alive";
    }
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_FALSE(answers.got[0].has_value());
    EXPECT_EQ(answers.got[0].error(), "the command ended without an answer");
}

TEST(Reply, AnswersFromAnotherThreadOnce) {
    Answers answers;
    {
        Reply reply(answers.sink());
        std::vector<std::thread> threads;
        threads.reserve(8);
        for (int i = 0; i < 8; ++i) {
            // Each thread holds its own copy; eight threads race, and only one answer may reach
            // the sink.
            threads.emplace_back([reply, i] { reply(nlohmann::json(i)); });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(answers.got.size(), 1u);
}

TEST(CommandNotFound, NamesTheCommand) { EXPECT_EQ(command_not_found("Sync_now"), "command Sync_now not found"); }

TEST(WorkerPool, ABlockedJobDoesNotHoldBackTheNext) {
    // With four workers, a job blocked on the future must not keep the second job from running on
    // another worker.
    WorkerPool pool(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> second_ran;
    pool.submit([released] { released.wait(); });
    pool.submit([&second_ran] { second_ran.set_value(); });
    EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
    // Releasing at the end lets the blocked worker finish before the pool is destroyed.
    release.set_value();
}

TEST(WorkerPool, AnEscapedExceptionLeavesThePoolWorking) {
    WorkerPool pool(1);
    // With a single worker, the next job can only run if that worker survived the thrown
    // exception.
    pool.submit([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    pool.submit([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, JobsBeyondTheLimitQueueAndRun) {
    WorkerPool pool(2);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    // Twelve jobs on two workers: the extra ones must wait in the queue, yet all must complete.
    for (int i = 0; i < 12; ++i) {
        pool.submit([&] {
            const int now = ++running;
            int seen = most.load();
            // Raises most to now only when now is larger; on failure compare_exchange_weak reloads
            // seen, and the loop tries again.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(2ms);
            --running;
            ++done;
        });
    }
    // Polls for at most 1000 × 10 ms, that is 10 s, ending early once all 12 jobs are done.
    for (int i = 0; i < 1000 && done.load() < 12; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 12);
    EXPECT_LE(most.load(), 2);
}

TEST(WorkerPool, GoingAwayDoesNotWaitForARunningJob) {
    // The promise sits in a shared_ptr and the job holds its own copy of the shared_future, so the
    // shared state still exists when the job is released after the pool is gone.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::promise<void> started;
    {
        WorkerPool pool(1);
        pool.submit([released, &started] {
            started.set_value();
            released.wait();
        });
        started.get_future().wait();
    }  // returns although the job still waits
    // Lets the job that outlived the pool end.
    release->set_value();
}

}  // namespace
}  // namespace dravik::platform
