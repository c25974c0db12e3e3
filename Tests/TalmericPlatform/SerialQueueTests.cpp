#include "TalmericPlatform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

TEST(SerialQueueConcurrency, RunsTasksOneAtATimeInSubmissionOrderPerSubmitter) {
    SerialQueue queue("talmeric.test");
    constexpr int threadCount = 4;
    constexpr int tasksPerThread = 2000;
    std::atomic<int> inside{0};
    bool overlapped = false;            // only touched on the queue
    std::vector<int> lastSeen(threadCount, -1);  // only touched on the queue
    bool reordered = false;

    std::vector<std::thread> submitters;
    for (int thread = 0; thread < threadCount; ++thread) {
        submitters.emplace_back([&, thread] {
            for (int task = 0; task < tasksPerThread; ++task) {
                queue.async([&, thread, task] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    if (lastSeen[thread] != task - 1) reordered = true;
                    lastSeen[thread] = task;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    queue.sync([] {});

    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(reordered);
    EXPECT_EQ(lastSeen, std::vector<int>(threadCount, tasksPerThread - 1));
}

TEST(SerialQueue, SyncReturnsTheResultAndRethrowsTheTasksError) {
    SerialQueue queue("talmeric.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue keeps working after a task failed.
    EXPECT_EQ(queue.sync([] { return std::string("still here"); }), "still here");
}

TEST(SerialQueue, KnowsWhetherCodeRunsOnItAndRunsInlineWhereAskedTo) {
    SerialQueue queue("talmeric.test");
    SerialQueue other("talmeric.other");
    EXPECT_FALSE(queue.isCurrent());
    const auto seen = queue.sync([&] {
        const bool onQueue = queue.isCurrent();
        const bool onOther = other.isCurrent();
        // Would deadlock if it did not run inline.
        const int nested = queue.syncOrInline([] { return 7; });
        return std::tuple(onQueue, onOther, nested);
    });
    EXPECT_EQ(seen, std::tuple(true, false, 7));
}

TEST(SerialQueueDeathTest, SyncFromItsOwnQueueIsAProgrammingError) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("talmeric.test");
            queue.sync([&] { queue.sync([] {}); });
        },
        "sync called from its own queue");
#endif
}

TEST(SerialQueue, RunsDelayedWorkNoEarlierThanItsDelay) {
    SerialQueue queue("talmeric.test");
    Semaphore done;
    const HostTime submitted = HostClock::now();
    HostTime ran = 0;
    queue.asyncAfter(std::chrono::milliseconds(20), [&] {
        ran = HostClock::now();
        done.signal();
    });
    done.wait();
    EXPECT_GE(ran - submitted, HostClock::fromNanos(20'000'000));
}

TEST(SerialQueue, DestructionRunsSubmittedWorkAndDropsDelayedWorkNotYetDue) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("talmeric.test");
        queue.async([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ran += 1;
        });
        queue.async([&] { ran += 10; });
        queue.asyncAfter(std::chrono::hours(1), [&] { ran += 100; });
    }
    EXPECT_EQ(ran.load(), 11);
}

TEST(SerialQueue, CanBeReleasedFromOneOfItsOwnTasks) {
    auto queue = std::make_shared<SerialQueue>("talmeric.test");
    Semaphore submitted;
    Semaphore released;
    auto* raw = queue.get();
    raw->async([queue = std::move(queue), &submitted, &released]() mutable {
        // Nobody may still be inside a call on the queue when it goes away.
        submitted.wait();
        queue.reset();  // the last reference: the queue is destroyed on its own thread
        released.signal();
    });
    submitted.signal();
    EXPECT_TRUE(released.waitFor(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace talmeric
