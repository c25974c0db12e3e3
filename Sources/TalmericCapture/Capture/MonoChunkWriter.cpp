/*
 * Turns one buffer of float audio into a mono chunk in the ring. Both public writers check the
 * host time, settle the frame count and meet in writeFrames(), which downmixes into scratch_ and
 * passes that to the ring. The caller gets no result: a dropped buffer shows only in the ring's
 * counts. Each chunk reuses scratch_, so calls must not overlap.
 */
#include "TalmericCapture/Capture/MonoChunkWriter.hpp"

#include <utility>

namespace talmeric {

// The scratch size is taken from ring_, not from the moved-from parameter. This relies on ring_
// being declared before scratch_.
MonoChunkWriter::MonoChunkWriter(std::shared_ptr<AudioChunkRing> ring, Layout layout)
    : ring_(std::move(ring)),
      layout_(layout),
      scratch_(std::make_unique<float[]>(static_cast<std::size_t>(ring_->frameCapacity()))) {}

void MonoChunkWriter::write(std::span<const AudioBuffer> buffers, std::uint32_t frameCount,
                            const AudioTimeStamp& time, double sampleRate) noexcept {
    if (!time.hasValidHostTime()) {
        ring_->countDropped(AudioChunkRing::Drop::invalidHostTime);
        return;
    }
    writeFrames(buffers, frameCount, time.hostTime, sampleRate);
}

void MonoChunkWriter::writeWholeFrames(std::span<const AudioBuffer> buffers,
                                       const AudioTimeStamp& time, double sampleRate) noexcept {
    if (!time.hasValidHostTime()) {
        ring_->countDropped(AudioChunkRing::Drop::invalidHostTime);
        return;
    }
    // Bytes per frame in the first buffer: 8 for interleaved stereo, so 4096 bytes are 512 frames;
    // 4 with one buffer per channel, so they are 1024.
    const std::uint32_t frameBytes =
        static_cast<std::uint32_t>(sizeof(float)) * (layout_.interleaved ? layout_.channels : 1);
    const std::uint32_t byteSize = buffers.empty() ? 0 : buffers.front().dataByteSize;
    // An interleaved layout with no channels makes frameBytes zero, so that test must come before
    // the remainder.
    if (frameBytes == 0 || byteSize == 0 || byteSize % frameBytes != 0) {
        ring_->countDropped(AudioChunkRing::Drop::unreadableBuffer);
        return;
    }
    writeFrames(buffers, byteSize / frameBytes, time.hostTime, sampleRate);
}

void MonoChunkWriter::writeFrames(std::span<const AudioBuffer> buffers, std::uint32_t frameCount,
                                  HostTime hostTime, double sampleRate) noexcept {
    if (!downmix(buffers, frameCount)) {
        ring_->countDropped(AudioChunkRing::Drop::unreadableBuffer);
        return;
    }
    // The ring counts its own refusals.
    ring_->write(std::span<const float>(scratch_.get(), frameCount), hostTime, sampleRate);
}

bool MonoChunkWriter::downmix(std::span<const AudioBuffer> buffers,
                              std::uint32_t frameCount) noexcept {
    const std::uint32_t channels = layout_.channels;
    // The capacity is also the length of scratch_, so this bounds the writes below.
    if (channels == 0 || frameCount > static_cast<std::uint64_t>(ring_->frameCapacity())) {
        return false;
    }
    if (frameCount == 0) return true;
    if (buffers.size() < bufferCount()) return false;
    // Widened to 64 bits before multiplying, so the size does not wrap at 32. For 1024 stereo
    // frames it is 8192 bytes interleaved, or 4096 in each separate buffer.
    const std::uint64_t bytesPerBuffer =
        std::uint64_t{frameCount} * sizeof(float) * (layout_.interleaved ? channels : 1);
    for (const AudioBuffer& buffer : buffers.first(bufferCount())) {
        // A longer buffer is accepted and its extra bytes are ignored.
        if (buffer.data == nullptr || buffer.dataByteSize < bytesPerBuffer) return false;
    }
    // Averages the channels: stereo samples 0.8 and 0.4 become 0.6, so the mix is no louder than
    // its loudest channel.
    const float scale = 1.0f / static_cast<float>(channels);
    float* const destination = scratch_.get();
    if (layout_.interleaved) {
        const auto* samples = static_cast<const float*>(buffers.front().data);
        for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
            float sum = 0;
            // Frames lie one after another: in stereo, channel 1 of frame 3 is sample 7.
            for (std::uint32_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
            destination[frame] = sum * scale;
        }
        return true;
    }
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            // With separate buffers the frame number alone is the index.
            sum += static_cast<const float*>(buffers[c].data)[frame];
        }
        destination[frame] = sum * scale;
    }
    return true;
}

}  // namespace talmeric
