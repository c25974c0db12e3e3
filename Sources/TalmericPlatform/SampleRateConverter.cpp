#include "TalmericPlatform/SampleRateConverter.hpp"

#include <soxr.h>

#include <cmath>

namespace talmeric {

namespace {

class PassThroughConverter final : public SampleRateConverter {
  public:
    explicit PassThroughConverter(double rate) : SampleRateConverter(rate, rate) {}

    bool convert(std::span<const float> input, std::vector<float>& output) override {
        output.insert(output.end(), input.begin(), input.end());
        return true;
    }
    double lastOutputOffsetFrames() const noexcept override { return 0; }
};

// libsoxr at its high-quality setting (20-bit precision, linear phase). soxr removes the
// filter's group delay itself: output sample j already stands for output time j, and what
// the filter still holds comes out with later input. The converter only needs to track how
// much output trails the input, to report where each call's output starts.
class SoxrConverter final : public SampleRateConverter {
  public:
    SoxrConverter(double inputRate, double outputRate, soxr_t resampler)
        : SampleRateConverter(inputRate, outputRate), resampler_(resampler) {}
    ~SoxrConverter() override { soxr_delete(resampler_); }
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;

    bool convert(std::span<const float> input, std::vector<float>& output) override {
        const double ratio = outputRate() / inputRate();
        lastOffset_ =
            static_cast<double>(outputFrames_) - static_cast<double>(inputFrames_) * ratio;

        // Room for everything this input can produce plus what the filter held back.
        const std::size_t room =
            static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * ratio)) + 64 +
            static_cast<std::size_t>(std::ceil(soxr_delay(resampler_)));
        const std::size_t start = output.size();
        output.resize(start + room);

        std::size_t consumed = 0;
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(resampler_, input.data(), input.size(), &consumed,
                                                output.data() + start, room, &produced);
        output.resize(start + produced);
        if (error || consumed != input.size()) return false;
        inputFrames_ += consumed;
        outputFrames_ += produced;
        return true;
    }

    double lastOutputOffsetFrames() const noexcept override { return lastOffset_; }

  private:
    soxr_t resampler_;
    std::uint64_t inputFrames_ = 0;   // total input consumed
    std::uint64_t outputFrames_ = 0;  // total output produced
    double lastOffset_ = 0;
};

}  // namespace

std::unique_ptr<SampleRateConverter> SampleRateConverter::make(double inputRate,
                                                               double outputRate) {
    if (!std::isfinite(inputRate) || inputRate <= 0 || !std::isfinite(outputRate) ||
        outputRate <= 0) {
        return nullptr;
    }
    if (inputRate == outputRate) return std::make_unique<PassThroughConverter>(inputRate);

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler) {
        if (resampler) soxr_delete(resampler);
        return nullptr;
    }
    return std::make_unique<SoxrConverter>(inputRate, outputRate, resampler);
}

}  // namespace talmeric
