#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// The level and measured frame rate of one capture source over one window: the observe
// session records every chunk with at least one frame and takes a window once a second. A
// plain value, confined to the session's queue; recording allocates nothing.
struct DeviceWatchSignalMeter {
    std::int64_t frameCount = 0;
    std::int64_t chunkCount = 0;
    double peak = 0;        // largest |sample|
    double sumSquares = 0;  // of every sample, in double
    std::optional<HostTime> firstChunkHostTime;
    std::optional<HostTime> lastChunkHostTime;
    std::optional<std::int64_t> previousChunkFrameCount;
    // The frames delivered between the first chunk's start and the latest chunk's start: every
    // chunk's frames but the latest one's.
    std::int64_t timedFrameCount = 0;

    // Counts one chunk whose first sample was captured at `hostTime`. `samples` is not empty.
    void record(std::span<const float> samples, HostTime hostTime) noexcept;

    // The window since the previous one, with `source`, `composition` and `systemFrequency`
    // left for the caller; resets the meter. `secondsBetween` is called with later > earlier.
    DeviceWatchSignalWindow takeWindow(
        const std::function<double(HostTime earlier, HostTime later)>& secondsBetween);

    bool operator==(const DeviceWatchSignalMeter&) const = default;
};

}  // namespace talmeric
