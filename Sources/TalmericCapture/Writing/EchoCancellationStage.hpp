#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TalmericCapture/Writing/AEC3Processing.hpp"
#include "TalmericCapture/Writing/AlignedBlock.hpp"

namespace talmeric {

// Echo cancellation inside the stereo writer: regroups aligned stereo blocks into 10 ms frames
// of 480 frames, runs the echo processor with the microphone (left) as capture signal and the
// system audio (right) as reference, and emits blocks whose left channel is the echo-cancelled
// microphone. Every processed block keeps the unprocessed microphone in `originalLeft`, so
// that the writer can put it back if echo cancellation fails later.
//
// A processor failure never reaches the caller: the stage is disabled for the rest of its
// life (`failureDescription()` says why) and passes the microphone through unprocessed. Only
// failures of `emit` are raised.
//
// Warm-up. A canceller that has not yet seen the far end does not know the echo path, and
// either lets the echo through or suppresses everything that might be echo, the user's own
// voice included. A recorder can do better than a live call: it may look at the opening of
// the far end twice. With `warmUpFrames`, a processor's first `warmUpFrames` frames from the
// far end's first sound on are held back and run through the processor once to learn the
// echo path, then processed again, for real, and emitted together (`heldFrameCount()`
// counts them meanwhile). The processor is told which pass it is in (`setOpeningPass`).
// Frames before the far end's first sound pass as usual. A far end that falls silent for
// half a second while the frames are held made a sound of its own (a click, a chime): the
// held frames go out as above and the warm-up waits for the far end's next sound. A flush
// ends the warm-up early with what it holds; every new processor (a reset) warms up anew.
//
// Confined to the stereo writer's queue; not copyable. The three 480-frame buffers are made
// once; a 10 ms frame allocates only the emitted block and its `originalLeft` copy.
class EchoCancellationStage {
  public:
    static constexpr std::int64_t frameLength = 480;

    // Makes a new processor or throws; called at construction and after every reset. Any
    // exception (or a null result) disables echo cancellation with the exception's text.
    using ProcessorFactory = std::function<std::unique_ptr<AEC3Processing>()>;
    // Takes one emitted block; may throw (the writer's backpressure error, for instance).
    using Emit = std::function<void(AlignedBlock&&)>;

    // Frames a new processor holds back to warm up on, by default: 1.5 s.
    static constexpr std::int64_t defaultWarmUpFrames = 72'000;

    // Calls `makeProcessor` once. Never throws: a failure only disables echo cancellation.
    // `warmUpFrames` (a multiple of 480; 0: none) as described above.
    explicit EchoCancellationStage(ProcessorFactory makeProcessor, std::int64_t warmUpFrames = 0);
    EchoCancellationStage(const EchoCancellationStage&) = delete;
    EchoCancellationStage& operator=(const EchoCancellationStage&) = delete;

    // Collects the frames of `block` (given in timeline order, with no gaps between calls) and
    // emits one block per completed 10 ms frame, stamped with the timeline frame of its first
    // sample. A block of fewer than one frame adds nothing. When an earlier emit failed, the
    // frame it held is emitted first, without being processed a second time. An exception of
    // `emit` propagates; the frame it was given stays collected (`pendingFrameCount()` keeps
    // its value) and goes out with the next `append` or `flush`. Frames of `block` behind that
    // frame are not taken, which never happens to a block of at most 480 − pendingFrameCount()
    // frames (the writer's block size).
    void append(const AlignedBlock& block, const Emit& emit);

    // Processes the partly filled frame, padded with silence to 10 ms, and emits only its real
    // frames. Does nothing when nothing is collected. Exceptions of `emit` as for `append`.
    void flush(const Emit& emit);

    // Flushes (an exception of `emit` propagates and the processor is kept), then replaces the
    // processor with a new one from the factory unless echo cancellation is disabled.
    void reset(const Emit& emit);

    // Frames collected but not yet emitted: 0…479, or 480 while an emit that failed is waiting
    // to be repeated. The writer sizes its blocks as 480 minus this.
    std::int64_t pendingFrameCount() const noexcept { return pendingFrameCount_; }
    // Whole frames held back for the warm-up, processed or not, not yet emitted.
    std::int64_t heldFrameCount() const noexcept { return heldFrames_ - heldEmittedFrames_; }
    // Why echo cancellation was disabled; absent while it works. Once set, it stays.
    const std::optional<std::string>& failureDescription() const noexcept {
        return failureDescription_;
    }
    bool hasLiveProcessor() const noexcept { return processor_ != nullptr; }
    // The live processor's output delay; 0 without a live processor.
    std::int64_t outputDelayFrames() const;

  private:
    using Frame = std::array<float, frameLength>;
    enum class WarmUp { off, awaitingFarEnd, holding, emittingHeld };

    void publish(const Emit& emit);
    void runProcessor();
    // One frame through the processor; false (and disabled) when it failed or there is none.
    bool process(std::span<const float> microphone, std::span<const float> reference,
                 std::span<float> output);
    AlignedBlock makeBlock() const;
    // A block of `left` and `right` from `firstFrame` on; `originalLeft` (empty: none) is the
    // unprocessed microphone under a processed left channel.
    static AlignedBlock blockOf(std::int64_t firstFrame, std::span<const float> left,
                                std::span<const float> right, std::span<const float> originalLeft);
    void makeProcessor();
    void disable(std::string description);

    // Warm-up (EchoCancellationStage+WarmUp.cpp).
    // Takes the collected frame into the warm-up; false when it is to be published as usual.
    bool holdForWarmUp();
    void replayHeld();
    void emitHeld(const Emit& emit);
    void endWarmUp(const Emit& emit);
    void setOpeningPass(AEC3Processing::OpeningPass pass);
    // What is held is shorter than the warm-up and ends in half a second of the far end's
    // silence.
    bool endsInAPause() const;
    // How far the processor's output lags its input, within a frame; 0 without a processor.
    std::int64_t outputLag() const;

    // Fixed at construction.
    const ProcessorFactory makeProcessor_;
    const std::int64_t warmUpFrames_;

    std::unique_ptr<AEC3Processing> processor_;  // absent once disabled
    Frame microphone_{};                         // left samples of the frame being collected
    Frame reference_{};                          // right samples of the frame being collected
    Frame output_{};                             // the processor's output for that frame
    std::int64_t firstFrame_ = 0;                // timeline frame of microphone_[0]
    std::int64_t pendingFrameCount_ = 0;
    // The collected frame has been through the processor (or found none) and only waits for
    // a successful emit; `leftIsProcessed_` tells whether `output_` holds its left channel.
    bool frameProcessed_ = false;
    bool leftIsProcessed_ = false;
    std::optional<std::string> failureDescription_;

    // Warm-up: the held frames (allocated at construction, `warmUpFrames_` each), where the
    // first one lies, how many are held, processed for real and emitted.
    WarmUp warmUp_ = WarmUp::off;
    std::vector<float> heldMicrophone_;
    std::vector<float> heldReference_;
    std::vector<float> heldOutput_;
    std::int64_t heldFirstFrame_ = 0;
    std::int64_t heldFrames_ = 0;
    std::int64_t heldProcessedFrames_ = 0;
    std::int64_t heldEmittedFrames_ = 0;
    // The first pass's output for the start of the first held frame, which its lag filled
    // from the frame before (`outputLag()` samples).
    Frame heldLead_{};
    // The far end's silence at the end of what is held.
    std::int64_t heldSilentFrames_ = 0;
};

}  // namespace talmeric
