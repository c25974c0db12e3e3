// A whole recording through the real stereo writer into a real file, checked on the decoded
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>

#include "Support/DecodedAudio.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric::testing {
namespace {

constexpr double recordingSeconds = 3.0;

// A linear sweep from `fromHz` to `toHz` over the recording: unlike a steady tone it matches
// itself only in place, so it shows where a channel's audio landed.
struct Sweep {
    double amplitude;
    double fromHz;
    double toHz;

    float at(double seconds) const {
        const double rate = (toHz - fromHz) / recordingSeconds;
        const double phase =
            2 * std::numbers::pi * (fromHz * seconds + rate * seconds * seconds / 2);
        return static_cast<float>(amplitude * std::sin(phase));
    }
    std::vector<float> sampled(double sampleRate) const {
        std::vector<float> samples(
            static_cast<std::size_t>(std::llround(recordingSeconds * sampleRate)));
        for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = at(n / sampleRate);
        return samples;
    }
};

// Feeds one source its sweep in chunks of varying size, stamped with the host time of their
// first sample.
struct Feed {
    std::shared_ptr<SubstituteCaptureSource> source;
    double sampleRate;
    std::vector<std::int64_t> chunkSizes;
    std::vector<float> samples;
    std::int64_t nextFrame = 0;
    std::size_t nextSize = 0;
    // From this frame on, chunks are stamped `stampShiftFrames` frames off (negative: earlier).
    std::int64_t shiftFromFrame = std::numeric_limits<std::int64_t>::max();
    std::int64_t stampShiftFrames = 0;

    void deliverUntil(double seconds) {
        const auto endFrame = std::min<std::int64_t>(std::llround(seconds * sampleRate),
                                                     static_cast<std::int64_t>(samples.size()));
        while (nextFrame < endFrame) {
            const std::int64_t count =
                std::min(chunkSizes[nextSize++ % chunkSizes.size()], endFrame - nextFrame);
            const std::int64_t stampFrame =
                nextFrame + (nextFrame >= shiftFromFrame ? stampShiftFrames : 0);
            const HostTime hostTime = recordingStartHostTime +
                                      HostClock::fromNanos(static_cast<std::uint64_t>(std::llround(
                                          static_cast<double>(stampFrame) * 1e9 / sampleRate)));
            source->deliver(hostTime, sampleRate,
                            std::span<const float>(samples).subspan(nextFrame, count));
            nextFrame += count;
        }
    }
};

// Three seconds of both feeds, a tenth of a second at a time, each source drained and the
// clock moved on after every step; a feed may run ahead of the clock by its own offset.
void feedThreeSeconds(SubstitutePlatform& platform, Feed& microphoneFeed, Feed& systemFeed,
                      double microphoneAheadSeconds = 0, double systemAheadSeconds = 0) {
    for (int step = 1; step <= 30; ++step) {
        const double seconds = step * 0.1;
        microphoneFeed.deliverUntil(seconds + microphoneAheadSeconds);
        systemFeed.deliverUntil(seconds + systemAheadSeconds);
        microphoneFeed.source->waitUntilDrained();
        systemFeed.source->waitUntilDrained();
        platform.clock.set(secondsAfterStart(seconds));
    }
}

// Normalised correlation of two signals over frames [begin, end).
double correlation(std::span<const float> a, std::span<const float> b, std::size_t begin,
                   std::size_t end) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = begin; i < end; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

// A controller whose recordings are real files in `folder`, written by a real StereoWriter
// with room for a whole recording: the tests feed audio faster than real time.
std::shared_ptr<RecordingController> recordingIntoFiles(
    const std::shared_ptr<SubstitutePlatform>& platform, const std::filesystem::path& folder) {
    platform->locked([&] {
        platform->writerFactory = [](const std::filesystem::path& url, HostTime startHostTime,
                                     AlignedBlockHandler handler) {
            return StereoWriter::make({.url = url,
                                       .startHostTime = startHostTime,
                                       .holdbackSeconds = 2.0,
                                       .maximumPendingFrames = 48000 * 60,
                                       .alignedBlockHandler = std::move(handler)});
        };
        return 0;
    });
    return RecordingController::make(
        [folder](const UUID& id) { return folder / (id.uuidString() + ".m4a"); },
        [platform] { return makeDependencies(platform); });
}

TEST_F(RecordingControllerTest, AWholeRecordingLandsInTheFileWithBothChannelsInPlace) {
    TemporaryDirectory directory;
    controller = recordingIntoFiles(platform, directory.path());
    const Sweep microphoneSweep{0.4, 300, 3000};
    const Sweep systemSweep{0.3, 3500, 500};
    Feed microphoneFeed{
        microphone(), 44100, {441, 1024, 97, 2205, 512, 4096}, microphoneSweep.sampled(44100)};
    Feed systemFeed{systemTap(), 48000, {480, 960, 128, 4000, 1500}, systemSweep.sampled(48000)};

    controller->start(id, RecordingOrigin::manual);
    feedThreeSeconds(*platform, microphoneFeed, systemFeed);
    const StopResult result = controller->stop(id);

    EXPECT_EQ(result.path, directory.path() / (id.uuidString() + ".m4a"));
    EXPECT_TRUE(result.finalized);
    EXPECT_DOUBLE_EQ(result.durationSeconds, recordingSeconds);
    const CaptureStatistics& statistics = result.statistics;
    // The 44.1 kHz microphone's converter keeps its last few frames when the file ends.
    EXPECT_LE(statistics.leftFrames, 144000);
    EXPECT_GE(statistics.leftFrames, 144000 - 512);
    EXPECT_EQ(statistics.rightFrames, 144000);
    EXPECT_NEAR(statistics.leftPeakDBFS, 20 * std::log10(0.4), 0.01);
    EXPECT_NEAR(statistics.rightPeakDBFS, 20 * std::log10(0.3), 0.01);
    EXPECT_EQ(statistics.lateFrames(), 0);
    EXPECT_EQ(statistics.microphoneOverflowCount, 0);
    EXPECT_EQ(statistics.systemOverflowCount, 0);
    EXPECT_EQ(statistics.lifecycleError, std::nullopt);
    EXPECT_FALSE(statistics.hasDataLoss());

    const DecodedAudio decoded = decodeAudioFile(result.path);
    ASSERT_EQ(decoded.sampleRate, 48000);
    ASSERT_EQ(decoded.channels.size(), 2u);
    std::cout << "[ figures  ] left frames " << statistics.leftFrames << ", right frames "
              << statistics.rightFrames << ", decoded frames " << decoded.frameCount() << "\n";
    // The encoder pads its last frame.
    EXPECT_NEAR(decoded.frameCount(), 144000, 1024);
    const auto expectedLeft = microphoneSweep.sampled(48000);
    const auto expectedRight = systemSweep.sampled(48000);
    const std::size_t begin = 4800;
    const std::size_t end = std::min<std::size_t>(decoded.frameCount(), 139200);
    struct Channel {
        const char* name;
        const std::vector<float>& decoded;
        const std::vector<float>& expected;
        const std::vector<float>& other;
    };
    for (const Channel& channel :
         {Channel{"left", decoded.channels[0], expectedLeft, expectedRight},
          Channel{"right", decoded.channels[1], expectedRight, expectedLeft}}) {
        SCOPED_TRACE(channel.name);
        const std::int64_t lag = bestMatchingLag(channel.expected, channel.decoded, 480);
        const double own = correlation(channel.expected, channel.decoded, begin, end);
        const double other = correlation(channel.other, channel.decoded, begin, end);
        std::cout << "[ figures  ] " << channel.name << ": lag " << lag << " frames, correlation "
                  << own << " with its own signal, " << other << " with the other\n";
        EXPECT_LE(std::abs(lag), 1);
        EXPECT_GT(own, 0.95);
        EXPECT_LT(std::abs(other), 0.05);
    }
}

// A sink's monitor stamps its audio with the time the sink will play it, which may lie ahead
// of the clock; the output then runs ahead of the clock too, and the stop must not fall
// behind it.
TEST_F(RecordingControllerTest, AStopKeepsTheAudioOfSourcesStampedAheadOfTheClock) {
    struct Case {
        const char* name;
        double microphoneAheadSeconds;
        double systemAheadSeconds;
    };
    const Case cases[] = {
        {"both channels ahead", 0.5, 0.5},
        {"system audio ahead by more than the holdback", 0.0, 2.5},
    };
    TemporaryDirectory directory;
    controller = recordingIntoFiles(platform, directory.path());
    const Sweep tone{0.3, 440, 440};
    std::vector<float> samples(6 * 48000);
    for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = tone.at(n / 48000.0);
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        replaceSubstitutes();
        platform->clock.set(recordingStartHostTime);
        Feed microphoneFeed{microphone(), 48000, {480, 1024}, samples};
        Feed systemFeed{systemTap(), 48000, {960}, samples};
        const UUID recording;
        controller->start(recording, RecordingOrigin::manual);
        feedThreeSeconds(*platform, microphoneFeed, systemFeed, entry.microphoneAheadSeconds,
                         entry.systemAheadSeconds);
        StopResult result;
        ASSERT_NO_THROW(result = controller->stop(recording));
        EXPECT_TRUE(result.finalized);
        const double newestSeconds =
            recordingSeconds + std::max(entry.microphoneAheadSeconds, entry.systemAheadSeconds);
        EXPECT_DOUBLE_EQ(result.durationSeconds, newestSeconds);
        EXPECT_NEAR(decodeAudioFile(result.path).seconds(), newestSeconds, 1024.0 / 48000);
    }
}

// Audio that arrives for frames already written is lost, and the recording says so (status
// 4); time stamps that merely wobble by a frame lose nothing.
TEST_F(RecordingControllerTest, AudioStampedForFramesAlreadyWrittenIsLostUnlessItOnlyWobbles) {
    struct Case {
        const char* name;
        std::int64_t stampShiftFrames;
        bool lost;
    };
    const Case cases[] = {
        {"stamps that jump back by 50 ms", -2400, true},
        {"stamps one frame early", -1, false},
    };
    TemporaryDirectory directory;
    controller = recordingIntoFiles(platform, directory.path());
    const Sweep tone{0.3, 440, 440};
    const auto samples = tone.sampled(48000);
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        replaceSubstitutes();
        platform->clock.set(recordingStartHostTime);
        Feed microphoneFeed{microphone(), 48000, {480}, samples};
        microphoneFeed.shiftFromFrame = 72000;
        microphoneFeed.stampShiftFrames = entry.stampShiftFrames;
        Feed systemFeed{systemTap(), 48000, {480}, samples};
        const UUID recording;
        controller->start(recording, RecordingOrigin::manual);
        feedThreeSeconds(*platform, microphoneFeed, systemFeed);
        const StopResult result = controller->stop(recording);
        EXPECT_TRUE(result.finalized);
        const CaptureStatistics& statistics = result.statistics;
        EXPECT_EQ(statistics.rightLateFrames, 0);
        if (entry.lost) {
            EXPECT_EQ(statistics.leftLateFrames, -entry.stampShiftFrames);
        } else {
            EXPECT_EQ(statistics.leftLateFrames, 0);
        }
        EXPECT_EQ(statistics.hasDataLoss(), entry.lost);
    }
}

}  // namespace
}  // namespace talmeric::testing
