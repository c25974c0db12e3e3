// The streaming sample-rate converter: where audio comes out, whatever the input's chunking.
#include "TalmericPlatform/SampleRateConverter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace talmeric {
namespace {

constexpr double outputRate = 48000;
// 16000 goes up by exactly 3 and 96000 down by exactly 2, while 44100 and 22050 give fractional
// ratios (160/147 and 320/147), where rounding errors in the position would show.
constexpr double inputRates[] = {44100, 16000, 22050, 96000};

struct Chunking {
    const char* name;
    std::vector<std::size_t> sizes;  // used in turn; empty: the whole input at once
};
const Chunking chunkings[] = {
    {"whole", {}},
    {"single frames", {1}},
    {"7 frames", {7}},
    {"10 ms at 48 kHz", {480}},
    {"mixed", {1024, 333, 4096, 1, 441}},
};

// One call of the converter: where its input started and what it produced.
struct ConverterRun {
    // Counted in input frames, whereas the two fields after it count output frames.
    std::int64_t inputStart = 0;
    std::size_t outputStart = 0;
    std::size_t outputCount = 0;
    double offsetFrames = 0;
};

// Feeds the input in chunks whose sizes are used in rotation, the last one cut to what is left:
// sizes {4, 1, 1} split six samples into 4, 1 and 1. The converter appends to the output, so the
// size before a call is where that call's run starts.
std::vector<float> convert(SampleRateConverter& converter, std::span<const float> input,
                           const std::vector<std::size_t>& sizes,
                           std::vector<ConverterRun>* runs = nullptr) {
    std::vector<float> output;
    std::size_t turn = 0;
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t count =
            sizes.empty() ? input.size()
                          : std::min(sizes[turn++ % sizes.size()], input.size() - start);
        const std::size_t before = output.size();
        EXPECT_TRUE(converter.convert(input.subspan(start, count), output));
        if (runs) {
            runs->push_back(ConverterRun{static_cast<std::int64_t>(start), before,
                                         output.size() - before,
                                         converter.lastOutputOffsetFrames()});
        }
        start += count;
    }
    return output;
}

// The position of the largest magnitude, refined between frames by a parabola through it
// and its neighbours.
double peakPosition(std::span<const float> samples) {
    const auto largest = std::max_element(
        samples.begin(), samples.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    const auto index = static_cast<std::size_t>(largest - samples.begin());
    // At either end a neighbour is missing, so the position stays unrefined.
    if (index == 0 || index + 1 >= samples.size()) return static_cast<double>(index);
    const double left = std::abs(samples[index - 1]);
    const double middle = std::abs(samples[index]);
    const double right = std::abs(samples[index + 1]);
    const double curvature = left - 2 * middle + right;
    // Magnitudes 0.5, 1.0 and 0.7 give a curvature of -0.8 and a shift of 0.5 * -0.2 / -0.8 =
    // 0.125 frames towards the larger neighbour. Three equal values have no curvature and would
    // divide by zero.
    return static_cast<double>(index) + (curvature == 0 ? 0 : 0.5 * (left - right) / curvature);
}

TEST(SampleRateConverter, AnImpulseComesOutAtTheMatchingOutputTimeWhateverTheChunking) {
    for (const double inputRate : inputRates) {
        for (const std::int64_t impulseFrame : {std::int64_t{1000}, std::int64_t{4801}}) {
            for (const auto& chunking : chunkings) {
                SCOPED_TRACE(::testing::Message() << inputRate << " Hz, impulse at " << impulseFrame
                                                  << ", " << chunking.name);
                // The zeros after the impulse push it through the filter, which holds back output
                // until it has seen enough later input.
                std::vector<float> input(static_cast<std::size_t>(impulseFrame) + 8192, 0.0f);
                input[static_cast<std::size_t>(impulseFrame)] = 1.0f;
                const auto converter = SampleRateConverter::make(inputRate, outputRate);
                ASSERT_TRUE(converter);
                const auto output = convert(*converter, input, chunking.sizes);

                // Frame 1000 at 16000 Hz belongs at output frame 3000, at 44100 Hz at about
                // 1088.44.
                const double expected = static_cast<double>(impulseFrame) * outputRate / inputRate;
                const double peak = peakPosition(output);
                EXPECT_LE(std::abs(std::round(peak) - std::round(expected)), 1.0)
                    << "peak " << peak;
                // Stricter than the check on whole frames, and it also catches a constant delay of
                // half a frame.
                EXPECT_LE(std::abs(peak - expected), 0.25) << "peak " << peak;
            }
        }
    }
}

TEST(SampleRateConverter, ChunkedConversionEqualsConvertingTheWholeInput) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> input(30'000);
    for (auto& sample : input) sample = noise(generator);

    for (const double inputRate : inputRates) {
        const auto whole = SampleRateConverter::make(inputRate, outputRate);
        const auto expected = convert(*whole, input, {});
        for (const auto& chunking : chunkings) {
            SCOPED_TRACE(::testing::Message() << inputRate << " Hz, " << chunking.name);
            const auto converter = SampleRateConverter::make(inputRate, outputRate);
            const auto output = convert(*converter, input, chunking.sizes);
            // Both end where the filter still waits for more input; the ends may differ by
            // what the last call could complete.
            const std::size_t common = std::min(output.size(), expected.size());
            // Keeps the comparison from passing on little or no output: at 96000 Hz the 30000
            // frames must give more than 13000.
            ASSERT_GT(common, input.size() * outputRate / inputRate - 2000);
            for (std::size_t i = 0; i < common; ++i) {
                // Exact equality is intended, since the state carried from call to call must not
                // alter a single bit.
                ASSERT_EQ(output[i], expected[i]) << "at output frame " << i;
            }
        }
    }
}

TEST(SampleRateConverter, PassesSamplesThroughUnchangedAt48kHz) {
    const auto converter = SampleRateConverter::make(outputRate, outputRate);
    ASSERT_TRUE(converter);
    // The tiny 1e-30 would be lost if the samples went through a filter or an integer format.
    const std::vector<float> input{0.5f, -0.25f, 1e-30f, 0.0f, -1.0f, 0.123456789f};
    const auto output = convert(*converter, input, {4, 1, 1});
    EXPECT_EQ(output, input);
    EXPECT_EQ(converter->lastOutputOffsetFrames(), 0.0);
}

TEST(SampleRateConverter, TheReportedOffsetPlacesEachOutputRunRightAfterThePreviousOne) {
    for (const double inputRate : inputRates) {
        for (const auto& chunking : chunkings) {
            // A single run has no previous one to follow.
            if (chunking.sizes.empty()) continue;
            SCOPED_TRACE(::testing::Message() << inputRate << " Hz, " << chunking.name);
            const auto converter = SampleRateConverter::make(inputRate, outputRate);
            // The signal does not matter here, only run lengths and offsets.
            const std::vector<float> input(12'000, 0.1f);
            std::vector<ConverterRun> runs;
            convert(*converter, input, chunking.sizes, &runs);
            for (const auto& run : runs) {
                // Where a caller placing audio by the input's time stamps puts this output.
                const double idealStart =
                    static_cast<double>(run.inputStart) * outputRate / inputRate;
                // With single frames at 16000 Hz, input frame 1 ideally starts at output frame 3.
                // If nothing has come out by then, the offset has to be about -3 to place the run
                // at 0.
                ASSERT_EQ(std::llround(idealStart + run.offsetFrames),
                          static_cast<long long>(run.outputStart))
                    << "the run for input frame " << run.inputStart;
            }
        }
    }
}

}  // namespace
}  // namespace talmeric
