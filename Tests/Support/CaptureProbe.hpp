#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TalmericPlatform/AudioHardware.hpp"

namespace talmeric::testing {

// Records what a capture IO block receives, without allocating or locking on the capture
// thread: the interleaved samples (up to a capacity), every block's host time, and the
// clicks found in the first channel. Tests and benchmarks read it from other threads.
//
// A click is a sample above `clickThreshold` after at least 50 ms without one; its host time
// is the host time of its block's first frame plus its position in the block at the nominal
// rate, so that two probes on the same samples can be compared click by click.
class CaptureProbe {
  public:
    struct Click {
        std::int64_t frame = 0;  // counted from the first frame the probe received
        double hostTimeNanos = 0;
        float value = 0;
    };

    CaptureProbe(double sampleRate, std::uint32_t channels, double capacitySeconds,
                 float clickThreshold = 0.3f);
    CaptureProbe(const CaptureProbe&) = delete;
    CaptureProbe& operator=(const CaptureProbe&) = delete;

    // The IO block to hand to the capture; the probe must outlive the capture.
    AudioHardware::IOBlock block();

    std::int64_t frames() const noexcept { return frames_.load(std::memory_order_acquire); }
    std::uint64_t blocks() const noexcept { return blocks_.load(std::memory_order_acquire); }
    // Blocks whose buffer did not match the expected layout, or had no valid host time.
    std::uint64_t malformedBlocks() const noexcept {
        return malformed_.load(std::memory_order_acquire);
    }
    std::vector<Click> clicks() const;
    // Host times of the first frame of the blocks received so far (as many as fit).
    std::vector<HostTime> blockHostTimes() const;
    std::vector<std::uint32_t> blockFrameCounts() const;
    // One channel of the samples kept so far.
    std::vector<float> channel(std::uint32_t index) const;

    // Waits (polling) until `condition` holds or `timeout` passes.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout);

  private:
    void receive(const AudioBufferList& input, const AudioTimeStamp& time) noexcept;

    // Fixed at construction.
    const double sampleRate_;
    const std::uint32_t channels_;
    const float clickThreshold_;
    const std::int64_t refractoryFrames_;
    const std::size_t sampleCapacity_;  // frames
    const std::size_t blockCapacity_;
    const std::size_t clickCapacity_;
    const std::unique_ptr<float[]> samples_;
    const std::unique_ptr<HostTime[]> blockTimes_;
    const std::unique_ptr<std::uint32_t[]> blockFrames_;
    const std::unique_ptr<Click[]> clicks_;

    // Written by the capture thread only; the counters publish what they count (release).
    std::int64_t lastClickFrame_ = -1'000'000'000;
    std::atomic<std::int64_t> frames_{0};
    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<std::uint64_t> clickCount_{0};
    std::atomic<std::uint64_t> malformed_{0};
};

// Interleaved float32 audio: silence with a one-sample click of `amplitude` in every channel
// every `intervalSeconds`, the first after `leadSeconds`, `count` clicks, and a quiet tail.
std::vector<float> makeClickTrain(double sampleRate, std::uint32_t channels, int count,
                                  double intervalSeconds, double leadSeconds,
                                  float amplitude = 0.8f);
// Interleaved float32 sine of `frequency` in every channel.
std::vector<float> makeTone(double sampleRate, std::uint32_t channels, double frequency,
                            double seconds, float amplitude = 0.5f);
// The frequency of a tone from its rising zero crossings, at the given sample rate.
double measuredFrequency(const std::vector<float>& samples, double sampleRate);
// Root mean square of the samples.
double rootMeanSquare(const std::vector<float>& samples);

}  // namespace talmeric::testing
