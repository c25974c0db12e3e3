// EchoCancellationStage's warm-up: the opening of the far end, learnt from once, then
// processed for real.
#include <algorithm>

#include "TalmericCapture/Writing/EchoCancellationStage.hpp"

namespace talmeric {

namespace {

// A 10 ms frame of the far end counts as sound above -50 dBFS (RMS): below, there is no echo
// to learn from.
constexpr double farEndSoundPower = 1e-5;

// A far end silent this long while the warm-up holds was a sound of its own (a click, a
// chime), not the call's opening: the warm-up lets what it holds go and waits for the next.
constexpr std::int64_t farEndPauseFrames = 24'000;

bool sounds(const std::array<float, EchoCancellationStage::frameLength>& frame) {
    double energy = 0;
    for (const float sample : frame) energy += static_cast<double>(sample) * sample;
    return energy / static_cast<double>(frame.size()) > farEndSoundPower;
}

}  // namespace

bool EchoCancellationStage::holdForWarmUp() {
    if (warmUp_ != WarmUp::awaitingFarEnd && warmUp_ != WarmUp::holding) return false;
    const bool farEndSounds = sounds(reference_);
    if (warmUp_ == WarmUp::awaitingFarEnd) {
        if (!farEndSounds) return false;
        warmUp_ = WarmUp::holding;
        heldFirstFrame_ = firstFrame_;
        heldFrames_ = heldProcessedFrames_ = heldEmittedFrames_ = 0;
        heldSilentFrames_ = 0;
        setOpeningPass(AEC3Processing::OpeningPass::learning);
    }

    const auto at = static_cast<std::ptrdiff_t>(heldFrames_);
    std::copy(microphone_.begin(), microphone_.end(), heldMicrophone_.begin() + at);
    std::copy(reference_.begin(), reference_.end(), heldReference_.begin() + at);
    heldFrames_ += frameLength;
    // The first pass: the processor learns the echo path; what it makes of the frame is not
    // used.
    runProcessor();
    if (heldFrames_ == frameLength && leftIsProcessed_) {
        // The processor's output lags its input: the start of its output for the first held
        // frame is still the frame before it. The second pass starts from what the first
        // one left in the processor at the end of the held frames, so that start is kept
        // from the first pass.
        std::copy_n(output_.begin(), outputLag(), heldLead_.begin());
    }
    heldSilentFrames_ = farEndSounds ? 0 : heldSilentFrames_ + frameLength;
    if (heldFrames_ == warmUpFrames_ || !processor_ || endsInAPause()) replayHeld();
    return true;
}

bool EchoCancellationStage::endsInAPause() const {
    return heldFrames_ < warmUpFrames_ && heldSilentFrames_ >= farEndPauseFrames;
}

std::int64_t EchoCancellationStage::outputLag() const {
    return processor_ ? std::clamp<std::int64_t>(processor_->outputDelayFrames(), 0, frameLength)
                      : 0;
}

// The second pass, for real, with what the first one learnt. A processor that fails leaves
// the rest of the held frames unprocessed.
void EchoCancellationStage::replayHeld() {
    setOpeningPass(AEC3Processing::OpeningPass::writing);
    while (heldProcessedFrames_ < heldFrames_) {
        const auto at = static_cast<std::size_t>(heldProcessedFrames_);
        const auto length = static_cast<std::size_t>(frameLength);
        if (!process(std::span<const float>(heldMicrophone_).subspan(at, length),
                     std::span<const float>(heldReference_).subspan(at, length),
                     std::span<float>(heldOutput_).subspan(at, length))) {
            break;
        }
        if (heldProcessedFrames_ == 0) {
            std::copy_n(heldLead_.begin(), outputLag(), heldOutput_.begin());
        }
        heldProcessedFrames_ += frameLength;
    }
    setOpeningPass(AEC3Processing::OpeningPass::none);
    warmUp_ = WarmUp::emittingHeld;
}

void EchoCancellationStage::setOpeningPass(AEC3Processing::OpeningPass pass) {
    if (processor_) processor_->setOpeningPass(pass);
}

void EchoCancellationStage::emitHeld(const Emit& emit) {
    while (heldEmittedFrames_ < heldFrames_) {
        const auto at = static_cast<std::size_t>(heldEmittedFrames_);
        const auto length = static_cast<std::size_t>(frameLength);
        const bool processed = heldEmittedFrames_ < heldProcessedFrames_;
        const auto microphone = std::span<const float>(heldMicrophone_).subspan(at, length);
        AlignedBlock block = blockOf(
            heldFirstFrame_ + heldEmittedFrames_,
            processed ? std::span<const float>(heldOutput_).subspan(at, length) : microphone,
            std::span<const float>(heldReference_).subspan(at, length),
            processed ? microphone : std::span<const float>());
        emit(std::move(block));
        heldEmittedFrames_ += frameLength;
    }
    // Held frames that end in a pause of the far end were a sound of its own: the warm-up
    // waits for its next one.
    const bool awaitsFarEndAgain = endsInAPause() && processor_;
    heldFrames_ = heldProcessedFrames_ = heldEmittedFrames_ = 0;
    warmUp_ = awaitsFarEndAgain ? WarmUp::awaitingFarEnd : WarmUp::off;
}

void EchoCancellationStage::endWarmUp(const Emit& emit) {
    if (warmUp_ == WarmUp::holding) replayHeld();
    if (warmUp_ == WarmUp::emittingHeld) emitHeld(emit);
    warmUp_ = WarmUp::off;
}

}  // namespace talmeric
