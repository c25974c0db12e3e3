#include "TalmericPlatform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

// Syncs that find the queue idle run on their caller's thread, so tasks run on several
// threads here: posted ones, syncs and a timer's firings must still never overlap.
TEST(SerialQueueConcurrency, RunsTasksOneAtATimeInSubmissionOrderPerSubmitter) {
    SerialQueue queue("talmeric.test");
    constexpr int threadCount = 4;
    constexpr int tasksPerThread = 2000;
    std::atomic<int> inside{0};
    bool overlapped = false;                     // only touched on the queue
    std::vector<int> lastSeen(threadCount, -1);  // only touched on the queue
    bool reordered = false;
    int firings = 0;  // only touched on the queue
    const auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
    };

    RepeatingTimer timer(queue, [&] {
        enter();
        ++firings;
        inside.fetch_sub(1);
    });
    timer.schedule(HostClock::now(), std::chrono::microseconds(200));
    std::vector<std::thread> submitters;
    for (int thread = 0; thread < threadCount; ++thread) {
        submitters.emplace_back([&, thread] {
            for (int task = 0; task < tasksPerThread; ++task) {
                auto work = [&, thread, task] {
                    enter();
                    if (lastSeen[thread] != task - 1) reordered = true;
                    lastSeen[thread] = task;
                    inside.fetch_sub(1);
                };
                if (task % 4 == 3) {
                    queue.sync(work);
                } else {
                    queue.async(work);
                }
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    timer.cancel();
    queue.sync([] {});

    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(reordered);
    EXPECT_EQ(lastSeen, std::vector<int>(threadCount, tasksPerThread - 1));
    EXPECT_GT(queue.sync([&] { return firings; }), 0);
}

TEST(SerialQueue, AnIdleQueueRunsASyncOnTheCallersThreadButNeverBeforeEarlierTasks) {
    SerialQueue queue("talmeric.test");
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), caller);

    // A task submitted earlier and still running holds the sync back.
    Semaphore started, release;
    std::vector<int> order;  // only touched on the queue
    queue.async([&] {
        started.signal();
        release.wait();
        order.push_back(1);
    });
    started.wait();
    std::thread late([&] { queue.sync([&] { order.push_back(2); }); });
    release.signal();
    late.join();
    EXPECT_EQ(queue.sync([&] { return order; }), (std::vector<int>{1, 2}));

    // Run inline inside another queue's task, it is on both queues.
    SerialQueue outer("talmeric.outer");
    const auto nested = outer.sync([&] {
        return queue.sync([&] { return std::pair(queue.isCurrent(), outer.isCurrent()); });
    });
    EXPECT_EQ(nested, std::pair(true, true));
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_FALSE(outer.isCurrent());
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
