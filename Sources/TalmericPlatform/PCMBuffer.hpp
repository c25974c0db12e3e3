#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "TalmericPlatform/AudioFormat.hpp"

namespace talmeric {

// One contiguous run of samples inside a PCM buffer: one channel of a non-interleaved
// buffer, or all channels of an interleaved one.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;  // of the valid frames (frameLength), not the capacity
    void* data = nullptr;
};

// PCM audio in memory, allocated once with a fixed frame capacity. `frameLength` says how
// many leading frames are valid. Not thread-safe; one owner at a time.
class PCMBuffer {
  public:
    // Absent when the capacity is 0 or the storage would exceed `maximumSampleCount`.
    static std::unique_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    static constexpr std::uint64_t maximumSampleCount = 1ull << 28;

    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    std::uint32_t frameLength() const noexcept { return frameLength_; }
    // A length above the capacity is a programming error.
    void setFrameLength(std::uint32_t frameLength) noexcept;

    // For float buffers: one pointer per channel when non-interleaved, a single pointer to
    // the interleaved samples otherwise. Null for buffers that do not hold floats.
    float* const* floatChannelData() noexcept;
    const float* const* floatChannelData() const noexcept;

    // The buffer's storage as a list of runs (see AudioBuffer), sized to `frameLength`.
    std::span<const AudioBuffer> audioBufferList() noexcept;

  private:
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat format_;
    const std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::byte> storage_;
    std::vector<float*> channelPointers_;
    std::vector<AudioBuffer> bufferList_;
};

}  // namespace talmeric
