#include "TalmericPlatform/PCMBuffer.hpp"

#include "TalmericPlatform/Assert.hpp"

namespace talmeric {

std::unique_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (frameCapacity == 0) return nullptr;
    // Widened before multiplying: in 32 bits, 2^31 frames of 2 channels would wrap to 0 and pass
    // the check.
    if (static_cast<std::uint64_t>(frameCapacity) * format.channelCount() > maximumSampleCount) {
        return nullptr;
    }
    return std::unique_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format),
      frameCapacity_(frameCapacity),
      storage_(static_cast<std::size_t>(frameCapacity) * format.channelCount() *
               format.bytesPerSample()) {
    const std::uint32_t channels = format.channelCount();
    const std::size_t channelBytes =
        static_cast<std::size_t>(frameCapacity) * format.bytesPerSample();
    if (format.isInterleaved()) {
        bufferList_.push_back(AudioBuffer{channels, 0, storage_.data()});
    } else {
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            bufferList_.push_back(AudioBuffer{1, 0, storage_.data() + channel * channelBytes});
        }
    }
    if (format.commonFormat() == CommonFormat::float32) {
        for (const auto& buffer : bufferList_) {
            channelPointers_.push_back(static_cast<float*>(buffer.data));
        }
    }
}

void PCMBuffer::setFrameLength(std::uint32_t frameLength) noexcept {
    TALMERIC_ASSERT(frameLength <= frameCapacity_, "frame length beyond the buffer's capacity");
    // Clamped too, so the length stays within the storage if the assertion lets execution
    // continue.
    frameLength_ = frameLength <= frameCapacity_ ? frameLength : frameCapacity_;
}

float* const* PCMBuffer::floatChannelData() noexcept {
    return channelPointers_.empty() ? nullptr : channelPointers_.data();
}

const float* const* PCMBuffer::floatChannelData() const noexcept {
    return channelPointers_.empty() ? nullptr : channelPointers_.data();
}

std::span<const AudioBuffer> PCMBuffer::audioBufferList() noexcept {
    for (auto& buffer : bufferList_) {
        // For example, 100 valid frames of interleaved stereo floats give 800 bytes. Spans
        // returned earlier view this same list and see the new sizes.
        buffer.dataByteSize = frameLength_ * buffer.numberChannels * format_.bytesPerSample();
    }
    return bufferList_;
}

}  // namespace talmeric
