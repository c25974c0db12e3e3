/*
 * Cuts interleaved stereo into 480-frame pieces, runs them through the echo processor and hands
 * them on as blocks, keeping enough state to repeat a hand-over that threw. Appending fills the
 * two channel buffers; a full frame then goes either into the warm-up, which runs the processor
 * itself, or to publishing. Processing and emitting are tracked separately, so a published frame
 * enters the processor once however often its emit fails. Both paths share one guarded call, where
 * an exception drops the processor and the microphone passes through from then on.
 */
#include "TalmericCapture/Writing/EchoCancellationStage.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "TalmericPlatform/Assert.hpp"

namespace talmeric {
namespace {

// The text a failure disables echo cancellation with; anything thrown counts as a failure.
std::string describeCurrentException() {
    // Rethrows the exception being handled to find its type, so this may only be called inside a
    // catch block; elsewhere the bare throw terminates the program.
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

EchoCancellationStage::EchoCancellationStage(ProcessorFactory makeProcessor,
                                             std::int64_t warmUpFrames)
    : makeProcessor_(std::move(makeProcessor)),
      warmUpFrames_(warmUpFrames),
      heldMicrophone_(static_cast<std::size_t>(warmUpFrames)),
      heldReference_(static_cast<std::size_t>(warmUpFrames)),
      heldOutput_(static_cast<std::size_t>(warmUpFrames)) {
    // Holding adds 480 frames at a time and stops when the count equals the limit exactly. With
    // 1000, the count would step from 960 to 1440 and write past the held buffers.
    TALMERIC_ASSERT(warmUpFrames >= 0 && warmUpFrames % frameLength == 0,
                    "the warm-up holds whole 10 ms frames");
    // The parameter of the same name hides the method and has been moved from, hence the explicit
    // this.
    this->makeProcessor();
}

void EchoCancellationStage::append(const AlignedBlock& block, const Emit& emit) {
    TALMERIC_ASSERT(block.samples.size() % 2 == 0, "aligned blocks hold whole stereo frames");
    // Held frames whose emit failed go out first, then a frame whose emit failed; both have
    // been processed already, and a partial frame that was flushed must not grow again.
    if (warmUp_ == WarmUp::emittingHeld) emitHeld(emit);
    if (frameProcessed_) publish(emit);

    const auto frameCount = static_cast<std::int64_t>(block.samples.size() / 2);
    const float* samples = block.samples.data();
    std::int64_t offset = 0;
    while (offset < frameCount) {
        if (pendingFrameCount_ == 0) firstFrame_ = block.firstFrame + offset;
        // With 400 frames collected and a block of 200 starting at 1000, the first pass takes 80
        // and completes the frame; the second starts a new one at 1080 with the other 120.
        const std::int64_t count = std::min(frameCount - offset, frameLength - pendingFrameCount_);
        for (std::int64_t i = 0; i < count; ++i) {
            microphone_[pendingFrameCount_ + i] = samples[2 * (offset + i)];
            reference_[pendingFrameCount_ + i] = samples[2 * (offset + i) + 1];
        }
        pendingFrameCount_ += count;
        offset += count;
        if (pendingFrameCount_ < frameLength) continue;
        if (holdForWarmUp()) {
            // The warm-up has its own copy by now. Emptying the frame before emitting keeps it
            // from going out twice if the emit throws.
            pendingFrameCount_ = 0;
            if (warmUp_ == WarmUp::emittingHeld) emitHeld(emit);
        } else {
            publish(emit);
        }
    }
}

void EchoCancellationStage::flush(const Emit& emit) {
    // Held frames lie earlier on the timeline than the partial one, so they leave first.
    endWarmUp(emit);
    if (pendingFrameCount_ == 0) return;
    if (!frameProcessed_) {
        // The processor only takes whole 10 ms frames: pad with silence, emit the real part.
        std::fill(microphone_.begin() + pendingFrameCount_, microphone_.end(), 0.0f);
        std::fill(reference_.begin() + pendingFrameCount_, reference_.end(), 0.0f);
    }
    publish(emit);
}

void EchoCancellationStage::reset(const Emit& emit) {
    flush(emit);
    if (failureDescription_) return;
    processor_.reset();
    makeProcessor();
}

std::int64_t EchoCancellationStage::outputDelayFrames() const {
    return processor_ ? processor_->outputDelayFrames() : 0;
}

void EchoCancellationStage::publish(const Emit& emit) {
    if (!frameProcessed_) {
        runProcessor();
        frameProcessed_ = true;
    }
    // If this throws, the two lines below are skipped, and the next call emits the same frame
    // again.
    emit(makeBlock());
    pendingFrameCount_ = 0;
    frameProcessed_ = false;
}

void EchoCancellationStage::runProcessor() {
    leftIsProcessed_ = process(microphone_, reference_, output_);
}

bool EchoCancellationStage::process(std::span<const float> microphone,
                                    std::span<const float> reference, std::span<float> output) {
    if (!processor_) return false;
    try {
        processor_->process(microphone, reference, output);
        return true;
    } catch (...) {
        disable(describeCurrentException());
        return false;
    }
}

AlignedBlock EchoCancellationStage::makeBlock() const {
    const auto count = static_cast<std::size_t>(pendingFrameCount_);
    const Frame& left = leftIsProcessed_ ? output_ : microphone_;
    return blockOf(
        firstFrame_, std::span(left).first(count), std::span(reference_).first(count),
        leftIsProcessed_ ? std::span(microphone_).first(count) : std::span<const float>());
}

AlignedBlock EchoCancellationStage::blockOf(std::int64_t firstFrame, std::span<const float> left,
                                            std::span<const float> right,
                                            std::span<const float> originalLeft) {
    AlignedBlock block;
    block.firstFrame = firstFrame;
    block.samples.resize(2 * left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        block.samples[2 * i] = left[i];
        block.samples[2 * i + 1] = right[i];
    }
    // Left absent for an empty span, which tells the receiver that the left channel is already the
    // raw microphone.
    if (!originalLeft.empty()) block.originalLeft.emplace(originalLeft.begin(), originalLeft.end());
    return block;
}

void EchoCancellationStage::makeProcessor() {
    try {
        processor_ = makeProcessor_();
        if (!processor_) disable("echo processor factory returned no processor");
    } catch (...) {
        disable(describeCurrentException());
    }
    // Without a processor nothing may be held, since there is nothing to learn.
    warmUp_ = processor_ && warmUpFrames_ > 0 ? WarmUp::awaitingFarEnd : WarmUp::off;
}

void EchoCancellationStage::disable(std::string description) {
    processor_.reset();
    if (!failureDescription_) failureDescription_ = std::move(description);
}

}  // namespace talmeric
