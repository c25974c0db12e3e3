#pragma once

#include <cstdint>
#include <optional>

namespace talmeric {

// Sample encodings a PCM buffer can hold. Capture and writing use 32-bit float throughout;
// 16-bit integer exists so that code receiving foreign buffers can tell them apart.
enum class CommonFormat { float32, int16 };

// The shape of PCM audio: encoding, rate, channel count and layout.
class AudioFormat {
  public:
    // Absent when the rate is not a finite positive number or the channel count is 0 or
    // above `maximumChannelCount`.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate,
                                           std::uint32_t channelCount, bool interleaved);
    static std::optional<AudioFormat> makeFloat(double sampleRate, std::uint32_t channelCount,
                                                bool interleaved) {
        return make(CommonFormat::float32, sampleRate, channelCount, interleaved);
    }

    static constexpr std::uint32_t maximumChannelCount = 64;

    CommonFormat commonFormat() const noexcept { return commonFormat_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channelCount_; }
    bool isInterleaved() const noexcept { return interleaved_; }
    std::uint32_t bytesPerSample() const noexcept;

    bool operator==(const AudioFormat&) const = default;

  private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                bool interleaved)
        : commonFormat_(commonFormat),
          sampleRate_(sampleRate),
          channelCount_(channelCount),
          interleaved_(interleaved) {}

    CommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace talmeric
