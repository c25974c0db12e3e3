#include "TalmericPlatform/RepeatingTimer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

constexpr auto interval = std::chrono::milliseconds(5);
const HostTime intervalTicks = HostClock::fromNanos(5'000'000);

TEST(RepeatingTimer, FiresOnItsQueueOnTheGridFromTheFirstFiring) {
    SerialQueue queue("talmeric.test");
    Semaphore done;
    std::vector<HostTime> firings;  // only touched on the queue
    bool offQueue = false;
    RepeatingTimer timer(queue, [&] {
        if (!queue.isCurrent()) offQueue = true;
        firings.push_back(HostClock::now());
        // Compares for equality, so later firings do not signal again.
        if (firings.size() == 10) done.signal();
    });
    const HostTime first = HostClock::now() + intervalTicks;
    timer.schedule(first, interval);
    done.wait();
    // Running the cancel on the queue means no handler is under way meanwhile, so the firings can
    // then be read from this thread.
    queue.sync([&] { timer.cancel(); });

    EXPECT_FALSE(offQueue);
    ASSERT_GE(firings.size(), 10u);
    // A firing may come late, never early, and never twice for one grid point.
    for (std::size_t index = 0; index < firings.size(); ++index) {
        SCOPED_TRACE(index);
        // Firing 3, for example, may not come before 15 ms after the first grid point.
        EXPECT_GE(firings[index], first + index * intervalTicks);
        if (index > 0) {
            EXPECT_GT(firings[index], firings[index - 1]);
        }
    }
}

// A queue busy for six grid points gets one firing for all of them, not six in a row.
TEST(RepeatingTimer, GridPointsMissedWhileTheQueueIsBusyMakeOneFiring) {
    SerialQueue queue("talmeric.test");
    Semaphore done;
    std::vector<HostTime> firings;  // only touched on the queue
    RepeatingTimer timer(queue, [&] {
        firings.push_back(HostClock::now());
        if (firings.size() == 1) std::this_thread::sleep_for(6 * interval);
        if (firings.size() == 8) done.signal();
    });
    const HostTime first = HostClock::now() + intervalTicks;
    timer.schedule(first, interval);
    done.wait();
    queue.sync([&] { timer.cancel(); });

    ASSERT_GE(firings.size(), 8u);
    const HostTime last = firings[7];
    const auto gridPointsPassed = static_cast<std::size_t>((last - first) / intervalTicks) + 1;
    EXPECT_LE(8u, gridPointsPassed - 4) << "the missed grid points were made up one by one";
}

TEST(RepeatingTimer, CancelOnItsQueueStopsItBeforeTheNextFiring) {
    SerialQueue queue("talmeric.test");
    Semaphore done;
    int count = 0;  // only touched on the queue
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(queue, [&] {
        if (++count == 3) {
            timer->cancel();
            // Queued far behind the next grid point: had the cancel not held, a fourth
            // firing would run before this check.
            queue.asyncAfter(10 * interval, [&] { done.signal(); });
        }
    });
    // Scheduled only after the pointer is assigned, as the handler uses it to cancel.
    timer->schedule(HostClock::now(), interval);
    done.wait();
    EXPECT_EQ(queue.sync([&] { return count; }), 3);
    EXPECT_TRUE(timer->isCancelled());
}

TEST(RepeatingTimer, ReplacedHandlerTakesOverTheFirings) {
    SerialQueue queue("talmeric.test");
    Semaphore switched;
    Semaphore replacementFired;
    RepeatingTimer timer(queue, [&] { switched.signal(); });
    timer.schedule(HostClock::now(), interval);
    switched.wait();
    std::atomic<bool> replaced{false};
    timer.setHandler([&] {
        // The exchange lets only the first firing of the new handler signal.
        if (!replaced.exchange(true)) replacementFired.signal();
    });
    replacementFired.wait();
    queue.sync([&] { timer.cancel(); });
    SUCCEED();
}

TEST(RepeatingTimer, MayOutliveTheQueueObjectItWasMadeOn) {
    std::unique_ptr<RepeatingTimer> timer;
    {
        SerialQueue queue("talmeric.test");
        timer = std::make_unique<RepeatingTimer>(queue, [] {});
        timer->schedule(HostClock::now(), interval);
    }
    // The queue object is already destroyed here, with the timer still scheduled.
    timer->cancel();
    timer.reset();
    SUCCEED();
}

}  // namespace
}  // namespace talmeric
