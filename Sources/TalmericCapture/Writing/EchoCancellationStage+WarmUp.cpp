// EchoCancellationStage's warm-up: the opening of the far end, learnt from once, then
// processed for real.
#include <algorithm>

#include "TalmericCapture/Writing/EchoCancellationStage.hpp"

namespace talmeric {

namespace {

// A 10 ms frame of the far end counts as sound above -50 dBFS (RMS): below, there is no echo
// to learn from.
constexpr double farEndSoundPower = 1e-5;

bool sounds(const std::array<float, EchoCancellationStage::frameLength>& frame) {
    double energy = 0;
    for (const float sample : frame) energy += static_cast<double>(sample) * sample;
    return energy / static_cast<double>(frame.size()) > farEndSoundPower;
}

}  // namespace

bool EchoCancellationStage::holdForWarmUp() {
    if (warmUp_ == WarmUp::awaitingFarEnd) {
        if (!sounds(reference_)) return false;
        warmUp_ = WarmUp::holding;
        heldFirstFrame_ = firstFrame_;
        heldFrames_ = heldProcessedFrames_ = heldEmittedFrames_ = 0;
    }
    if (warmUp_ != WarmUp::holding) return false;

    const auto at = static_cast<std::ptrdiff_t>(heldFrames_);
    std::copy(microphone_.begin(), microphone_.end(), heldMicrophone_.begin() + at);
    std::copy(reference_.begin(), reference_.end(), heldReference_.begin() + at);
    heldFrames_ += frameLength;
    // The first pass: the processor learns the echo path; what it makes of the frame is not
    // used.
    runProcessor();
    if (heldFrames_ == warmUpFrames_ || !processor_) replayHeld();
    return true;
}

// The second pass, for real, with what the first one learnt. A processor that fails leaves
// the rest of the held frames unprocessed.
void EchoCancellationStage::replayHeld() {
    while (heldProcessedFrames_ < heldFrames_) {
        const auto at = static_cast<std::size_t>(heldProcessedFrames_);
        const auto length = static_cast<std::size_t>(frameLength);
        if (!process(std::span<const float>(heldMicrophone_).subspan(at, length),
                     std::span<const float>(heldReference_).subspan(at, length),
                     std::span<float>(heldOutput_).subspan(at, length))) {
            break;
        }
        heldProcessedFrames_ += frameLength;
    }
    warmUp_ = WarmUp::emittingHeld;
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
    heldFrames_ = heldProcessedFrames_ = heldEmittedFrames_ = 0;
    warmUp_ = WarmUp::off;
}

void EchoCancellationStage::endWarmUp(const Emit& emit) {
    if (warmUp_ == WarmUp::holding) replayHeld();
    if (warmUp_ == WarmUp::emittingHeld) emitHeld(emit);
    warmUp_ = WarmUp::off;
}

}  // namespace talmeric
