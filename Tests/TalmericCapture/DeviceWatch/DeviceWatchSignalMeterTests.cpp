/*
 * Runs sample chunks with made-up host times through a signal meter and compares the window it
 * hands back with an expected one. Each table row gets a fresh meter: its chunks are recorded in
 * order, the window is taken once, and its counts, levels, silence flag, rate and chunk times are
 * checked. Host times are ticks that ticksAsSeconds converts, and the expected rates hold for one
 * tick per nanosecond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DeviceWatchTestJournal.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSignalMeter.hpp"

namespace talmeric {
// Named, not anonymous: unity builds put several test files in one unit.
namespace signal_meter_tests {

struct Chunk {
    HostTime hostTime;
    std::vector<float> samples;
};

struct MeterCase {
    const char* name;
    std::vector<Chunk> chunks;
    DeviceWatchSignalWindow expected;  // source, composition and frequency left empty
};

DeviceWatchSignalWindow window(std::int64_t frames, std::int64_t chunks, double peak, double rms,
                               bool silence, std::optional<double> rate,
                               std::optional<HostTime> first, std::optional<HostTime> last) {
    DeviceWatchSignalWindow window;
    window.frameCount = frames;
    window.chunkCount = chunks;
    window.peakDBFS = peak;
    window.rmsDBFS = rms;
    window.isDigitalSilence = silence;
    window.realSampleRate = rate;
    window.firstChunkHostTime = first;
    window.lastChunkHostTime = last;
    return window;
}

TEST(DeviceWatchSignalMeter, MeasuresLevelAndRateOverTheFramesBetweenChunkStarts) {
    // Samples of one constant magnitude have equal peak and RMS, so a single value of about -6.02
    // dBFS serves both fields, whatever the signs of the samples.
    const double halfDBFS = 20 * std::log10(0.5);
    // In the zeros row 3 frames lie between starts 1000 ticks apart, so the rate is 3 / 1e-6 =
    // 3,000,000; the 2 frames of the second chunk do not count.
    const std::vector<MeterCase> cases{
        {"no chunk at all is not silence", {}, window(0, 0, -160, -160, false, {}, {}, {})},
        {"one chunk times no rate",
         {{1000, {0.5f, -0.5f}}},
         window(2, 1, halfDBFS, halfDBFS, false, {}, 1000, 1000)},
        {"zeros are digital silence",
         {{1000, {0, 0, 0}}, {2000, {0, 0}}},
         window(5, 2, -160, -160, true, 3 / 1e-6, 1000, 2000)},
        // 480 frames between the starts 10 ms apart; the last chunk's frames are not timed.
        {"the rate counts every chunk but the latest",
         {{0 + 5, std::vector<float>(480, 0.5f)}, {10'000'000 + 5, std::vector<float>(960, -0.5f)}},
         window(1440, 2, halfDBFS, halfDBFS, false, 48000, 5, 10'000'005)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        DeviceWatchSignalMeter meter;
        for (const auto& chunk : testCase.chunks) meter.record(chunk.samples, chunk.hostTime);
        const auto taken = meter.takeWindow(testing::ticksAsSeconds);
        EXPECT_EQ(taken.frameCount, testCase.expected.frameCount);
        EXPECT_EQ(taken.chunkCount, testCase.expected.chunkCount);
        EXPECT_NEAR(taken.peakDBFS, testCase.expected.peakDBFS, 1e-9);
        EXPECT_NEAR(taken.rmsDBFS, testCase.expected.rmsDBFS, 1e-9);
        EXPECT_EQ(taken.isDigitalSilence, testCase.expected.isDigitalSilence);
        // Stops the test on a mismatch, because the expected rate is dereferenced below as soon as
        // the measured one exists.
        ASSERT_EQ(taken.realSampleRate.has_value(), testCase.expected.realSampleRate.has_value());
        if (taken.realSampleRate) {
            EXPECT_NEAR(*taken.realSampleRate, *testCase.expected.realSampleRate, 1e-6);
        }
        EXPECT_EQ(taken.firstChunkHostTime, testCase.expected.firstChunkHostTime);
        EXPECT_EQ(taken.lastChunkHostTime, testCase.expected.lastChunkHostTime);
        EXPECT_EQ(meter, DeviceWatchSignalMeter()) << "taking a window resets the meter";
    }
}

}  // namespace signal_meter_tests
}  // namespace talmeric
