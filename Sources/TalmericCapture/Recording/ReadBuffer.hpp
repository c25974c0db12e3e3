#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "TalmericCapture/Writing/WriterError.hpp"
#include "TalmericPlatform/Assert.hpp"
#include "TalmericPlatform/AudioFormat.hpp"
#include "TalmericPlatform/PCMBuffer.hpp"

namespace talmeric {

// Where the recording controller reads one source's chunks to, and what it hands the writer:
// a mono float PCM buffer of `capacity` frames, allocated when the source is installed (at the
// writer's 48 kHz) and made again only when a chunk comes at another rate, so that the drain
// allocates nothing per chunk while a source keeps its rate.
class ReadBuffer {
  public:
    static constexpr double initialSampleRate = 48'000;

    // A capacity below 1 is a programming error (sources report at least 1 once started).
    explicit ReadBuffer(std::int64_t capacity)
        : capacity_(capacity), buffer_(make(initialSampleRate, checked(capacity))) {}
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    std::int64_t capacity() const noexcept { return capacity_; }
    // Room for `capacity` samples; a source reads its chunk here.
    std::span<float> samples() noexcept {
        return {buffer_->floatChannelData()[0], static_cast<std::size_t>(capacity_)};
    }

    // The first `frameCount` samples read, as a buffer of `sampleRate`. A rate that makes no
    // format throws WriterError::invalidFormat, as a writer would.
    const PCMBuffer& chunk(double sampleRate, std::int64_t frameCount) {
        TALMERIC_ASSERT(frameCount >= 0 && frameCount <= capacity_,
                        "a chunk above the read buffer's capacity");
        if (buffer_->format().sampleRate() != sampleRate) {
            auto replacement = make(sampleRate, static_cast<std::uint32_t>(capacity_));
            std::copy_n(buffer_->floatChannelData()[0], frameCount,
                        replacement->floatChannelData()[0]);
            buffer_ = std::move(replacement);
        }
        buffer_->setFrameLength(static_cast<std::uint32_t>(frameCount));
        return *buffer_;
    }

  private:
    static std::uint32_t checked(std::int64_t capacity) {
        TALMERIC_ASSERT(
            capacity >= 1 && static_cast<std::uint64_t>(capacity) <= PCMBuffer::maximumSampleCount,
            "a read buffer needs room for at least one frame");
        return static_cast<std::uint32_t>(capacity);
    }

    static std::unique_ptr<PCMBuffer> make(double sampleRate, std::uint32_t capacity) {
        const auto format = AudioFormat::makeFloat(sampleRate, 1, false);
        if (!format) throw WriterError::invalidFormat();
        auto buffer = PCMBuffer::make(*format, capacity);
        if (!buffer) throw WriterError::invalidFormat();
        return buffer;
    }

    const std::int64_t capacity_;
    std::unique_ptr<PCMBuffer> buffer_;
};

}  // namespace talmeric
