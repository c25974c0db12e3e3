#include "TalmericPlatform/VariableRateResampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace talmeric {

namespace {

constexpr int taps = 2 * VariableRateResampler::halfTaps;
// The kernel is tabulated at this many fractional positions per input sample, and
// interpolated linearly between them.
constexpr int phases = 256;
// Kaiser window shape: side lobes near -80 dB for a 32-tap sinc.
constexpr double kaiserBeta = 8;

double besselI0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Row p holds the coefficients for an output that lies p / phases of a sample after input
// sample i, applied to input samples i - halfTaps + 1 … i + halfTaps. Each row sums to 1, so
// that no position changes the level; row 0 is the unit impulse.
struct Kernel {
    std::array<std::array<float, taps>, phases + 1> rows{};

    Kernel() {
        const double windowNorm = besselI0(kaiserBeta);
        for (int phase = 0; phase <= phases; ++phase) {
            const double fraction = static_cast<double>(phase) / phases;
            std::array<double, taps> row{};
            double sum = 0;
            for (int k = 0; k < taps; ++k) {
                const double x = (k - (VariableRateResampler::halfTaps - 1)) - fraction;
                const double relative = x / VariableRateResampler::halfTaps;
                double value = 0;
                if (std::abs(relative) < 1) {
                    const double sinc =
                        x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                    value = sinc * besselI0(kaiserBeta * std::sqrt(1 - relative * relative)) /
                            windowNorm;
                }
                row[k] = value;
                sum += value;
            }
            for (int k = 0; k < taps; ++k) rows[phase][k] = static_cast<float>(row[k] / sum);
        }
    }
};

const Kernel& kernel() {
    static const Kernel instance;
    return instance;
}

// In vectors of four partial sums (GCC's and Clang's vector extension, which every target
// lowers to its own instructions): left to itself, the compiler keeps to the order of the
// additions and multiplies one sample at a time.
float dot(const float* samples, const std::array<float, taps>& row) noexcept {
    using Vector = float __attribute__((vector_size(16)));
    constexpr int lanes = sizeof(Vector) / sizeof(float);
    Vector sums[2] = {};
    for (int k = 0; k < taps; k += 2 * lanes) {
        for (int half = 0; half < 2; ++half) {
            Vector x;
            Vector c;
            std::memcpy(&x, samples + k + half * lanes, sizeof x);
            std::memcpy(&c, row.data() + k + half * lanes, sizeof c);
            sums[half] += x * c;
        }
    }
    const Vector sum = sums[0] + sums[1];
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace

VariableRateResampler::VariableRateResampler() {
    kernel();
    reset();
}

void VariableRateResampler::setStep(double step) noexcept {
    step_ = std::clamp(step, 1 - maximumStepDeviation, 1 + maximumStepDeviation);
}

void VariableRateResampler::reset() noexcept {
    // Silence before the first sample, as far back as the filter reaches.
    history_.assign(halfTaps - 1, 0.0f);
    base_ = -(halfTaps - 1);
    inputFrames_ = 0;
    position_ = 0;
    step_ = 1;
    lastOffset_ = 0;
}

void VariableRateResampler::process(std::span<const float> input, std::vector<float>& output) {
    lastOffset_ = position_ - static_cast<double>(inputFrames_);
    history_.insert(history_.end(), input.begin(), input.end());
    inputFrames_ += static_cast<std::int64_t>(input.size());
    render(inputFrames_ - 1, inputFrames_ - 1, output);
}

void VariableRateResampler::drain(std::vector<float>& output) {
    lastOffset_ = position_ - static_cast<double>(inputFrames_);
    history_.insert(history_.end(), halfTaps, 0.0f);
    render(inputFrames_ - 1, inputFrames_ - 1 + halfTaps, output);
}

void VariableRateResampler::render(std::int64_t lastCentre, std::int64_t lastSample,
                                   std::vector<float>& output) {
    const Kernel& table = kernel();
    // Room for every output the input allows, written in place and trimmed after.
    const std::size_t start = output.size();
    const double room = (static_cast<double>(lastCentre) + 1 - position_) / step_ + 2;
    output.resize(start + static_cast<std::size_t>(std::max(0.0, room)));
    float* next = output.data() + start;
    float* const end = output.data() + output.size();
    // Positions are never negative: truncation is the floor.
    while (next != end) {
        const auto centre = static_cast<std::int64_t>(position_);
        const double fraction = position_ - static_cast<double>(centre);
        // A position on a sample needs that sample alone; between samples, the filter
        // reaches `halfTaps` ahead.
        if (centre > lastCentre || (fraction != 0 && centre + halfTaps > lastSample)) break;
        const float* window = history_.data() + (centre - (halfTaps - 1) - base_);
        if (fraction == 0) {
            *next++ = window[halfTaps - 1];
        } else {
            const double scaled = fraction * phases;
            const auto phase = static_cast<int>(scaled);
            const auto between = static_cast<float>(scaled - phase);
            const auto& below = table.rows[phase];
            const auto& above = table.rows[phase + 1];
            std::array<float, taps> coefficients;
            for (int k = 0; k < taps; ++k) {
                coefficients[k] = below[k] + between * (above[k] - below[k]);
            }
            *next++ = dot(window, coefficients);
        }
        position_ += step_;
    }
    output.resize(static_cast<std::size_t>(next - output.data()));

    // Keep what the next outputs still reach back to.
    const std::int64_t keepFrom = static_cast<std::int64_t>(position_) - (halfTaps - 1);
    const std::int64_t drop =
        std::clamp<std::int64_t>(keepFrom - base_, 0, static_cast<std::int64_t>(history_.size()));
    if (drop > 0) {
        history_.erase(history_.begin(), history_.begin() + drop);
        base_ += drop;
    }
}

}  // namespace talmeric
