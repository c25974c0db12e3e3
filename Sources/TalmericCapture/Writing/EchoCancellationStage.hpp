#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

    // Calls `makeProcessor` once. Never throws: a failure only disables echo cancellation.
    explicit EchoCancellationStage(ProcessorFactory makeProcessor);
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
    // Why echo cancellation was disabled; absent while it works. Once set, it stays.
    const std::optional<std::string>& failureDescription() const noexcept {
        return failureDescription_;
    }
    bool hasLiveProcessor() const noexcept { return processor_ != nullptr; }
    // The live processor's output delay; 0 without a live processor.
    std::int64_t outputDelayFrames() const;

  private:
    using Frame = std::array<float, frameLength>;

    void publish(const Emit& emit);
    void runProcessor();
    AlignedBlock makeBlock() const;
    void makeProcessor();
    void disable(std::string description);

    // Fixed at construction.
    const ProcessorFactory makeProcessor_;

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
};

}  // namespace talmeric
