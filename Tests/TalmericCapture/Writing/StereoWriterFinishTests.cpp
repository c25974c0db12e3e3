#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "TalmericCapture/Writing/StereoWriterTestSupport.hpp"

namespace talmeric::testing {
namespace {

using namespace std::chrono_literals;

bool allEqual(const std::vector<float>& values, std::int64_t from, std::int64_t to, float value) {
    return std::all_of(values.begin() + from, values.begin() + to,
                       [value](float v) { return v == value; });
}

TEST_F(StereoWriterTest, PauseCutsThePausedIntervalOutOfTheFile) {
    const auto writer = makeWriter({});
    writer->appendLeft(*constantBuffer(0.1f, 4800), hostTimeAt(0));

    // Everything up to the pause point is written, without holdback.
    EXPECT_DOUBLE_EQ(writer->pause(hostTimeAt(9600)), 0.2);
    EXPECT_DOUBLE_EQ(writer->pause(hostTimeAt(20'000)), 0.2);
    EXPECT_EQ(backend->appendedFrameCount(), 9600);
    writer->appendLeft(*constantBuffer(0.9f, 480), hostTimeAt(12'000));  // dropped
    writer->advanceTimeline(hostTimeAt(30'000));                         // nothing moves

    const HostTime resumeHostTime = hostTimeAt(100'000);
    EXPECT_DOUBLE_EQ(writer->resume(resumeHostTime), 0.2);
    // Without a pause, resume only reports the position.
    EXPECT_DOUBLE_EQ(writer->resume(resumeHostTime + 500'000'000), 0.7);

    // A buffer that ends before the resume is dropped; one a second after it lands a second
    // after the pause frame.
    writer->appendLeft(*constantBuffer(0.9f, 480), resumeHostTime - 20'000'000);
    writer->appendLeft(*constantBuffer(0.3f, 480), resumeHostTime + 1'000'000'000);
    const auto report = writer->finish(resumeHostTime + 1'010'000'000);

    const auto left = backend->channel(0);
    ASSERT_EQ(left.size(), 9600u + 48'480u);
    EXPECT_TRUE(allEqual(left, 0, 4800, 0.1f));
    EXPECT_TRUE(allEqual(left, 4800, 57'600, 0.0f));
    EXPECT_TRUE(allEqual(left, 57'600, 58'080, 0.3f));
    EXPECT_DOUBLE_EQ(report.durationSeconds, 58'080.0 / 48'000);
    EXPECT_EQ(report.leftFrames, 4800 + 480);
}

TEST_F(StereoWriterTest, TrimsTheAudioOfABufferThatStartsBeforeTheResume) {
    struct Case {
        double sampleRate;
        std::int64_t trimmedFrames;  // 10 ms
    };
    for (const Case& c : {Case{48'000, 480}, Case{44'100, 441}}) {
        SCOPED_TRACE(c.sampleRate);
        backend = std::make_shared<FakeAssetWriterBackend>();
        const auto writer = makeWriter({});
        writer->pause(hostTimeAt(4800));
        const HostTime resumeHostTime = hostTimeAt(100'000);
        writer->resume(resumeHostTime);

        // The part before the resume is loud, the rest quiet: only the quiet part may remain.
        std::vector<float> samples(static_cast<std::size_t>(2 * c.trimmedFrames), 0.25f);
        std::fill(samples.begin(), samples.begin() + c.trimmedFrames, 1.0f);
        writer->appendLeft(*monoBuffer(samples, c.sampleRate), resumeHostTime - 10'000'000);
        // More of the quiet part, so that the resampler lets the first buffer's audio out.
        for (int i = 1; i <= 10; ++i) {
            writer->appendLeft(*constantBuffer(0.25f, c.trimmedFrames, c.sampleRate),
                               resumeHostTime + static_cast<HostTime>(i) * 10'000'000);
        }
        const auto report = writer->finish(resumeHostTime + 110'000'000);

        // A single loud frame left over would show as a peak near full scale.
        EXPECT_LT(report.leftPeakDBFS, 20 * std::log10(0.3));
        EXPECT_GT(report.leftFrames, 3000);  // the resampler still holds its last few hundred
        const auto left = backend->channel(0);
        ASSERT_EQ(left.size(), 4800u + 5280u);
        EXPECT_TRUE(allEqual(left, 0, 4800, 0.0f));
        // The quiet part starts right at the pause frame.
        EXPECT_GT(left[4800], 0.2f);
        if (c.sampleRate == 48'000) {
            EXPECT_TRUE(allEqual(left, 4800, 4800 + 5280, 0.25f));
            EXPECT_EQ(report.leftFrames, 5280);
        }
    }
}

// A pause keeps the echo path as it was, so the processor keeps what it learnt; only a
// source replaced before the pause, whose new audio has yet to come, restarts it.
TEST_F(StereoWriterTest, PausingFlushesTheEchoStageAndKeepsItsProcessorUnlessASourceWasReplaced) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "a source replaced before the pause" : "the same sources");
        backend = std::make_shared<FakeAssetWriterBackend>();
        echoLog = std::make_shared<ScriptedAEC3Processor::Log>();
        const auto writer = makeWriter({.echo = ScriptedAEC3Processor::Script{.gain = 1.0f}});
        writer->appendLeft(*constantBuffer(0.5f, 500), hostTimeAt(0));
        EXPECT_EQ(backend->appendedFrameCount(), 480);  // 20 frames wait in the stage
        if (replaced) writer->resetLeftStream();
        writer->pause(hostTimeAt(500));
        EXPECT_EQ(backend->appendedFrameCount(), 500);
        std::lock_guard lock(echoLog->mutex);
        EXPECT_EQ(echoLog->processorsMade, replaced ? 2 : 1);
    }
}

TEST_F(StereoWriterTest, MutesTheMicrophoneOverItsRangesIncludingTheEchoCancellerDelay) {
    struct Case {
        const char* name;
        bool echo;
        std::vector<std::pair<bool, std::int64_t>> calls;  // (muted, frame)
        std::int64_t mutedFrom;
        std::int64_t mutedTo;
    };
    const Case cases[] = {
        {"with echo cancellation the mute covers its delay",
         true,
         {{true, 1000}, {false, 2000}},
         1000,
         2430},
        {"without echo cancellation", false, {{true, 1000}, {false, 2000}}, 1000, 2000},
        {"a mute where the last one ended reopens it",
         false,
         {{true, 1000}, {false, 2000}, {true, 2000}},
         1000,
         4800},
        {"a mute that touches the delayed end reopens it",
         true,
         {{true, 1000}, {false, 2000}, {true, 2200}},
         1000,
         4800},
        {"a second mute keeps the first start",
         false,
         {{true, 1000}, {true, 1500}, {false, 2000}},
         1000,
         2000},
        {"an unmute without a mute changes nothing",
         false,
         {{true, 1000}, {false, 2000}, {false, 3000}},
         1000,
         2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeAssetWriterBackend>();
        // Held back until both channels are there, so that both are written whole.
        Options options{.holdbackSeconds = 2.0};
        if (c.echo)
            options.echo = ScriptedAEC3Processor::Script{.gain = 1.0f, .outputDelayFrames = 430};
        const auto writer = makeWriter(options);
        for (const auto& [muted, frame] : c.calls) writer->setLeftMuted(muted, hostTimeAt(frame));
        writer->appendLeft(*constantBuffer(0.5f, 4800), hostTimeAt(0));
        writer->appendRight(*constantBuffer(0.5f, 4800), hostTimeAt(0));
        writer->finish(hostTimeAt(4800));

        const auto left = backend->channel(0);
        const auto right = backend->channel(1);
        ASSERT_EQ(left.size(), 4800u);
        EXPECT_TRUE(allEqual(left, 0, c.mutedFrom, 0.5f));
        EXPECT_TRUE(allEqual(left, c.mutedFrom, c.mutedTo, 0.0f));
        EXPECT_TRUE(allEqual(left, c.mutedTo, 4800, 0.5f));
        EXPECT_TRUE(allEqual(right, 0, 4800, 0.5f));
    }
}

TEST_F(StereoWriterTest, RendersSilenceUpToTheStopFrameAndClosesTheFile) {
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "with echo cancellation" : "without echo cancellation");
        backend = std::make_shared<FakeAssetWriterBackend>();
        Options options{.holdbackSeconds = 2.0};
        if (echo) options.echo = ScriptedAEC3Processor::Script{.gain = 1.0f};
        const auto writer = makeWriter(options);
        writer->appendLeft(*constantBuffer(0.5f, 500), hostTimeAt(0));
        const auto report = writer->finish(hostTimeAt(48'000));

        EXPECT_DOUBLE_EQ(report.durationSeconds, 1.0);
        const auto left = backend->channel(0);
        ASSERT_EQ(left.size(), 48'000u);
        EXPECT_TRUE(allEqual(left, 0, 500, 0.5f));
        EXPECT_TRUE(allEqual(left, 500, 48'000, 0.0f));
        EXPECT_EQ(backend->finishCallCount(), 1);
    }
}

TEST_F(StereoWriterTest, FinishWaitsForABusyFileWriter) {
    backend->setReady(false);
    const auto writer = makeWriter({});
    writer->appendLeft(*constantBuffer(0.5f, 4800), hostTimeAt(0));
    EXPECT_EQ(backend->appendedFrameCount(), 0);

    const std::int64_t queriesBefore = backend->readinessQueryCount();
    auto finished =
        std::async(std::launch::async, [&] { return writer->finish(hostTimeAt(9600)); });
    // Let the writer poll the busy file writer a few times before it becomes ready.
    while (backend->readinessQueryCount() < queriesBefore + 5) std::this_thread::yield();
    EXPECT_EQ(backend->finishCallCount(), 0);
    backend->setReady(true);

    const auto report = finished.get();
    EXPECT_DOUBLE_EQ(report.durationSeconds, 0.2);
    EXPECT_EQ(backend->appendedFrameCount(), 9600);
    EXPECT_EQ(backend->finishCallCount(), 1);
}

// A file writer that drains its queue on a thread of its own turns ready and busy at any
// moment. A finish that meets a full queue waits for it to empty rather than pushing a large
// block after a small one was taken and failing with backpressure.
TEST_F(StereoWriterTest, FinishWaitsForTheQueueToEmptyWhenTheFileWriterFlipsReadiness) {
    backend->setReady(false);
    const auto writer = makeWriter({.maximumPendingFrames = 1000});
    writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(0));
    writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(480));
    // Busy when the finish first drains, ready when it looks again, busy after one block.
    backend->setReadinessScript({false, true, true, false});
    backend->setReady(true);

    const auto report = writer->finish(hostTimeAt(2960));
    EXPECT_DOUBLE_EQ(report.durationSeconds, 2960.0 / 48'000);
    EXPECT_EQ(backend->appendedFrameCount(), 2960);
    EXPECT_EQ(backend->finishCallCount(), 1);
}

TEST_F(StereoWriterTest, FinishFailsForAStopTimeBeforeTheWrittenTimeline) {
    const auto writer = makeWriter({});
    writer->appendLeft(*constantBuffer(0.5f, 4800), hostTimeAt(0));
    const auto error = writerErrorOf([&] { writer->finish(hostTimeAt(2400)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, WriterError::invalidStopTime());
    EXPECT_EQ(error->description(), "stop time precedes the written timeline");
    EXPECT_EQ(backend->finishCallCount(), 0);
    EXPECT_EQ(writerErrorOf([&] { writer->finish(hostTimeAt(9600)); }),
              WriterError::alreadyFinished());
}

TEST_F(StereoWriterTest, FinishReportsTheFileWritersFailureAndTimeout) {
    struct Case {
        FakeAssetWriterBackend::FinishMode mode;
        std::string description;
    };
    for (const Case& c :
         {Case{FakeAssetWriterBackend::FinishMode::never, "asset writer finalization timed out"},
          Case{FakeAssetWriterBackend::FinishMode::fail, "asset writer failed: boom"}}) {
        SCOPED_TRACE(c.description);
        backend = std::make_shared<FakeAssetWriterBackend>();
        backend->setFinishMode(c.mode, "boom");
        const auto writer = makeWriter({.finishTimeout = 50ms});
        writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(0));
        const auto error = writerErrorOf([&] { writer->finish(hostTimeAt(480)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_EQ(backend->finishCallCount(), 1);
        // Finished either way.
        EXPECT_EQ(
            writerErrorOf([&] { writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(480)); }),
            WriterError::alreadyFinished());
    }
}

TEST_F(StereoWriterTest, ASecondFinishFailsAndNoInputIsTakenAfterwards) {
    const auto writer = makeWriter({});
    writer->appendRight(*constantBuffer(0.5f, 480), hostTimeAt(0));
    EXPECT_NO_THROW(writer->finish(hostTimeAt(480)));
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { writer->finish(hostTimeAt(960)); },
             [&] { writer->appendLeft(*constantBuffer(0.5f, 480), hostTimeAt(480)); },
             [&] { writer->advanceTimeline(hostTimeAt(960)); },
             [&] { writer->resetRightStream(); },
             [&] { writer->pause(hostTimeAt(960)); },
             [&] { writer->resume(hostTimeAt(960)); },
         }) {
        EXPECT_EQ(writerErrorOf(operation), WriterError::alreadyFinished());
    }
    EXPECT_EQ(handled.blocks().size(), 1u);
}

TEST_F(StereoWriterTest, ReportsPeaksInDecibelsOfFullScale) {
    const auto writer = makeWriter({});
    writer->appendLeft(*constantBuffer(0.0f, 480), hostTimeAt(0));
    writer->appendRight(*monoBuffer({0.25f, -1.0f, 0.5f}), hostTimeAt(0));
    // Late audio still counts towards the peak.
    const auto report = writer->finish(hostTimeAt(480));
    EXPECT_EQ(report.leftPeakDBFS, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(report.rightPeakDBFS, 0.0);
}

}  // namespace
}  // namespace talmeric::testing
