// The drain tick: chunks reaching the writer, the timeline following the clock, and losses
// reaching the statistics.
#include <gtest/gtest.h>

#include <condition_variable>

#include "Support/FakeAssetWriterBackend.hpp"
#include "Support/WrittenFrames.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric::testing {
namespace {

using Operation = SubstituteWriter::Operation;

// The writer calls of one channel: its appends and stream resets, in order.
std::vector<SubstituteWriter::Call> channelCalls(const SubstituteWriter& writer, bool left) {
    std::vector<SubstituteWriter::Call> calls;
    for (auto& call : writer.calls()) {
        // Calls that belong to neither channel, such as the finish, match neither test and drop
        // out.
        const bool isLeft =
            call.operation == Operation::appendLeft || call.operation == Operation::resetLeft;
        const bool isRight =
            call.operation == Operation::appendRight || call.operation == Operation::resetRight;
        if (left ? isLeft : isRight) calls.push_back(std::move(call));
    }
    return calls;
}

// Both channels change their rate halfway, in opposite directions, to show that each stream is
// reset on its own. The empty microphone chunk must leave no trace: the left side expects one
// append, one reset and one append.
TEST_F(RecordingControllerTest, ChunksReachTheirChannelInOrderAndARateChangeResetsTheStreamFirst) {
    controller->start(id, RecordingOrigin::manual);
    // The first chunks last 10 ms each, as 480 / 48000 and 441 / 44100 are equal, so the second
    // ones start exactly where they end.
    const HostTime tenMs = HostClock::fromNanos(10'000'000);
    microphone()->deliver(recordingStartHostTime, 48000, constant(0.1f, 480));
    microphone()->deliver(recordingStartHostTime + tenMs, 48000, {});
    microphone()->deliver(recordingStartHostTime + tenMs, 44100, constant(0.2f, 441));
    systemTap()->deliver(recordingStartHostTime, 44100, constant(0.3f, 441));
    systemTap()->deliver(recordingStartHostTime + tenMs, 48000, constant(0.4f, 960));
    controller->stop(id);  // drains what is left

    struct Expected {
        Operation operation;
        HostTime hostTime;
        double sampleRate;
        std::vector<float> samples;
    };
    // A reset carries no time, rate or samples, hence the zeros. There is none before the first
    // append, since no earlier rate exists to differ from.
    const std::vector<Expected> left = {
        {Operation::appendLeft, recordingStartHostTime, 48000, constant(0.1f, 480)},
        {Operation::resetLeft, 0, 0, {}},
        {Operation::appendLeft, recordingStartHostTime + tenMs, 44100, constant(0.2f, 441)},
    };
    const std::vector<Expected> right = {
        {Operation::appendRight, recordingStartHostTime, 44100, constant(0.3f, 441)},
        {Operation::resetRight, 0, 0, {}},
        {Operation::appendRight, recordingStartHostTime + tenMs, 48000, constant(0.4f, 960)},
    };
    for (const bool isLeft : {true, false}) {
        SCOPED_TRACE(isLeft ? "left" : "right");
        const auto calls = channelCalls(*writer(), isLeft);
        const auto& expected = isLeft ? left : right;
        // Stops on a different number of calls, since the loop indexes both lists together.
        ASSERT_EQ(calls.size(), expected.size());
        for (std::size_t index = 0; index < calls.size(); ++index) {
            SCOPED_TRACE(index);
            EXPECT_EQ(calls[index].operation, expected[index].operation);
            EXPECT_EQ(calls[index].hostTime, expected[index].hostTime);
            EXPECT_EQ(calls[index].sampleRate, expected[index].sampleRate);
            EXPECT_EQ(calls[index].samples, expected[index].samples);
        }
    }
}

TEST_F(RecordingControllerTest, TheTimelineFollowsTheClockAndTheLongestTickGapIsLogged) {
    controller->start(id, RecordingOrigin::manual);
    // Waits for a tick at the start time before moving the clock. Without it the first tick might
    // already see the advanced clock, and there would be no gap to measure.
    writer()->waitForTimeline(recordingStartHostTime);
    platform->clock.advance(HostClock::fromNanos(37'250'000));
    // Waits until a tick has seen the jump. The gap is 37,250,000 ns, which the log must give as
    // 37.250000 ms.
    writer()->waitForTimeline(recordingStartHostTime + HostClock::fromNanos(37'250'000));

    controller->stop(id);

    EXPECT_FALSE(logLinesContaining("recording ended maxDrainTickIntervalMs=37.250000").empty());
    // The file ends where the clock stood when it was stopped.
    const auto calls = writer()->calls();
    ASSERT_EQ(calls.back().operation, Operation::finish);
    EXPECT_EQ(calls.back().hostTime, recordingStartHostTime + HostClock::fromNanos(37'250'000));
}

TEST_F(RecordingControllerTest, OverflowsAndLateFramesReachTheStatisticsAndTheLossLine) {
    // Stands for what the writer reports at the end. Each value differs from its counterpart on
    // the other channel, so swapped sides would be noticed.
    WriterReport report;
    report.durationSeconds = 2.5;
    report.leftPeakDBFS = -6;
    report.rightPeakDBFS = -12;
    report.leftFrames = 120000;
    report.rightFrames = 119000;
    report.leftLateFrames = 480;
    report.rightLateFrames = 96;
    writer()->setReport(report);
    controller->start(id, RecordingOrigin::manual);
    // Overflows come from the sources, not from the writer's report, so the statistics have to
    // join both origins.
    microphone()->addOverflows(3);
    systemTap()->addOverflows(2);

    const StopResult result = controller->stop(id);

    EXPECT_EQ(result.durationSeconds, 2.5);
    const CaptureStatistics& statistics = result.statistics;
    EXPECT_EQ(statistics.leftPeakDBFS, -6);
    EXPECT_EQ(statistics.rightPeakDBFS, -12);
    EXPECT_EQ(statistics.leftFrames, 120000);
    EXPECT_EQ(statistics.rightFrames, 119000);
    EXPECT_EQ(statistics.leftLateFrames, 480);
    EXPECT_EQ(statistics.rightLateFrames, 96);
    EXPECT_EQ(statistics.microphoneOverflowCount, 3);
    EXPECT_EQ(statistics.systemOverflowCount, 2);
    // Lost audio counts as data loss but not as a lifecycle error.
    EXPECT_EQ(statistics.lifecycleError, std::nullopt);
    EXPECT_TRUE(statistics.hasDataLoss());
    // At 48 kHz, 480 late frames are 480 / 48 = 10 ms and 96 frames are 2 ms.
    EXPECT_FALSE(logLinesContaining("capture loss leftLateFrames=480 leftLateMs=10.000000 "
                                    "rightLateFrames=96 rightLateMs=2.000000 micOverflows=3 "
                                    "systemOverflows=2")
                     .empty());
}

TEST_F(RecordingControllerTest, MicrophoneAudioArrivingAfterItsPlaceWasWrittenCountsAsLate) {
    const auto backend = std::make_shared<FakeAssetWriterBackend>();
    platform->locked([&] {
        platform->writerFactory = [backend](const std::filesystem::path& url,
                                            HostTime startHostTime, AlignedBlockHandler handler) {
            return StereoWriter::make({.url = url,
                                       .startHostTime = startHostTime,
                                       .maximumPendingFrames = 144000,
                                       .alignedBlockHandler = std::move(handler),
                                       .backend = backend});
        };
        return 0;
    });
    testing::WrittenFrames written;
    controller->start(id, RecordingOrigin::manual, written.handler());

    for (int chunk = 0; chunk < 10; ++chunk) {
        systemTap()->deliver(secondsAfterStart(chunk * 0.05), 48000, constant(0.5f, 2400));
    }
    // Read before the clock moves on: a tick that came before the chunks has held the output
    // at the clock, and the clock alone must not write the system audio's place first.
    systemTap()->waitUntilDrained();
    platform->clock.set(secondsAfterStart(0.5));
    ASSERT_TRUE(written.waitFor(24000));
    microphone()->deliver(secondsAfterStart(0.1), 48000, constant(0.5f, 2400));
    microphone()->deliver(secondsAfterStart(0.15), 48000, constant(0.5f, 2400));

    const StopResult result = controller->stop(id);

    EXPECT_EQ(result.statistics.leftLateFrames, 4800);
    EXPECT_EQ(result.statistics.rightLateFrames, 0);
    EXPECT_EQ(result.statistics.rightFrames, 24000);
    EXPECT_TRUE(result.statistics.hasDataLoss());
    EXPECT_DOUBLE_EQ(result.durationSeconds, 0.5);
}

}  // namespace
}  // namespace talmeric::testing
