#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// A timer that calls its handler on one serial queue: first at a given host time, then every
// interval, without leeway. Firings are placed on the grid firstFiring + k·interval; grid
// points that pass while the queue is busy are not made up one by one: together they make
// one firing as soon as the queue is free, and the firings after it keep to the grid.
//
// The handler can be replaced at any time from any thread. `cancel()` called on the timer's
// queue guarantees that the handler does not run again once it returns; called elsewhere,
// a firing already under way may still finish. Destroying the timer cancels it. The timer
// keeps its queue's machinery alive, so it may outlive the SerialQueue object.
class RepeatingTimer {
  public:
    // Throws std::system_error when the kernel has no timer left to give.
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
