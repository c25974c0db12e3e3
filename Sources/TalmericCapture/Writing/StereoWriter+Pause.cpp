// StereoWriter's pause and resume: the paused interval takes no room in the file.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {

double StereoWriter::pause(HostTime hostTime) {
    return queue_->sync([this, hostTime] {
        commonGuard();
        if (pausedFrame_) return static_cast<double>(*pausedFrame_) / sampleRate;
        checkBackendStatus();

        // Everything up to the pause point is written, without holdback.
        const std::int64_t frame = std::max(nextOutputFrame_, frameIndex(hostTime));
        renderLive(frame);
        if (echoStage_) {
            // A pause leaves the echo path as it was: the processor keeps what it learnt of
            // it (a new one would start over, taking the user for echo while it learns),
            // unless a source was replaced and the new one's audio has yet to come.
            const auto emit = [this](AlignedBlock block) { enqueueLive(std::move(block)); };
            if (echoResetFrames_.empty()) {
                echoStage_->flush(emit);
            } else {
                echoStage_->reset(emit);
            }
        }
        echoResetFrames_.clear();
        left_.clearBufferedFrames();
        right_.clearBufferedFrames();
        pausedFrame_ = frame;
        return static_cast<double>(frame) / sampleRate;
    });
}

double StereoWriter::resume(HostTime hostTime) {
    return queue_->sync([this, hostTime] {
        commonGuard();
        if (!pausedFrame_) return static_cast<double>(frameIndex(hostTime)) / sampleRate;
        // Audio captured at the resume host time lands right after the audio captured at the
        // pause.
        timelineAnchorHostTime_ = hostTime;
        timelineAnchorFrame_ = *pausedFrame_;
        pausedFrame_.reset();
        return static_cast<double>(timelineAnchorFrame_) / sampleRate;
    });
}

const PCMBuffer* StereoWriter::inputFromTimelineAnchor(const PCMBuffer& buffer, HostTime hostTime,
                                                       std::unique_ptr<PCMBuffer>& trimmed) const {
    // Audio from before the start (or before a resume) is no part of the recording. Placed
    // whole at the first frame, a buffer that straddles the start would push its later audio
    // that far past where it was captured, over the stream's next buffer, which is then lost.
    if (hostTime >= timelineAnchorHostTime_) return &buffer;
    const AudioFormat& format = buffer.format();
    const std::uint32_t frameLength = buffer.frameLength();
    // Nanoseconds times rate first, so that whole frames come out exact.
    const double skip =
        static_cast<double>(HostClock::toNanos(timelineAnchorHostTime_ - hostTime)) *
        format.sampleRate() / 1e9;
    if (skip >= static_cast<double>(frameLength)) return nullptr;
    const auto skipFrames = static_cast<std::uint32_t>(std::ceil(skip));
    const std::uint32_t remaining = frameLength - std::min(skipFrames, frameLength);
    if (remaining == 0) return nullptr;

    trimmed = PCMBuffer::make(format, remaining);
    const float* const* source = buffer.floatChannelData();
    if (!trimmed || source == nullptr) throw WriterError::invalidFormat();
    float* const* destination = trimmed->floatChannelData();
    if (format.isInterleaved()) {
        const std::uint32_t channels = format.channelCount();
        std::memcpy(destination[0], source[0] + static_cast<std::size_t>(skipFrames) * channels,
                    static_cast<std::size_t>(remaining) * channels * sizeof(float));
    } else {
        for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
            std::memcpy(destination[channel], source[channel] + skipFrames,
                        static_cast<std::size_t>(remaining) * sizeof(float));
        }
    }
    trimmed->setFrameLength(remaining);
    return trimmed.get();
}

}  // namespace talmeric
