#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// A timer that calls its handler on one serial queue: first at a given host time, then every
// interval, without leeway. Firings are placed on the grid firstFiring + k·interval; a
// firing that comes too late to keep the grid is not made up, the next one goes to the
// following grid point still in the future.
//
// The handler can be replaced at any time from any thread. `cancel()` called on the timer's
// queue guarantees that the handler does not run again once it returns; called elsewhere,
// a firing already under way may still finish. Destroying the timer cancels it. The timer
// keeps its queue's machinery alive, so it may outlive the SerialQueue object.
class RepeatingTimer {
public:
    RepeatingTimer(SerialQueue& queue, std::function<void()> handler);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // Starts the timer; callable once. An interval of zero or less is a programming error.
    void schedule(HostTime firstFiring, std::chrono::nanoseconds interval);
    void setHandler(std::function<void()> handler);
    void cancel();
    bool isCancelled() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace talmeric
