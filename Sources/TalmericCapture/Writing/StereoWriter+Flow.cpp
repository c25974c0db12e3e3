// StereoWriter's output: lanes into aligned blocks, echo resets, the pending queue, and blocks
// into sample buffers for the file writer.
#include <algorithm>
#include <cstring>

#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {

void StereoWriter::advanceTimeline(HostTime hostTime) {
    queue_->sync([this, hostTime] {
        commonGuard();
        checkBackendStatus();
        drainPending();
        clockFrame_ = frameIndex(hostTime);
        renderLiveBatch(std::max<std::int64_t>(0, frameIndex(hostTime) - holdbackFrames_));
    });
}

void StereoWriter::renderLiveBatch(std::int64_t targetFrame) {
    // Rendering runs the echo canceller and the encoder over everything due at once: each
    // of them, entered cold after the thread slept, costs up to twice as much per frame as
    // it does a few frames in.
    if (targetFrame - nextOutputFrame_ < renderBatchFrames_) return;
    renderLive(targetFrame);
}

void StereoWriter::renderLive(std::int64_t targetFrame) {
    assertOnQueue();
    applyEchoResets();
    while (nextOutputFrame_ < targetFrame) {
        const std::int64_t count = alignedFrameCount(targetFrame);
        if (echoStage_) {
            // Drained before the bound is checked, so that blocks the file writer can take now do
            // not count as backlog.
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
        // The samples must be read before this step, which lets the lanes drop them. An exception
        // above skips it and leaves the position where it was.
        advanceOutput(count);
        // Clears resets the new position has reached. One left at the front would make the next
        // alignedFrameCount come out as zero or less and trip its assertion.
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
    // With the next frame at 1000, a target of 5000, a reset at 1200 and 100 frames pending in the
    // stage, the limit is 380 and the count 200, so the following block starts exactly at the
    // reset.
    const std::int64_t count = std::min(targetFrame - nextOutputFrame_, limit);
    TALMERIC_ASSERT(count > 0, "no frames to render");
    return count;
}

AlignedBlock StereoWriter::makeAlignedBlock(std::int64_t frameCount) const {
    AlignedBlock block;
    block.firstFrame = nextOutputFrame_;
    // Two floats per frame, left at even and right at odd indices: the frame at i = 3 fills
    // samples 6 and 7.
    block.samples.resize(static_cast<std::size_t>(2 * frameCount));
    for (std::int64_t i = 0; i < frameCount; ++i) {
        const std::int64_t frame = nextOutputFrame_ + i;
        block.samples[static_cast<std::size_t>(2 * i)] = left_.value(frame);
        block.samples[static_cast<std::size_t>(2 * i + 1)] = right_.value(frame);
    }
    return block;
}

void StereoWriter::advanceOutput(std::int64_t frameCount) {
    nextOutputFrame_ += frameCount;
    left_.discard(nextOutputFrame_);
    right_.discard(nextOutputFrame_);
}

void StereoWriter::applyEchoResets() {
    while (!echoResetFrames_.empty() && echoResetFrames_.front() <= nextOutputFrame_) {
        // Entries exist only when resetStream found an echo stage, so the pointer is set here. The
        // entry is erased after the reset returns; if the reset throws, it stays at the front.
        echoStage_->reset([this](AlignedBlock block) { enqueueLive(std::move(block)); });
        echoResetFrames_.erase(echoResetFrames_.begin());
        drainPending();
    }
}

void StereoWriter::enqueueLive(AlignedBlock block) {
    drainPending();
    // The file writer may become ready just after the drain stopped, so the queue must also be
    // empty, or this block would overtake older ones.
    if (pending_.empty() && backend_->isReadyForMoreMediaData()) {
        appendToBackend(block);
        return;
    }
    // With a bound of 96000 and 95000 frames queued, a block of 1000 still fits; one of 1001 ends
    // the writer.
    if (pendingFrames_ + block.frameCount() > maximumPendingFrames_) {
        throw fail(WriterError::backpressureExceeded(maximumPendingFrames_));
    }
    pendingFrames_ += block.frameCount();
    pending_.push_back(std::move(block));
}

void StereoWriter::drainPending() {
    // Comes before the loop so that queued blocks get their unprocessed left channel back before
    // they are written.
    restoreUnprocessedMicrophoneOnce();
    while (!pending_.empty() && backend_->isReadyForMoreMediaData()) {
        appendToBackend(pending_.front());
        // pendingFrames_ is the sum of the frame counts in pending_. Both change only after the
        // append succeeded, so a block whose append threw stays at the front.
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
        // Only the even indices are overwritten; the right channel stays as it is.
        for (std::size_t j = 0; j < original.size(); ++j) block.samples[2 * j] = original[j];
        block.originalLeft.reset();
    }
    logger_.error(LogMessage("AEC3 disabled for remainder of recording reason=", pub(*failure)));
}

void StereoWriter::appendToBackend(AlignedBlock& block) {
    // Muting at the last moment also covers blocks that waited in the queue when the mute was set.
    // It drops ranges that end within the block, so blocks must come here in frame order.
    applyingLeftMute(block);
    const std::unique_ptr<SampleBuffer> sampleBuffer = makeSampleBuffer(block);
    if (!backend_->append(*sampleBuffer)) {
        // Asked first because the file writer may know the real cause; the general error below is
        // used only when it reports none.
        checkBackendStatus();
        throw fail(WriterError::assetWriterFailed("append returned false"));
    }
    if (alignedBlockHandler_) alignedBlockHandler_(block.firstFrame, block.samples);
}

std::unique_ptr<SampleBuffer> StereoWriter::makeSampleBuffer(const AlignedBlock& block) {
    const std::int64_t frameCount = block.frameCount();
    TALMERIC_ASSERT(frameCount <= maximumBlockFrames, "block larger than the output buffer");
    outputBuffer_->setFrameLength(static_cast<std::uint32_t>(frameCount));
    const auto bufferList = outputBuffer_->audioBufferList();
    if (bufferList.empty() || bufferList[0].data == nullptr) throw WriterError::invalidFormat();
    // Both channels lie interleaved in the first buffer: 480 frames are 960 floats, or 3840 bytes.
    std::memcpy(bufferList[0].data, block.samples.data(), block.samples.size() * sizeof(float));

    std::unique_ptr<SampleBuffer> sampleBuffer;
    // Time is counted in whole frames at the sample rate, so no rounding builds up: frame 24000 is
    // exactly 0.5 s.
    const MediaTime presentationTime{block.firstFrame, static_cast<std::int32_t>(sampleRate)};
    const MediaTime frameDuration{1, static_cast<std::int32_t>(sampleRate)};
    std::int32_t status = SampleBuffer::create(outputFormat_, frameCount, presentationTime,
                                               frameDuration, sampleBuffer);
    if (status != SampleBuffer::success || !sampleBuffer) {
        throw WriterError::sampleBufferCreationFailed("create audio sample buffer", status);
    }
    status = sampleBuffer->setData(outputBuffer_->audioBufferList());
    if (status != SampleBuffer::success) {
        throw WriterError::sampleBufferCreationFailed("copy audio sample data", status);
    }
    return sampleBuffer;
}

}  // namespace talmeric
