#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace talmeric {

// Streaming conversion of mono 32-bit float audio from a source rate to an output rate.
// The filter state is carried from one `convert` call to the next, so a stream cut into
// buffers of any size converts as if it were one piece. There is no priming delay: output
// sample j is the signal at output time j / outputRate measured from the stream's first
// input sample, so an impulse at input frame k comes out at frame round(k · outputRate /
// inputRate). Equal rates pass samples through unchanged.
//
// Because a filter needs a little of the future, the output of one call ends slightly
// before the end of its input; `lastOutputOffsetFrames()` tells where the output of the
// last call starts relative to that call's first input sample, so that a caller placing
// audio by the input's time stamps can place the output exactly.
class SampleRateConverter {
  public:
    // Absent when a rate is not finite and positive or the resampler cannot be made.
    static std::unique_ptr<SampleRateConverter> make(double inputRate, double outputRate);
    virtual ~SampleRateConverter() = default;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }

    // Converts the next part of the stream and appends the output to `output`. Returns
    // false when the resampler failed (the stream is then unusable).
    virtual bool convert(std::span<const float> input, std::vector<float>& output) = 0;

    // Position of the first output sample of the last `convert` call, in output frames
    // relative to the output position of that call's first input sample (0 or negative:
    // the output lags its input by the filter's look-ahead). 0 for pass-through.
    virtual double lastOutputOffsetFrames() const noexcept = 0;

  protected:
    SampleRateConverter(double inputRate, double outputRate)
        : inputRate_(inputRate), outputRate_(outputRate) {}

  private:
    const double inputRate_;
    const double outputRate_;
};

}  // namespace talmeric
