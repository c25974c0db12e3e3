/*
 * Reads the monotonic clock as a nanosecond count and converts between host times and seconds.
 */
#include "TalmericPlatform/HostClock.hpp"

#include <time.h>

#include <cmath>

namespace talmeric::HostClock {

static_assert(std::chrono::steady_clock::is_steady);

HostTime now() noexcept {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<HostTime>(time.tv_sec) * 1'000'000'000ull +
           static_cast<HostTime>(time.tv_nsec);
}

HostTime fromSeconds(double seconds) noexcept {
    // Negated so that NaN, for which every comparison is false, returns 0 too and never reaches
    // llround.
    if (!(seconds > 0)) return 0;
    return fromNanos(static_cast<std::uint64_t>(std::llround(seconds * 1e9)));
}

double toSeconds(HostTime hostTime) noexcept {
    return static_cast<double>(toNanos(hostTime)) / 1e9;
}

}  // namespace talmeric::HostClock
