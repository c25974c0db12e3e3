#pragma once

#include <atomic>
#include <cstdint>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// The rate of the system tap's selected input stream, shared by the tap, its listeners and
// its real-time IO callback, which stamps every chunk with `sampleRate()`.
//
// `value` is always stored before `stream`, both with release ordering, and read with
// acquire ordering: whoever sees a stream also sees a rate at least as new as that stream's.
class SystemTapSampleRate {
  public:
    SystemTapSampleRate() = default;
    SystemTapSampleRate(const SystemTapSampleRate&) = delete;
    SystemTapSampleRate& operator=(const SystemTapSampleRate&) = delete;

    // Hz; 0 when not known. Real-time safe.
    double sampleRate() const noexcept { return value_.load(std::memory_order_acquire); }
    // The selected input stream; 0 when none.
    AudioObjectID stream() const noexcept { return stream_.load(std::memory_order_acquire); }

    void storeSampleRate(double sampleRate) noexcept {
        value_.store(sampleRate, std::memory_order_release);
    }
    void storeStream(AudioObjectID stream) noexcept {
        stream_.store(stream, std::memory_order_release);
    }
    void reset() noexcept {
        storeSampleRate(0);
        storeStream(kAudioObjectUnknown);
    }

  private:
    std::atomic<double> value_{0};
    std::atomic<AudioObjectID> stream_{kAudioObjectUnknown};
};

}  // namespace talmeric
