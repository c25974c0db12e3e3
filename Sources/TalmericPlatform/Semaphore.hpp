#pragma once

#include <chrono>
#include <semaphore>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// A counting semaphore: `signal` adds one, `wait` takes one, blocking while there is none.
class Semaphore {
  public:
    explicit Semaphore(std::ptrdiff_t initialValue = 0) : semaphore_(initialValue) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal() noexcept { semaphore_.release(); }
    void wait() noexcept { semaphore_.acquire(); }
    // Takes one without blocking; false when there is none.
    bool tryWait() noexcept { return semaphore_.try_acquire(); }
    // Waits at most until `deadline`; false when it passed without a signal.
    bool wait(HostTime deadline) noexcept {
        return semaphore_.try_acquire_until(HostClock::toSteadyClock(deadline));
    }
    bool waitFor(std::chrono::nanoseconds timeout) noexcept {
        return semaphore_.try_acquire_for(timeout);
    }

  private:
    std::counting_semaphore<> semaphore_;
};

}  // namespace talmeric
