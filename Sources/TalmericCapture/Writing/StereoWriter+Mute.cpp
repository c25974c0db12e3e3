// StereoWriter's microphone mute: frame ranges whose left channel is written as silence.
#include <algorithm>

#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {

void StereoWriter::setLeftMuted(bool muted, HostTime hostTime) {
    queue_->sync([this, muted, hostTime] {
        const std::int64_t frame = frameIndex(hostTime);
        if (muted) {
            // A mute that touches or overlaps the previous range extends it.
            std::int64_t start = frame;
            if (!leftMuteRanges_.empty() && leftMuteRanges_.back().end >= frame) {
                start = std::min(start, leftMuteRanges_.back().start);
                leftMuteRanges_.pop_back();
            }
            leftMuteRanges_.push_back(MuteRange{start, openEnd});
            return;
        }
        // Only an open mute can end; an unmute without one must not stretch a range that
        // already ended over audio that was never muted.
        if (leftMuteRanges_.empty() || leftMuteRanges_.back().end != openEnd) return;
        // The echo canceller's output lags its input; the mute covers that delay too.
        const std::int64_t extra =
            echoStage_ && echoStage_->hasLiveProcessor() ? echoStage_->outputDelayFrames() : 0;
        MuteRange& last = leftMuteRanges_.back();
        // Host times never go backwards between calls; should one, the range ends where it
        // began rather than before.
        last.end = std::max(last.start, frame + extra);
    });
}

void StereoWriter::applyingLeftMute(AlignedBlock& block) {
    const std::int64_t first = block.firstFrame;
    const std::int64_t end = first + block.frameCount();
    if (leftMuteRanges_.empty() || leftMuteRanges_.front().start >= end) return;
    for (const MuteRange& range : leftMuteRanges_) {
        if (range.start >= end) break;
        const std::int64_t from = std::max(first, range.start);
        const std::int64_t to = std::min(end, range.end);
        for (std::int64_t frame = from; frame < to; ++frame) {
            block.samples[static_cast<std::size_t>(2 * (frame - first))] = 0.0f;
        }
    }
    while (!leftMuteRanges_.empty() && leftMuteRanges_.front().end <= end) {
        leftMuteRanges_.pop_front();
    }
}

}  // namespace talmeric
