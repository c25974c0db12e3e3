#include "TalmericPlatform/SampleBuffer.hpp"

#include <cstring>

namespace talmeric {

std::int32_t SampleBuffer::create(const AudioFormat& format, std::int64_t sampleCount,
                                  MediaTime presentationTime, MediaTime duration,
                                  std::unique_ptr<SampleBuffer>& result) {
    // Emptied first, so a refused call leaves the caller with null rather than an earlier buffer.
    result.reset();
    if (format.commonFormat() != CommonFormat::float32 || !format.isInterleaved()) {
        return invalidParameter;
    }
    if (sampleCount <= 0 || static_cast<std::uint64_t>(sampleCount) * format.channelCount() >
                                PCMBuffer::maximumSampleCount) {
        return invalidParameter;
    }
    if (!presentationTime.isValid() || !duration.isValid() || duration.value <= 0) {
        return invalidParameter;
    }
    result.reset(new SampleBuffer(format, sampleCount, presentationTime, duration));
    return success;
}

std::string SampleBuffer::describe(std::int32_t status) {
    switch (status) {
        case success:
            return "success";
        case invalidParameter:
            return "invalid parameter";
        case dataSizeMismatch:
            return "data size mismatch";
        case dataAlreadySet:
            return "data already set";
    }
    return "status " + std::to_string(status);
}

std::int32_t SampleBuffer::setData(std::span<const AudioBuffer> bufferList) {
    if (hasData()) return dataAlreadySet;
    const std::size_t sampleTotal = static_cast<std::size_t>(sampleCount_) * format_.channelCount();
    // The byte size must match exactly: 480 stereo frames need 960 floats, or 3840 bytes. A
    // mismatch leaves samples_ empty, so setData can be called again.
    if (bufferList.size() != 1 || bufferList[0].data == nullptr ||
        bufferList[0].numberChannels != format_.channelCount() ||
        bufferList[0].dataByteSize != sampleTotal * sizeof(float)) {
        return dataSizeMismatch;
    }
    samples_.resize(sampleTotal);
    std::memcpy(samples_.data(), bufferList[0].data, sampleTotal * sizeof(float));
    return success;
}

}  // namespace talmeric
