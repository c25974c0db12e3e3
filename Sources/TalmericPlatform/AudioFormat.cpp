/*
 * Lets a format exist only after its rate and channel count pass, and derives sample width from
 * the encoding.
 */
#include "TalmericPlatform/AudioFormat.hpp"

#include <cmath>

namespace talmeric {

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
    // NaN compares false with `<= 0`, so only the isfinite test stops it.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channelCount == 0 || channelCount > maximumChannelCount) return std::nullopt;
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::uint32_t AudioFormat::bytesPerSample() const noexcept {
    return commonFormat_ == CommonFormat::float32 ? 4 : 2;
}

}  // namespace talmeric
