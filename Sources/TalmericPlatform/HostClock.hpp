#pragma once

#include <chrono>
#include <cstdint>

namespace talmeric {

// A host time is a tick count of the monotonic clock (CLOCK_MONOTONIC). On Linux one
// tick is one nanosecond, so the conversions are the identity; code still converts
// explicitly wherever it means nanoseconds, so that the unit is visible at each use.
using HostTime = std::uint64_t;

namespace HostClock {

// The current host time. Never fails; callable from any thread, real-time ones included
// (clock_gettime on CLOCK_MONOTONIC is served by the vDSO, without a system call).
HostTime now() noexcept;

constexpr std::uint64_t toNanos(HostTime hostTime) noexcept {
    return hostTime;
}
constexpr HostTime fromNanos(std::uint64_t nanos) noexcept {
    return nanos;
}

// Seconds as host ticks, rounded to the nearest tick; negative or NaN input gives 0.
HostTime fromSeconds(double seconds) noexcept;
double toSeconds(HostTime hostTime) noexcept;
// The seconds from `earlier` to `later`, which must not precede it.
inline double secondsBetween(HostTime earlier, HostTime later) noexcept {
    return toSeconds(later - earlier);
}

// std::chrono::steady_clock reads the same clock, so deadlines can cross between the two.
inline std::chrono::steady_clock::time_point toSteadyClock(HostTime hostTime) noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(toNanos(hostTime)));
}

}  // namespace HostClock
}  // namespace talmeric
