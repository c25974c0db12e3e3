#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TalmericPlatform/AudioFormat.hpp"
#include "TalmericPlatform/MediaTime.hpp"
#include "TalmericPlatform/PCMBuffer.hpp"

namespace talmeric {

// Timed PCM audio handed to a file writer: interleaved samples, a sample count, the
// presentation time of the first sample and the duration of one sample. Made in two steps,
// as a container without data and then with a copy of the audio, each reporting a status
// (0 = success) so that callers can name the step that failed.
class SampleBuffer {
  public:
    enum Status : std::int32_t {
        success = 0,
        invalidParameter = -12710,  // a count, time or format the container cannot carry
        dataSizeMismatch = -12711,  // the audio does not fill exactly sampleCount frames
        dataAlreadySet = -12712,
    };

    // What a status means, in words: "invalid parameter", "data size mismatch", …
    static std::string describe(std::int32_t status);

    // Only interleaved float formats can be carried; a sample count of 0 or below, or an
    // invalid presentation time or duration, is refused.
    static std::int32_t create(const AudioFormat& format, std::int64_t sampleCount,
                               MediaTime presentationTime, MediaTime duration,
                               std::unique_ptr<SampleBuffer>& result);

    // Copies the audio of a buffer list holding exactly `sampleCount` interleaved frames.
    std::int32_t setData(std::span<const AudioBuffer> bufferList);

    const AudioFormat& format() const noexcept { return format_; }
    std::int64_t sampleCount() const noexcept { return sampleCount_; }
    MediaTime presentationTime() const noexcept { return presentationTime_; }
    MediaTime duration() const noexcept { return duration_; }
    bool hasData() const noexcept { return !samples_.empty(); }
    // Interleaved samples, channelCount per frame; empty until `setData` succeeded.
    std::span<const float> samples() const noexcept { return samples_; }

  private:
    SampleBuffer(const AudioFormat& format, std::int64_t sampleCount, MediaTime presentationTime,
                 MediaTime duration)
        : format_(format),
          sampleCount_(sampleCount),
          presentationTime_(presentationTime),
          duration_(duration) {}

    const AudioFormat format_;
    const std::int64_t sampleCount_;
    const MediaTime presentationTime_;
    const MediaTime duration_;
    std::vector<float> samples_;
};

}  // namespace talmeric
