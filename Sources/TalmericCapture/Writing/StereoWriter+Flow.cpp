// StereoWriter's output flow: rendering, echo resets, the pending queue, the file writer.
#include <algorithm>

#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {

void StereoWriter::advanceTimeline(HostTime hostTime) {
    queue_->sync([this, hostTime] {
        commonGuard();
        checkBackendStatus();
        drainPending();
        clockFrame_ = frameIndex(hostTime);
        renderLive(std::max<std::int64_t>(0, frameIndex(hostTime) - holdbackFrames_));
    });
}

void StereoWriter::renderLive(std::int64_t targetFrame) {
    assertOnQueue();
    applyEchoResets();
    while (nextOutputFrame_ < targetFrame) {
        const std::int64_t count = alignedFrameCount(targetFrame);
        if (echoStage_) {
            drainPending();
            // Frames held in the stage count against the bound: they are on their way to the
            // same queue.
            if (pendingFrames_ + framesInEchoStage() + count > maximumPendingFrames_) {
                throw fail(WriterError::backpressureExceeded(maximumPendingFrames_));
            }
            echoStage_->append(makeAlignedBlock(count),
                               [this](AlignedBlock block) { enqueueLive(std::move(block)); });
        } else {
            enqueueLive(makeAlignedBlock(count));
        }
        advanceOutput(count);
        applyEchoResets();
    }
}

std::int64_t StereoWriter::alignedFrameCount(std::int64_t targetFrame) const {
    // With echo cancellation a block fills the stage's 10 ms frame exactly, and no block
    // crosses a frame where the processor must restart.
    // A stage still holding a whole frame whose delivery failed sends it out before it takes
    // more, so it is given at least one frame to move on.
    const std::int64_t limit =
        echoStage_ ? std::max<std::int64_t>(1, echoFrameLength - echoStage_->pendingFrameCount())
                   : maximumBlockFrames;
    if (!echoResetFrames_.empty()) targetFrame = std::min(targetFrame, echoResetFrames_.front());
    const std::int64_t count = std::min(targetFrame - nextOutputFrame_, limit);
    TALMERIC_ASSERT(count > 0, "no frames to render");
    return count;
}

void StereoWriter::advanceOutput(std::int64_t frameCount) {
    nextOutputFrame_ += frameCount;
    left_.discard(nextOutputFrame_);
    right_.discard(nextOutputFrame_);
}

void StereoWriter::applyEchoResets() {
    while (!echoResetFrames_.empty() && echoResetFrames_.front() <= nextOutputFrame_) {
        echoStage_->reset([this](AlignedBlock block) { enqueueLive(std::move(block)); });
        echoResetFrames_.erase(echoResetFrames_.begin());
        drainPending();
    }
}

void StereoWriter::enqueueLive(AlignedBlock block) {
    drainPending();
    if (pending_.empty() && backend_->isReadyForMoreMediaData()) {
        appendToBackend(block);
        return;
    }
    if (pendingFrames_ + block.frameCount() > maximumPendingFrames_) {
        throw fail(WriterError::backpressureExceeded(maximumPendingFrames_));
    }
    pendingFrames_ += block.frameCount();
    pending_.push_back(std::move(block));
}

void StereoWriter::drainPending() {
    restoreUnprocessedMicrophoneOnce();
    while (!pending_.empty() && backend_->isReadyForMoreMediaData()) {
        appendToBackend(pending_.front());
        pendingFrames_ -= pending_.front().frameCount();
        pending_.pop_front();
    }
}

void StereoWriter::restoreUnprocessedMicrophoneOnce() {
    if (!echoStage_ || echoFailureLogged_) return;
    const auto failure = echoStage_->failureDescription();
    if (!failure) return;
    echoFailureLogged_ = true;
    // From here on the left channel is the unprocessed microphone, including blocks that were
    // processed but not yet written.
    for (AlignedBlock& block : pending_) {
        if (!block.originalLeft) continue;
        const std::vector<float>& original = *block.originalLeft;
        for (std::size_t j = 0; j < original.size(); ++j) block.samples[2 * j] = original[j];
        block.originalLeft.reset();
    }
    logger_.error(LogMessage("AEC3 disabled for remainder of recording reason=", pub(*failure)));
}

void StereoWriter::appendToBackend(AlignedBlock& block) {
    applyingLeftMute(block);
    const std::unique_ptr<SampleBuffer> sampleBuffer = makeSampleBuffer(block);
    if (!backend_->append(*sampleBuffer)) {
        checkBackendStatus();
        throw fail(WriterError::assetWriterFailed("append returned false"));
    }
    if (alignedBlockHandler_) alignedBlockHandler_(block.firstFrame, block.samples);
}

}  // namespace talmeric
