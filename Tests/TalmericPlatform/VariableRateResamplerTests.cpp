// The drift resampler: the signal at the positions its steps say, whatever the chunking.
#include "TalmericPlatform/VariableRateResampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace talmeric {
namespace {

constexpr double streamRate = 48000;

double toneAt(double frequency, double position) {
    return std::sin(2 * std::numbers::pi * frequency * position / streamRate);
}

std::vector<float> toneSamples(double frequency, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(toneAt(frequency, static_cast<double>(i)));
    }
    return samples;
}

// Feeds `input` in chunks of the given sizes (used in turn), calling `beforeChunk` with the
// chunk's index first; returns everything that came out.
std::vector<float> resampleInChunks(VariableRateResampler& resampler,
                                    const std::vector<float>& input,
                                    const std::vector<std::size_t>& sizes,
                                    const std::function<void(std::size_t)>& beforeChunk = {}) {
    std::vector<float> output;
    std::size_t turn = 0;
    for (std::size_t start = 0; start < input.size(); ++turn) {
        const std::size_t count = std::min(sizes[turn % sizes.size()], input.size() - start);
        if (beforeChunk) beforeChunk(turn);
        resampler.process(std::span(input).subspan(start, count), output);
        start += count;
    }
    return output;
}

TEST(VariableRateResampler, AStepOfOnePassesTheStreamThroughUnchangedAndAtOnce) {
    const auto input = toneSamples(1000, 5000);
    VariableRateResampler resampler;
    std::vector<float> output;
    for (std::size_t start = 0; start < input.size(); start += 7) {
        const std::size_t count = std::min<std::size_t>(7, input.size() - start);
        resampler.process(std::span(input).subspan(start, count), output);
        EXPECT_EQ(output.size(), start + count) << "nothing is held back";
        EXPECT_EQ(resampler.lastOutputOffsetFrames(), 0.0);
    }
    EXPECT_EQ(output, input);
}

// Output j is the tone at the position the steps reached, to -70 dB or better over the band
// the echo canceller works in and above, for clocks either way off and a step that changes.
TEST(VariableRateResampler, InterpolatesTheSignalAtThePositionsItsStepsReach) {
    struct Case {
        const char* name;
        std::vector<double> steps;  // used in turn, one per chunk
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {"100 ppm fast", {1 + 100e-6}, {1024}},
        {"100 ppm slow, odd chunks", {1 - 100e-6}, {441, 7, 1000}},
        {"a step that wanders", {1 + 300e-6, 1 - 250e-6, 1 + 5e-6, 1.0012}, {480}},
    };
    for (const double frequency : {440.0, 3000.0, 8000.0, 15000.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << frequency << " Hz");
            const auto input = toneSamples(frequency, 48000);
            VariableRateResampler resampler;
            std::vector<double> positions;
            const auto output = resampleInChunks(resampler, input, c.chunks, [&](std::size_t turn) {
                resampler.setStep(c.steps[turn % c.steps.size()]);
            });
            // Rebuild the positions from the output count per step: output j lies at the
            // position reached by summing the steps in force when it came out.
            VariableRateResampler again;
            std::vector<float> counted;
            double position = 0;
            std::size_t turn = 0;
            for (std::size_t start = 0; start < input.size(); ++turn) {
                const std::size_t count =
                    std::min(c.chunks[turn % c.chunks.size()], input.size() - start);
                again.setStep(c.steps[turn % c.steps.size()]);
                const std::size_t before = counted.size();
                again.process(std::span(input).subspan(start, count), counted);
                for (std::size_t j = before; j < counted.size(); ++j) {
                    positions.push_back(position);
                    position += again.step();
                }
                start += count;
            }
            ASSERT_EQ(counted, output) << "the same input and steps give the same output";
            ASSERT_GT(output.size(), 47000u);

            double signal = 0;
            double error = 0;
            // The first outputs read silence before the stream's start.
            for (std::size_t j = VariableRateResampler::halfTaps; j < output.size(); ++j) {
                const double expected = toneAt(frequency, positions[j]);
                signal += expected * expected;
                error += (output[j] - expected) * (output[j] - expected);
            }
            EXPECT_LT(10 * std::log10(error / signal), -70.0);
        }
    }
}

TEST(VariableRateResampler, ReportsWhereEachCallsOutputStarts) {
    const auto input = toneSamples(1000, 20 * 512);
    VariableRateResampler resampler;
    resampler.setStep(1 - 400e-6);
    std::vector<float> output;
    std::int64_t fed = 0;
    for (std::size_t start = 0; start < input.size(); start += 512) {
        const double next = resampler.nextPosition();
        resampler.process(std::span(input).subspan(start, 512), output);
        EXPECT_DOUBLE_EQ(resampler.lastOutputOffsetFrames(), next - static_cast<double>(fed));
        EXPECT_GE(resampler.lastOutputOffsetFrames(), -VariableRateResampler::halfTaps - 1.0);
        fed += 512;
    }
    EXPECT_EQ(resampler.inputFrames(), fed);
}

TEST(VariableRateResampler, DrainingGivesTheOutputsUpToTheEndOfTheInput) {
    const auto input = toneSamples(1000, 3000);
    VariableRateResampler resampler;
    resampler.setStep(1 + 700e-6);
    std::vector<float> output;
    resampler.process(input, output);
    const double heldFrom = resampler.nextPosition();
    EXPECT_LT(heldFrom, 3000.0 - VariableRateResampler::halfTaps + 1);
    resampler.drain(output);
    // Every position before the input's end has come out, and none after it.
    EXPECT_GE(resampler.nextPosition(), 3000.0);
    EXPECT_LT(resampler.nextPosition() - resampler.step(), 3000.0);
    EXPECT_EQ(output.size(), static_cast<std::size_t>(std::ceil(3000 / resampler.step())));

    resampler.reset();
    std::vector<float> fresh;
    resampler.process(input, fresh);
    EXPECT_EQ(fresh, input) << "a reset starts a new stream at a step of 1";
}

TEST(VariableRateResampler, ClampsTheStepNearOne) {
    VariableRateResampler resampler;
    resampler.setStep(1.5);
    EXPECT_DOUBLE_EQ(resampler.step(), 1 + VariableRateResampler::maximumStepDeviation);
    resampler.setStep(0.5);
    EXPECT_DOUBLE_EQ(resampler.step(), 1 - VariableRateResampler::maximumStepDeviation);
}

}  // namespace
}  // namespace talmeric
