// The system tap's real-time IO callback: the mono downmix of the aggregate's last input
// stream (the tap) into the ring.
#include <memory>

#include "TalmericCapture/Capture/SystemTap.hpp"

namespace talmeric {

namespace {

// The tap's frames, downmixed to mono into `destination`; 0 when the buffer list does not
// hold a readable tap stream. Sums run in channel order in 32-bit float.
std::size_t downmixLastInputStream(const AudioBufferList& input, std::uint32_t channels,
                                   bool nonInterleaved, std::span<float> destination) noexcept {
    const auto buffers = input.buffers;
    if (channels == 0) return 0;
    const float scale = 1.0f / static_cast<float>(channels);
    if (nonInterleaved) {
        // The tap's channels are the last `channels` buffers.
        if (buffers.size() < channels) return 0;
        const auto tap = buffers.last(channels);
        const std::uint32_t byteSize = tap.front().dataByteSize;
        const std::size_t frames = byteSize / sizeof(float);
        if (byteSize % sizeof(float) != 0 || frames == 0 || frames > destination.size()) return 0;
        for (const AudioBuffer& buffer : tap) {
            if (!buffer.data || buffer.dataByteSize < byteSize) return 0;
        }
        for (std::size_t frame = 0; frame < frames; ++frame) {
            float sum = 0;
            for (const AudioBuffer& buffer : tap)
                sum += static_cast<const float*>(buffer.data)[frame];
            destination[frame] = sum * scale;
        }
        return frames;
    }
    if (buffers.empty()) return 0;
    const AudioBuffer& tap = buffers.back();
    const std::size_t frameBytes = sizeof(float) * channels;
    const std::size_t frames = tap.dataByteSize / frameBytes;
    if (!tap.data || tap.dataByteSize != frames * frameBytes || frames == 0 ||
        frames > destination.size()) {
        return 0;
    }
    const auto* samples = static_cast<const float*>(tap.data);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
        destination[frame] = sum * scale;
    }
    return frames;
}

}  // namespace

struct SystemTap::IOContext {
    std::shared_ptr<AudioChunkRing> ring;
    std::unique_ptr<float[]> scratch;  // ring->frameCapacity() samples
    std::shared_ptr<SystemTapSampleRate> sampleRate;
    std::uint32_t channels = 0;
    bool nonInterleaved = false;

    // Real-time: no allocation, no lock; atomic loads and increments only.
    void handle(const AudioBufferList& input, const AudioTimeStamp& inputTime) noexcept {
        if (!inputTime.hasValidHostTime()) {
            ring->countOverflow();
            return;
        }
        const std::span<float> destination(scratch.get(),
                                           static_cast<std::size_t>(ring->frameCapacity()));
        const std::size_t frames =
            downmixLastInputStream(input, channels, nonInterleaved, destination);
        if (frames == 0) {
            ring->countOverflow();
            return;
        }
        ring->write(destination.first(frames), inputTime.hostTime, sampleRate->sampleRate());
    }
};

void SystemTap::createIOProc(const AudioStreamBasicDescription& format, std::int64_t frames) {
    auto context = std::make_shared<IOContext>();
    context->ring = std::make_shared<AudioChunkRing>(ringCapacity, frames);
    context->scratch = std::make_unique<float[]>(static_cast<std::size_t>(frames));
    context->sampleRate = sampleRateState_;
    context->channels = format.mChannelsPerFrame;
    context->nonInterleaved = (format.mFormatFlags & AudioFormatFlags::isNonInterleaved) != 0;
    ring_ = context->ring;
    ioContext_ = context;

    AudioDeviceIOProcID ioProc = 0;
    const OSStatus status = hardware_.createIOProcID(
        aggregateID_,
        [context](const AudioBufferList& input, const AudioTimeStamp& inputTime) {
            context->handle(input, inputTime);
        },
        ioProc);
    if (status != AudioHardwareStatus::success) {
        throw TapError::osStatus("create aggregate IOProc", status);
    }
    ioProcID_ = ioProc;
}

}  // namespace talmeric
