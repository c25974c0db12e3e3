#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "TalmericCapture/Capture/AudioChunkRing.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// The real-time step both capture sources share: one input buffer of 32-bit float audio is
// checked for a host time, downmixed to mono (channels summed in order in 32-bit float, then
// scaled) in space allocated here, and written into the ring with that host time and the
// given rate. A chunk that cannot be written is counted in the ring by its cause: no valid
// host time, buffers that do not hold the frames, or the ring's own refusal.
//
// `write` and `writeWholeFrames` run on the source's real-time thread only; they allocate,
// lock, log and throw nothing. Owned by that thread's callback; the ring may outlive it.
class MonoChunkWriter {
  public:
    // How the channels lie in the buffers: all in one interleaved buffer, or one buffer each.
    struct Layout {
        std::uint32_t channels = 0;
        bool interleaved = true;

        static Layout of(const AudioStreamBasicDescription& format) noexcept {
            return {format.mChannelsPerFrame,
                    (format.mFormatFlags & AudioFormatFlags::isNonInterleaved) == 0};
        }
    };

    // Room for the ring's largest chunk.
    MonoChunkWriter(std::shared_ptr<AudioChunkRing> ring, Layout layout);
    MonoChunkWriter(const MonoChunkWriter&) = delete;
    MonoChunkWriter& operator=(const MonoChunkWriter&) = delete;

    // Writes `frameCount` frames from the first buffers of `buffers` (the first one when
    // interleaved, the first `channels` otherwise); 0 frames write an empty chunk.
    void write(std::span<const AudioBuffer> buffers, std::uint32_t frameCount,
               const AudioTimeStamp& time, double sampleRate) noexcept;
    // The same for as many whole frames as the first buffer holds; a buffer with none, or
    // with part of a frame, is unreadable.
    void writeWholeFrames(std::span<const AudioBuffer> buffers, const AudioTimeStamp& time,
                          double sampleRate) noexcept;

    // How many buffers one chunk takes in this layout.
    std::uint32_t bufferCount() const noexcept {
        return layout_.interleaved ? 1 : layout_.channels;
    }
    const std::shared_ptr<AudioChunkRing>& ring() const noexcept { return ring_; }

  private:
    void writeFrames(std::span<const AudioBuffer> buffers, std::uint32_t frameCount,
                     HostTime hostTime, double sampleRate) noexcept;
    // Downmixes into `scratch_`; false when the buffers cannot give `frameCount` frames.
    bool downmix(std::span<const AudioBuffer> buffers, std::uint32_t frameCount) noexcept;

    // Fixed at construction.
    const std::shared_ptr<AudioChunkRing> ring_;
    const Layout layout_;
    const std::unique_ptr<float[]> scratch_;  // ring_->frameCapacity() samples
};

}  // namespace talmeric
