#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "TalmericCapture/Writing/StereoWriterTestSupport.hpp"

namespace talmeric::testing {
namespace {

// Frame values that tell frames apart: exact in float for every frame of these tests.
float marker(std::int64_t frame) {
    return static_cast<float>(frame) / 65'536.0f;
}

std::vector<float> markers(std::int64_t firstFrame, std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        values[static_cast<std::size_t>(i)] = marker(firstFrame + i);
    return values;
}

TEST_F(StereoWriterTest, AdvancesBehindASingleStreamByTheHoldbackWithTheOtherChannelSilent) {
    const auto writer = makeWriter({.holdbackSeconds = 0.01});  // 480 frames
    writer->appendLeft(*constantBuffer(0.25f, 4800), hostTimeAt(0));

    EXPECT_EQ(backend->appendedFrameCount(), 4800 - 480);
    const auto left = backend->channel(0);
    const auto right = backend->channel(1);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.25f; }));
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0f; }));

    // The clock alone moves output on, again keeping the holdback.
    writer->advanceTimeline(hostTimeAt(9600));
    EXPECT_EQ(backend->appendedFrameCount(), 9600 - 480);
}

TEST_F(StereoWriterTest, WritesUpToTheCommonEndOfBothStreamsWithoutWaitingForTheHoldback) {
    const auto writer = makeWriter({.holdbackSeconds = 2.0});
    writer->appendLeft(*constantBuffer(0.5f, 4800), hostTimeAt(0));
    EXPECT_EQ(backend->appendedFrameCount(), 0);
    writer->appendRight(*constantBuffer(-0.5f, 2400), hostTimeAt(0));
    EXPECT_EQ(backend->appendedFrameCount(), 2400);
}

// Audio from before the start is no part of the recording: a buffer wholly before it is
// dropped, one that straddles it keeps what came after, from frame 0. Placed whole at frame
// 0, its later audio would lie past where it was captured, over the stream's next buffer.
TEST_F(StereoWriterTest, MapsHostTimesOntoTheTimelineFromTheStart) {
    const auto writer = makeWriter({});
    writer->appendRight(*monoBuffer({0.25f, 0.25f}), startHostTime - 1'000'000'000);
    // 1 ms (48 frames) before the start, then 48 frames after it.
    std::vector<float> straddling(96, 0.5f);
    std::fill(straddling.begin() + 48, straddling.end(), 0.6f);
    writer->appendRight(*monoBuffer(straddling), startHostTime - 1'000'000);
    writer->appendRight(*monoBuffer(std::vector<float>(48, 0.7f)), startHostTime + 1'000'000);
    writer->appendRight(*monoBuffer({0.75f, 0.0f}), startHostTime + 1'000'000'000);
    const auto right = backend->channel(1);
    ASSERT_EQ(right.size(), 48'002u);
    EXPECT_TRUE(std::all_of(right.begin(), right.begin() + 48, [](float v) { return v == 0.6f; }));
    EXPECT_TRUE(
        std::all_of(right.begin() + 48, right.begin() + 96, [](float v) { return v == 0.7f; }));
    EXPECT_EQ(right[48'000], 0.75f);
    EXPECT_EQ(std::count_if(right.begin(), right.end(), [](float v) { return v != 0; }), 97);
    EXPECT_EQ(writer->laneCountersForTesting(false).overlapFrames, 0);
    EXPECT_EQ(writer->laneCountersForTesting(false).lateFrames, 0);
}

// A 44.1 kHz microphone is resampled in chunks whose output trails their input; placed where
// that output belongs, it joins without gaps and lines up with 48 kHz system audio.
TEST_F(StereoWriterTest, AlignsAResampledMicrophoneWithSystemAudio) {
    const double pulseSeconds = 0.512'345;
    const auto pulse = [pulseSeconds](double t) {
        const double x = (t - pulseSeconds) / 0.0002;
        return static_cast<float>(0.8 * std::exp(-x * x));
    };
    const auto writer = makeWriter({.holdbackSeconds = 0.1});
    std::int64_t left = 0;
    std::int64_t right = 0;
    const auto hostTimeOf = [](std::int64_t frame, double rate) {
        return startHostTime + static_cast<HostTime>(std::llround(frame / rate * 1e9));
    };
    while (left < 44'100 || right < 48'000) {
        const bool leftFirst = hostTimeOf(left, 44'100) <= hostTimeOf(right, 48'000);
        const std::int64_t count = leftFirst ? 1024 : 480;
        const double rate = leftFirst ? 44'100 : 48'000;
        std::int64_t& next = leftFirst ? left : right;
        std::vector<float> samples(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) samples[i] = pulse((next + i) / rate);
        const auto buffer = monoBuffer(samples, rate);
        if (leftFirst) {
            writer->appendLeft(*buffer, hostTimeOf(next, rate));
        } else {
            writer->appendRight(*buffer, hostTimeOf(next, rate));
        }
        next += count;
    }
    const auto counters = writer->laneCountersForTesting(true);
    EXPECT_EQ(counters.gapFrames, 0);
    EXPECT_EQ(counters.overlapFrames + counters.lateFrames, 0);
    writer->finish(hostTimeOf(48'000, 48'000));

    const auto peak = [](const std::vector<float>& values) {
        return std::max_element(values.begin(), values.end()) - values.begin();
    };
    const double expected = pulseSeconds * 48'000;
    EXPECT_NEAR(static_cast<double>(peak(backend->channel(0))), expected, 1.0);
    EXPECT_NEAR(static_cast<double>(peak(backend->channel(1))), expected, 1.0);
}

// Audio for frames already written is dropped and lost: it counts as late, whether its
// channel had filled those frames itself or not. Only a wobble of a frame or two over the
// channel's own previous chunk is no loss (its time stamps moved, not its audio).
TEST_F(StereoWriterTest, DropsAudioForFramesAlreadyWrittenAndCountsItAsLateUnlessItWobbles) {
    const auto writer = makeWriter({});
    writer->appendLeft(*constantBuffer(0.5f, 4800), hostTimeAt(0));
    // One frame back: a wobble, taken as the stream's continuation.
    writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(4799));
    // 50 ms back over its own written audio: a timeline that jumped.
    writer->appendLeft(*constantBuffer(1.0f, 480), hostTimeAt(2400));
    writer->appendRight(*constantBuffer(1.0f, 480), hostTimeAt(2400));
    const auto left = backend->channel(0);
    const auto right = backend->channel(1);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.5f; }));
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0f; }));
    const auto counters = writer->laneCountersForTesting(true);
    EXPECT_EQ(counters.overlapFrames, 0);
    EXPECT_EQ(counters.gapFrames, 0);

    const auto report = writer->finish(hostTimeAt(5280));
    EXPECT_EQ(report.leftFrames, 5760);
    EXPECT_EQ(report.leftLateFrames, 480);
    EXPECT_EQ(report.rightFrames, 480);
    EXPECT_EQ(report.rightLateFrames, 480);
    EXPECT_DOUBLE_EQ(report.durationSeconds, 0.11);
    EXPECT_EQ(backend->finishCallCount(), 1);
}

// A sink's monitor stamps its audio with the time it will be heard, seconds ahead of the
// clock: the microphone's audio, which comes as it is captured, must not be late for it.
TEST_F(StereoWriterTest, AudioStampedAheadOfTheClockDoesNotHurryTheOtherChannel) {
    const auto writer = makeWriter({.holdbackSeconds = 2.0});
    writer->appendLeft(*constantBuffer(0.5f, 48'000), hostTimeAt(0));
    writer->advanceTimeline(hostTimeAt(48'000));
    // The system audio, heard 2 s from now: counted from it, the holdback would have passed
    // the microphone's next chunk before it came.
    writer->appendRight(*constantBuffer(0.25f, 4'800), hostTimeAt(48'000 + 96'000));
    writer->appendLeft(*constantBuffer(0.5f, 4'800), hostTimeAt(48'000));
    EXPECT_EQ(writer->laneCountersForTesting(true).lateFrames, 0);
    EXPECT_EQ(backend->appendedFrameCount(), 52'800);
}

TEST_F(StereoWriterTest, ReportsEveryWrittenBlockInOrderWithoutGaps) {
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "with echo cancellation" : "without echo cancellation");
        backend = std::make_shared<FakeAssetWriterBackend>();
        HandledBlocks blocks;
        auto factory = echo ? ScriptedAEC3Processor::factory({}, echoLog) : nullptr;
        const auto writer = StereoWriter::make({.url = "unused.m4a",
                                                .startHostTime = startHostTime,
                                                .holdbackSeconds = 0.05,
                                                .maximumPendingFrames = 144'000,
                                                .alignedBlockHandler = blocks.handler(),
                                                .backend = backend,
                                                .echoProcessorFactory = factory});
        // Uneven chunks on both channels, a busy file writer for a while, a stream reset.
        std::int64_t leftFrame = 0;
        std::int64_t rightFrame = 100;
        const std::int64_t leftSizes[] = {1024, 333, 4000, 17, 960};
        const std::int64_t rightSizes[] = {480, 480, 2000, 5000, 1};
        for (int round = 0; round < 6; ++round) {
            backend->setReady(round % 3 != 1);
            for (int i = 0; i < 5; ++i) {
                writer->appendLeft(*constantBuffer(0.1f, leftSizes[i]), hostTimeAt(leftFrame));
                leftFrame += leftSizes[i];
                writer->appendRight(*constantBuffer(0.2f, rightSizes[i]), hostTimeAt(rightFrame));
                rightFrame += rightSizes[i] + 7;
            }
            if (round == 2) writer->resetRightStream();
        }
        backend->setReady(true);
        const auto report = writer->finish(hostTimeAt(std::max(leftFrame, rightFrame) + 1000));

        const auto written = blocks.blocks();
        const auto appended = backend->appended();
        ASSERT_EQ(written.size(), appended.size());
        std::int64_t expectedFirst = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].first, expectedFirst) << "block " << i;
            EXPECT_EQ(appended[i].presentationTime, (MediaTime{written[i].first, 48'000}));
            EXPECT_EQ(appended[i].duration, (MediaTime{1, 48'000}));
            EXPECT_LE(written[i].second, echo ? 480 : 4096);
            expectedFirst = written[i].first + written[i].second;
        }
        EXPECT_EQ(expectedFirst, std::llround(report.durationSeconds * 48'000));
    }
}

// A writer that renders in batches writes what one that renders at once writes, sample for
// sample and through the echo processor alike, only later: nothing before a batch is due, and
// everything at a pause and at the finish.
TEST_F(StereoWriterTest, RendersLiveOutputInBatchesThatChangeNothingInTheFile) {
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "with echo cancellation" : "without echo cancellation");
        struct Run {
            std::shared_ptr<FakeAssetWriterBackend> backend;
            std::vector<std::int64_t> writtenAfterEachStep;
        };
        const auto record = [&](std::int64_t batchFrames) {
            backend = std::make_shared<FakeAssetWriterBackend>();
            Options options{.holdbackSeconds = 0.5, .renderBatchFrames = batchFrames};
            if (echo) options.echo = ScriptedAEC3Processor::Script{};
            const auto writer = makeWriter(options);
            Run run{backend, {}};
            const auto step = [&] {
                run.writtenAfterEachStep.push_back(backend->appendedFrameCount());
            };
            // Uneven chunks on both channels, then the microphone alone, a pause and a resume.
            std::int64_t left = 0;
            std::int64_t right = 30;
            for (const std::int64_t frames : {1024, 512, 1000, 2048, 700, 1024, 96}) {
                writer->appendLeft(*monoBuffer(markers(left, frames)), hostTimeAt(left));
                writer->appendRight(*monoBuffer(markers(right + 7, frames)), hostTimeAt(right));
                left += frames;
                right += frames;
                step();
            }
            // The clock moves output on past the common end, into the holdback.
            writer->advanceTimeline(hostTimeAt(left + 30'000));
            step();
            writer->pause(hostTimeAt(left + 31'000));
            step();
            writer->resume(hostTimeAt(left + 48'000));
            writer->appendLeft(*monoBuffer(markers(0, 3000)), hostTimeAt(left + 48'000));
            step();
            writer->finish(hostTimeAt(left + 52'000));
            step();
            EXPECT_EQ(writer->laneCountersForTesting(true).lateFrames, 0);
            EXPECT_EQ(writer->laneCountersForTesting(false).lateFrames, 0);
            return run;
        };
        const Run atOnce = record(0);
        const Run batched = record(4800);

        EXPECT_EQ(batched.backend->channel(0), atOnce.backend->channel(0));
        EXPECT_EQ(batched.backend->channel(1), atOnce.backend->channel(1));
        const auto& late = batched.writtenAfterEachStep;
        const auto& early = atOnce.writtenAfterEachStep;
        ASSERT_EQ(late.size(), early.size());
        // Before the first batch is due nothing is written; after it, never more than a batch
        // behind; at the pause and the finish, all of it.
        EXPECT_EQ(late[0], 0);
        EXPECT_GT(early[0], 0);
        for (std::size_t i = 0; i < late.size(); ++i) {
            EXPECT_LE(late[i], early[i]) << "step " << i;
            EXPECT_LT(early[i] - late[i], 4800 + 480) << "step " << i;
        }
        EXPECT_EQ(late[8], early[8]) << "the pause wrote everything before it";
        EXPECT_EQ(late.back(), early.back()) << "the finish wrote everything";
    }
}

TEST_F(StereoWriterTest, EchoStageBlocksFillTenMillisecondFramesAndRestartExactlyAtAStreamReset) {
    const auto writer =
        makeWriter({.holdbackSeconds = 0.1, .echo = ScriptedAEC3Processor::Script{.gain = 1.0f}});
    // Only the microphone delivers, so output stays 4800 frames behind it.
    for (std::int64_t frame = 0; frame < 10'000; frame += 1000) {
        writer->appendLeft(*monoBuffer(markers(frame, 1000)), hostTimeAt(frame));
    }
    EXPECT_EQ(writer->nextOutputFrameForTesting(), 5200);
    // Two resets at the same position schedule one restart, at the end of the old stream.
    writer->resetLeftStream();
    writer->resetLeftStream();
    for (std::int64_t frame = 10'000; frame < 20'000; frame += 1000) {
        writer->appendLeft(*monoBuffer(markers(frame, 1000)), hostTimeAt(frame));
    }
    const auto report = writer->finish(hostTimeAt(20'000));
    EXPECT_DOUBLE_EQ(report.durationSeconds, 20'000.0 / 48'000);

    std::lock_guard lock(echoLog->mutex);
    EXPECT_EQ(echoLog->processorsMade, 2);
    // The first processor saw whole 10 ms frames from frame 0 on; the second starts at 10000.
    std::int64_t expectedFrame = 0;
    int processor = 1;
    for (const auto& [number, firstSample] : echoLog->firstMicrophoneSamples) {
        if (number != processor) {
            EXPECT_EQ(expectedFrame, 10'080) << "the first processor saw frames past the reset";
            processor = number;
            expectedFrame = 10'000;
        }
        EXPECT_EQ(firstSample, marker(expectedFrame));
        expectedFrame += 480;
    }
    EXPECT_EQ(processor, 2);

    // No written block crosses the reset frame, and the audio is intact across it.
    for (const auto& block : backend->appended()) {
        const std::int64_t first = block.presentationTime.value;
        EXPECT_FALSE(first < 10'000 && first + block.sampleCount > 10'000) << "block at " << first;
    }
    EXPECT_EQ(backend->channel(0), markers(0, 20'000));
}

TEST_F(StereoWriterTest, FailsWithBackpressureOnceTheQueueWouldExceedItsBound) {
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "with echo cancellation" : "without echo cancellation");
        backend = std::make_shared<FakeAssetWriterBackend>();
        backend->setReady(false);
        Options options{.maximumPendingFrames = 1000};
        if (echo) options.echo = ScriptedAEC3Processor::Script{.gain = 1.0f};
        const auto writer = makeWriter(options);

        writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(0));
        writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(480));
        const auto error =
            writerErrorOf([&] { writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(960)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, WriterError::backpressureExceeded(1000));
        EXPECT_EQ(error->description(), "writer backpressure exceeded 1000 frames");

        // Terminal: later input fails with the same error.
        EXPECT_EQ(writerErrorOf([&] { writer->advanceTimeline(hostTimeAt(2000)); }), error);
        EXPECT_EQ(writerErrorOf([&] { writer->checkHealth(); }), error);

        // A finish still writes what is queued and closes the file at the frame reached.
        backend->setReady(true);
        const auto report = writer->finish(hostTimeAt(5000));
        EXPECT_DOUBLE_EQ(report.durationSeconds, 960.0 / 48'000);
        EXPECT_EQ(backend->appendedFrameCount(), 960);
        EXPECT_EQ(backend->finishCallCount(), 1);
    }
}

TEST_F(StereoWriterTest, RefusesANewSampleRateButStaysUsableUntilTheStreamIsReset) {
    const auto writer = makeWriter({.holdbackSeconds = 0.5});
    writer->appendLeft(*constantBuffer(0.1f, 480), hostTimeAt(0));
    const auto error = writerErrorOf(
        [&] { writer->appendLeft(*constantBuffer(0.1f, 441, 44'100), hostTimeAt(480)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, WriterError::formatChanged());
    EXPECT_EQ(error->description(), "input sample rate changed during recording");

    EXPECT_NO_THROW(writer->checkHealth());
    EXPECT_NO_THROW(writer->appendRight(*constantBuffer(0.1f, 480), hostTimeAt(0)));
    writer->resetLeftStream();
    EXPECT_NO_THROW(writer->appendLeft(*constantBuffer(0.1f, 441, 44'100), hostTimeAt(480)));
}

TEST_F(StereoWriterTest, RecordsARefusedAppendAsTheTerminalError) {
    struct Case {
        std::optional<std::string> statusAfterRefusal;
        std::string description;
    };
    for (const Case& c : {Case{std::nullopt, "asset writer failed: append returned false"},
                          Case{"disk full", "asset writer failed: disk full"}}) {
        SCOPED_TRACE(c.description);
        backend = std::make_shared<FakeAssetWriterBackend>();
        const auto writer = makeWriter({});
        backend->setAppendResult(false, c.statusAfterRefusal);
        const auto error =
            writerErrorOf([&] { writer->appendLeft(*constantBuffer(0.1f, 480), hostTimeAt(0)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);

        backend->setAppendResult(true);
        backend->setStatusError(std::nullopt);
        EXPECT_EQ(
            writerErrorOf([&] { writer->appendRight(*constantBuffer(0.1f, 480), hostTimeAt(0)); }),
            error);
        // A broken writer does not close the file.
        EXPECT_EQ(writerErrorOf([&] { writer->finish(hostTimeAt(960)); }), error);
        EXPECT_EQ(backend->finishCallCount(), 0);
    }
}

TEST_F(StereoWriterTest, RecordsABackendStatusErrorAsTheTerminalError) {
    const auto writer = makeWriter({});
    writer->appendLeft(*constantBuffer(0.1f, 480), hostTimeAt(0));
    backend->setStatusError("disk full");
    const auto error = writerErrorOf([&] { writer->checkHealth(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "asset writer failed: disk full");
    backend->setStatusError(std::nullopt);
    EXPECT_EQ(
        writerErrorOf([&] { writer->appendLeft(*constantBuffer(0.1f, 480), hostTimeAt(480)); }),
        error);
    EXPECT_EQ(writerErrorOf([&] { writer->pause(hostTimeAt(960)); }), error);
}

TEST_F(StereoWriterTest, RestoresTheUnprocessedMicrophoneOfQueuedBlocksWhenEchoCancellationFails) {
    struct Case {
        bool backendReady;
        // Left value of each of the five 10 ms frames in the file.
        std::vector<float> expected;
    };
    // Processed frames carry half the microphone; the third frame fails.
    for (const Case& c : {Case{true, {0.4f, 0.4f, 0.8f, 0.8f, 0.8f}},
                          Case{false, {0.8f, 0.8f, 0.8f, 0.8f, 0.8f}}}) {
        SCOPED_TRACE(c.backendReady ? "blocks already written stay processed"
                                    : "queued blocks get the microphone back");
        backend = std::make_shared<FakeAssetWriterBackend>();
        backend->setReady(c.backendReady);
        // Unique per run, so that repeated runs do not see each other's line in the log.
        static int run = 0;
        const std::string reason = std::string(c.backendReady ? "ready" : "busy") +
                                   "-backend failure " + std::to_string(++run);
        const auto writer = makeWriter({.echo = ScriptedAEC3Processor::Script{
                                            .gain = 0.5f, .failOnCall = 3, .failureText = reason}});
        EXPECT_EQ(writer->echoCancellationFailure(), std::nullopt);
        for (std::int64_t frame = 0; frame < 2400; frame += 480) {
            writer->appendLeft(*constantBuffer(0.8f, 480), hostTimeAt(frame));
        }
        EXPECT_EQ(writer->echoCancellationFailure(), reason);
        backend->setReady(true);
        writer->finish(hostTimeAt(2400));

        const auto left = backend->channel(0);
        ASSERT_EQ(left.size(), 2400u);
        for (std::size_t frame = 0; frame < 5; ++frame) {
            EXPECT_EQ(left[frame * 480], c.expected[frame]) << "10 ms frame " << frame;
            EXPECT_EQ(left[frame * 480 + 479], c.expected[frame]) << "10 ms frame " << frame;
        }
        const auto lines = RotatingLogStore::shared()->tail(512);
        const std::string expectedLine =
            "AEC3 disabled for remainder of recording reason=" + reason;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find(expectedLine) != std::string::npos;
                                }),
                  1);
    }
}

TEST_F(StereoWriterTest, AFailingEchoFactoryOnlyDisablesEchoCancellation) {
    const auto writer = makeWriter(
        {.echo = ScriptedAEC3Processor::Script{.failureText = "no canceller", .failCreation = 1}});
    EXPECT_EQ(writer->echoCancellationFailure(), "no canceller");
    writer->appendLeft(*constantBuffer(0.8f, 960), hostTimeAt(0));
    writer->finish(hostTimeAt(960));
    const auto left = backend->channel(0);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.8f; }));
}

TEST_F(StereoWriterTest, SampleBufferErrorTextsNameTheStepAndStatus) {
    EXPECT_EQ(WriterError::sampleBufferCreationFailed("create audio sample buffer",
                                                      SampleBuffer::invalidParameter)
                  .description(),
              "create audio sample buffer failed: invalid parameter");
    EXPECT_EQ(WriterError::invalidFormat().description(),
              "writer received an invalid audio format");
    EXPECT_EQ(WriterError::conversionFailed().description(), "audio conversion failed");
    EXPECT_STREQ(WriterError::alreadyFinished().what(), "writer is already finishing or finished");
}

TEST_F(StereoWriterTest, RefusesANonPositivePendingBound) {
    const auto error = writerErrorOf([&] { makeWriter({.maximumPendingFrames = 0}); });
    EXPECT_EQ(error, WriterError::invalidFormat());
}

}  // namespace
}  // namespace talmeric::testing
