/*
 * Keeps running totals for one window of audio, so no samples need to be stored. Each record()
 * call adds a chunk, and takeWindow() turns the totals into levels and a measured rate, then
 * starts afresh.
 */
#include "TalmericCapture/DeviceWatch/DeviceWatchSignalMeter.hpp"

#include <cmath>

namespace talmeric {

namespace {

// The level floor of an all-zero window.
constexpr double silenceDBFS = -160;

// Full scale, 1.0, gives 0 and 0.5 gives about -6.02. Zero is handled apart because its logarithm
// is minus infinity.
double dbfs(double level) {
    return level > 0 ? 20 * std::log10(level) : silenceDBFS;
}

}  // namespace

void DeviceWatchSignalMeter::record(std::span<const float> samples, HostTime hostTime) noexcept {
    if (previousChunkFrameCount) timedFrameCount += *previousChunkFrameCount;
    const auto frames = static_cast<std::int64_t>(samples.size());
    previousChunkFrameCount = frames;
    if (!firstChunkHostTime) firstChunkHostTime = hostTime;
    lastChunkHostTime = hostTime;
    chunkCount += 1;
    frameCount += frames;
    for (const float sample : samples) {
        const double value = sample;
        peak = std::fmax(peak, std::fabs(value));
        sumSquares += value * value;
    }
}

DeviceWatchSignalWindow DeviceWatchSignalMeter::takeWindow(
    const std::function<double(HostTime earlier, HostTime later)>& secondsBetween) {
    DeviceWatchSignalWindow window;
    window.frameCount = frameCount;
    window.chunkCount = chunkCount;
    window.firstChunkHostTime = firstChunkHostTime;
    window.lastChunkHostTime = lastChunkHostTime;
    // An empty window would otherwise divide zero by zero.
    const double rms = frameCount < 1 ? 0 : std::sqrt(sumSquares / static_cast<double>(frameCount));
    window.peakDBFS = dbfs(peak);
    window.rmsDBFS = dbfs(rms);
    // The peak is also 0 when nothing arrived, so the frame count tells silence from no data.
    window.isDigitalSilence = peak == 0 && frameCount > 0;
    // One chunk times nothing: the rate needs the frames between two chunk starts.
    if (firstChunkHostTime && lastChunkHostTime && *firstChunkHostTime < *lastChunkHostTime &&
        timedFrameCount >= 1) {
        // Three chunks of 480 frames starting at 0, 10 and 20 ms give 960 timed frames over 0.02
        // s, so 48000 per second.
        const double seconds = secondsBetween(*firstChunkHostTime, *lastChunkHostTime);
        if (seconds > 0) window.realSampleRate = static_cast<double>(timedFrameCount) / seconds;
    }
    *this = DeviceWatchSignalMeter();
    return window;
}

}  // namespace talmeric
