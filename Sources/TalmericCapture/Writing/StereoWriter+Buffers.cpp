// StereoWriter's input: each buffer converted, placed in its lane, and output run as far as
// both lanes allow.
#include <algorithm>
#include <cmath>

#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {

void StereoWriter::appendLeft(const PCMBuffer& buffer, HostTime hostTime) {
    queue_->sync([&] { append(buffer, hostTime, left_, true); });
}

void StereoWriter::appendRight(const PCMBuffer& buffer, HostTime hostTime) {
    queue_->sync([&] { append(buffer, hostTime, right_, false); });
}

void StereoWriter::append(const PCMBuffer& buffer, HostTime hostTime, AudioChannelLane& lane,
                          bool isLeft) {
    assertOnQueue();
    commonGuard();
    checkBackendStatus();
    drainPending();
    if (pausedFrame_) return;

    std::unique_ptr<PCMBuffer> trimmed;
    const PCMBuffer* input = inputFromTimelineAnchor(buffer, hostTime, trimmed);
    if (input == nullptr) return;

    const AudioChannelLane::Conversion conversion = lane.convert(*input);
    float& peak = isLeft ? leftPeak_ : rightPeak_;
    for (const float sample : conversion.samples) peak = std::max(peak, std::abs(sample));

    const std::int64_t frame = lane.place(exactFrame(hostTime) + conversion.outputOffsetFrames);
    const LaneCounters before = countersOf(lane);
    lane.append(conversion.samples, frame, nextOutputFrame_);
    // A buffer that reaches the anchor exactly is no news.
    if (hostTime > timelineAnchorHostTime_)
        logDiscontinuity(before, countersOf(lane), frame, isLeft);

    // Output runs to where both channels have audio, and in any case to no further behind
    // the newest audio of either channel than the holdback. A sink's monitor stamps its audio
    // with the time it will be heard, up to seconds ahead of the clock; the holdback is
    // counted from the clock then, or the other channel's audio would arrive too late.
    const std::int64_t leftEnd = left_.endFrame();
    const std::int64_t rightEnd = right_.endFrame();
    const std::int64_t newest = std::min(std::max(leftEnd, rightEnd), clockFrame_);
    const std::int64_t liveTarget = newest - holdbackFrames_;
    const std::int64_t commonEnd =
        left_.hasUnreadFrames() && right_.hasUnreadFrames() ? std::min(leftEnd, rightEnd) : 0;
    renderLiveBatch(std::max<std::int64_t>({liveTarget, commonEnd, 0}));
}

}  // namespace talmeric
