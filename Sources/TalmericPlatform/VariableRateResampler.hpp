#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talmeric {

// Streaming resampling of mono 32-bit float audio by a ratio close to 1 that may change
// from one call to the next: the way to take up a clock's drift without dropping or
// repeating a frame.
//
// Output sample j is the input signal at input position p(j), where p(0) = 0 is the
// stream's first input sample and each output moves the position on by the current
// `step` (input frames per output frame). A windowed sinc of `halfTaps` samples on each
// side interpolates between input samples; where the position falls on an input sample
// exactly, that sample is copied, so a step of exactly 1 passes the stream through
// unchanged.
//
// Between samples, the filter needs `halfTaps` samples of the future: the output of one
// call then ends that much before its input does, and the rest comes with the next input.
// On samples it needs none, so a stream at a step of 1 comes out without delay. Samples
// before the stream's first one read as silence.
//
// Not thread-safe. `process` allocates only while the largest input seen so far grows.
class VariableRateResampler {
  public:
    static constexpr int halfTaps = 16;
    // How far the step may stray from 1; `setStep` clamps to it.
    static constexpr double maximumStepDeviation = 0.002;

    VariableRateResampler();

    // Input frames per output frame from the next output sample on.
    void setStep(double step) noexcept;
    double step() const noexcept { return step_; }

    // Appends to `output` every sample whose filter the input so far covers.
    void process(std::span<const float> input, std::vector<float>& output);

    // The input position of the first output sample of the last `process` call, in input
    // frames from that call's first input sample (negative: the output trails its input).
    double lastOutputOffsetFrames() const noexcept { return lastOffset_; }

    // The input position of the next output sample, from the stream's first input sample.
    double nextPosition() const noexcept { return position_; }
    // Input frames taken in since the start of the stream.
    std::int64_t inputFrames() const noexcept { return inputFrames_; }

    // Ends the stream: appends the outputs that still lie before the end of the input, as
    // if silence followed it. Nothing more may be processed until `reset`.
    void drain(std::vector<float>& output);

    // Starts a new stream: history, position and step go back to where they began.
    void reset() noexcept;

  private:
    // Appends the outputs whose position lies at or before input sample `lastCentre`, while
    // their filter reaches no further than `lastSample`.
    void render(std::int64_t lastCentre, std::int64_t lastSample, std::vector<float>& output);

    // The last input samples the filter still needs, then the newest input; `base_` is the
    // stream index of `history_[0]`.
    std::vector<float> history_;
    std::int64_t base_ = 0;
    std::int64_t inputFrames_ = 0;
    double position_ = 0;
    double step_ = 1;
    double lastOffset_ = 0;
};

}  // namespace talmeric
