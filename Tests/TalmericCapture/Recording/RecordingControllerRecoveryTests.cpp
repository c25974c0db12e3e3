// A source that stops by itself during a recording: drained, torn down and replaced while the
// file's timeline keeps running, with `unavailable` and `recovered` published as specified.
#include <gtest/gtest.h>

#include "Support/FakeAssetWriterBackend.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric::testing {
namespace {

using Status = RecordingSourceStatus;

// Runs the same loss for both kinds of source and checks the order of the recovery: drain into the
// writer, stop, remove the handler, then open the replacement. The recording itself stays active
// throughout.
TEST_F(RecordingControllerTest, ASourceThatStopsByItselfIsDrainedStoppedAndReplaced) {
    for (const auto kind : {RecordingSource::microphone, RecordingSource::systemAudio}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        const bool isMicrophone = kind == RecordingSource::microphone;
        platform = std::make_shared<SubstitutePlatform>();
        const auto replacement = std::make_shared<SubstituteCaptureSource>();
        // Both lists hold the same replacement, since only the kind that is lost in this pass asks
        // for another source.
        platform->laterMicrophones = {replacement};
        platform->laterSystemTaps = {replacement};
        controller = RecordingController::make(
            outputPathFor, [platform = platform] { return makeDependencies(platform); });
        controller->start(id, RecordingOrigin::manual);
        const auto lost = isMicrophone ? microphone() : systemTap();
        // Kept before the loss, because recovery removes the handler from the source. The copy can
        // still be called later, as a late report would do.
        const auto handler = lost->lastInstalledHandler();
        lost->deliver(recordingStartHostTime, 48000, constant(0.5f, 480));
        lost->reportUnexpectedStop("unplugged");

        if (isMicrophone) {
            platform->waitForMicrophoneRequests(2);
        } else {
            platform->waitForSystemTapRequests(2);
        }
        // What the lost source still held reached the file before it was stopped.
        EXPECT_EQ(writer()->appendedFrames(isMicrophone), 480);
        EXPECT_EQ(lost->stopCount(), 1);
        EXPECT_FALSE(lost->hasHandler());
        EXPECT_EQ(controller->state(), RecordingState::recording(id, RecordingOrigin::manual));
        EXPECT_EQ(waitForLogLines("source recovery started source=" + std::string(rawValue(kind)) +
                                  " generation=0 reason=unplugged")
                      .size(),
                  1u);

        // The same report again, from the lost source or after the recording ended, finds
        // nothing to do.
        handler(std::make_exception_ptr(SubstituteError("late")));
        // Delivered half a second into the recording, well after the first chunk ended at 10 ms.
        // The first block from the replacement is what brings the `recovered` event.
        replacement->deliver(secondsAfterStart(0.5), 48000, constant(0.5f, 480));
        EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(id, kind, Status::recovered));
        const StopResult result = controller->stop(id);
        handler(std::make_exception_ptr(SubstituteError("later")));
        EXPECT_EQ(lost->stopCount(), 1);
        EXPECT_EQ(replacement->stopCount(), 1);
        // Two chunks of 480 frames. The gap between them adds nothing to this count, which covers
        // delivered audio and not the silence in between.
        EXPECT_EQ(writer()->appendedFrames(isMicrophone), 960);
        // A loss that was made good is neither a lifecycle error nor data loss in the final
        // statistics.
        EXPECT_EQ(result.statistics.lifecycleError, std::nullopt);
        EXPECT_FALSE(result.statistics.hasDataLoss());
        EXPECT_TRUE(eventsUntilTheEnd().empty());
    }
}

TEST_F(RecordingControllerTest, ALostSystemTapReplacedAtOnceIsRecoveredWithoutBeingUnavailable) {
    const auto replacement = std::make_shared<SubstituteCaptureSource>();
    replacement->addOverflows(1);
    platform->laterSystemTaps = {replacement};
    controller->start(id, RecordingOrigin::manual);
    systemTap()->deliver(recordingStartHostTime, 48000, constant(0.5f, 480));
    systemTap()->addOverflows(2);
    systemTap()->reportUnexpectedStop("tap device gone");
    platform->waitForSystemTapRequests(2);
    replacement->deliver(secondsAfterStart(1), 48000, constant(0.5f, 480));

    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::systemAudio, Status::recovered));
    EXPECT_EQ(logLinesContaining("source recovery source=systemAudio generation=1 "
                                 "reason=tap device gone stopMs=0.000000 d6Ms=0.000000 "
                                 "prepareMs=0.000000 startMs=0.000000 overflowDelta=1 "
                                 "result=started error=none")
                  .size(),
              1u);
    // The gap runs from the end of the last chunk before the loss to the first one after it.
    EXPECT_EQ(logLinesContaining("source recovered source=systemAudio generation=1 "
                                 "gapMs=990.000 overflowDelta=1")
                  .size(),
              1u);
    // The lane's stream ends when the tap is lost, so that what its converters held lands
    // within the holdback, and starts over where the replacement begins.
    const auto resets = writer()->calls(SubstituteWriter::Operation::resetRight);
    EXPECT_EQ(resets.size(), 2u);
    EXPECT_EQ(controller->stop(id).statistics.systemOverflowCount, 3);
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

TEST_F(RecordingControllerTest, ALostStretchBecomesSilenceInTheFileAndCountsAsNoDataLoss) {
    const auto backend = std::make_shared<FakeAssetWriterBackend>();
    platform->writerFactory = [backend](const std::filesystem::path& url, HostTime startHostTime,
                                        AlignedBlockHandler handler) {
        return StereoWriter::make({.url = url,
                                   .startHostTime = startHostTime,
                                   .maximumPendingFrames = 144000,
                                   .alignedBlockHandler = std::move(handler),
                                   .backend = backend});
    };
    const auto replacement = std::make_shared<SubstituteCaptureSource>();
    platform->laterSystemTaps = {replacement};
    controller->start(id, RecordingOrigin::manual);
    for (int chunk = 0; chunk < 10; ++chunk) {
        systemTap()->deliver(secondsAfterStart(chunk * 0.05), 48000, constant(0.5f, 2400));
    }
    platform->clock.set(secondsAfterStart(0.5));
    systemTap()->reportUnexpectedStop("tap device gone");
    platform->waitForSystemTapRequests(2);
    for (int chunk = 0; chunk < 10; ++chunk) {
        replacement->deliver(secondsAfterStart(1 + chunk * 0.05), 48000, constant(0.5f, 2400));
    }
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::systemAudio, Status::recovered));
    platform->clock.set(secondsAfterStart(1.5));

    const StopResult result = controller->stop(id);

    EXPECT_DOUBLE_EQ(result.durationSeconds, 1.5);
    EXPECT_FALSE(result.statistics.hasDataLoss());
    const auto right = backend->channel(1);
    ASSERT_EQ(right.size(), 72000u);
    const auto allEqual = [&](std::size_t from, std::size_t to, float value) {
        return std::all_of(right.begin() + static_cast<std::ptrdiff_t>(from),
                           right.begin() + static_cast<std::ptrdiff_t>(to),
                           [&](float sample) { return sample == value; });
    };
    EXPECT_TRUE(allEqual(0, 24000, 0.5f));
    EXPECT_TRUE(allEqual(24000, 48000, 0.0f));
    EXPECT_TRUE(allEqual(48000, 72000, 0.5f));
}

// A handler belongs to the generation it was installed for. Calling the old one after the
// replacement is in place must not stop the replacement or start another recovery.
TEST_F(RecordingControllerTest, AStopReportOfAnEarlierGenerationIsIgnored) {
    const auto replacement = std::make_shared<SubstituteCaptureSource>();
    platform->laterMicrophones = {replacement};
    controller->start(id, RecordingOrigin::manual);
    const auto firstHandler = microphone()->lastInstalledHandler();
    microphone()->reportUnexpectedStop("route changed");
    // Waits for the attempt line of generation 1, so that the late report arrives after the
    // replacement was installed and not during the opening.
    waitForLogLines("source recovery source=microphone generation=1 reason=route changed");
    ASSERT_EQ(replacement->stopCount(), 0);

    // Generation 0 reports once more after generation 1 was installed.
    firstHandler(std::make_exception_ptr(SubstituteError("route changed again")));
    EXPECT_EQ(controller->state(), RecordingState::recording(id, RecordingOrigin::manual));
    // The replacement still accepts audio and completes the recovery, which it could not do if the
    // late report had taken it down.
    replacement->deliver(recordingStartHostTime, 48000, constant(0.5f, 480));
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::recovered));

    controller->stop(id);
    // The original and one replacement. The single stop checked next is the one made by
    // controller->stop.
    EXPECT_EQ(platform->microphoneRequestCount(), 2u);
    EXPECT_EQ(replacement->stopCount(), 1);
    EXPECT_TRUE(logLinesContaining("route changed again").empty());
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

// Three replacements follow one loss: one fails to prepare, one reports a stop from within its own
// start, and one lasts. They take generations 1, 2 and 3, so the failed opening uses up a number
// too.
TEST_F(RecordingControllerTest, AReplacementStoppingWhileItOpensIsInstalledThenLostAgain) {
    const auto failing = std::make_shared<SubstituteCaptureSource>();
    failing->failPrepare("no tap yet");
    const auto stopping = std::make_shared<SubstituteCaptureSource>();
    // The hook is stored in the source it refers to. A shared pointer here would make the source
    // own itself and keep it from being freed.
    stopping->setStartHook([weak = std::weak_ptr(stopping)] {
        if (const auto source = weak.lock()) source->reportUnexpectedStop("tap vanished again");
    });
    const auto lasting = std::make_shared<SubstituteCaptureSource>();
    platform->laterSystemTaps = {failing, stopping, lasting};
    controller->start(id, RecordingOrigin::manual);
    systemTap()->reportUnexpectedStop("tap device gone");
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::systemAudio, Status::unavailable));

    // One step of the clock leads to two requests: the retry falls due and opens the second
    // replacement, and its loss is answered with the third at once.
    platform->clock.advance(RecordingController::sourceRetryInterval);
    platform->waitForSystemTapRequests(4);
    lasting->deliver(platform->clock.now(), 48000, constant(0.5f, 480));
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::systemAudio, Status::recovered));

    // Installed first, then handled as a loss of its own.
    EXPECT_EQ(logLinesContaining("source recovery source=systemAudio generation=2 "
                                 "reason=tap device gone stopMs=0.000000 d6Ms=0.000000 "
                                 "prepareMs=0.000000 startMs=0.000000 overflowDelta=0 "
                                 "result=started error=none")
                  .size(),
              1u);
    EXPECT_EQ(logLinesContaining("source recovery started source=systemAudio generation=2 "
                                 "reason=tap vanished again")
                  .size(),
              1u);
    EXPECT_EQ(stopping->stopCount(), 1);
    // A source whose `prepare` failed is stopped once as well, just like one that was running.
    EXPECT_EQ(failing->stopCount(), 1);
    controller->stop(id);
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

// No new tap is requested while the old one refuses to stop. The stop is repeated at the retry
// interval, and the replacement is opened in the same step as the first stop that works.
TEST_F(RecordingControllerTest, ASourceThatCannotBeStoppedStaysAndIsStoppedAgainASecondLater) {
    const auto replacement = std::make_shared<SubstituteCaptureSource>();
    platform->laterSystemTaps = {replacement};
    controller->start(id, RecordingOrigin::manual);
    const auto stuck = systemTap();
    stuck->failStop("tap refuses to stop");
    stuck->reportUnexpectedStop("tap device gone");
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::systemAudio, Status::unavailable));
    // The reason is still the original loss, while the error comes from the failed stop. The
    // generation stays 0 because the old source has not been replaced.
    const std::string attemptLine =
        "source recovery source=systemAudio generation=0 reason=tap device gone stopMs=0.000000 "
        "d6Ms=0.000000 prepareMs=0.000000 startMs=0.000000 overflowDelta=0 result=unavailable "
        "error=tap refuses to stop";
    EXPECT_EQ(waitForLogLines(attemptLine).size(), 1u);

    // Nothing happens before the second has passed; the file's timeline runs on meanwhile.
    const HostTime lostAt = platform->clock.now();
    platform->clock.set(lostAt + RecordingController::sourceRetryInterval - 1);
    awaitWholeTick();
    // Shows that the writer is still taken forward to the current time, although one of its
    // sources is stuck.
    writer()->waitForTimeline(platform->clock.now());
    EXPECT_EQ(stuck->stopCount(), 1);
    EXPECT_EQ(platform->systemTapRequestCount(), 1);

    platform->clock.set(lostAt + RecordingController::sourceRetryInterval);
    // The second stop happens exactly when the interval has passed. The two checks after it expect
    // a second identical line and still just the one tap request from the start.
    stuck->waitUntilStopCount(2);
    EXPECT_EQ(waitForLogLines(attemptLine, 2).size(), 2u);
    EXPECT_EQ(platform->systemTapRequestCount(), 1);

    // Cleared before the clock moves, so that the retry due in the next step already succeeds.
    stuck->clearStopFailure();
    platform->clock.advance(RecordingController::sourceRetryInterval);
    platform->waitForSystemTapRequests(2);
    replacement->deliver(platform->clock.now(), 48000, constant(0.5f, 480));
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::systemAudio, Status::recovered));
    // Two refused stops and one that worked. The refusals leave no lifecycle error, since the
    // source was stopped in the end.
    EXPECT_EQ(stuck->stopCount(), 3);
    const StopResult result = controller->stop(id);
    EXPECT_EQ(result.statistics.lifecycleError, std::nullopt);
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

// A failed reset ends the whole recording, unlike a source failure, which leads to another
// attempt. The controller finishes the file by itself; the test does not call `stop`.
TEST_F(RecordingControllerTest, AWriterThatCannotResetForTheReplacementEndsTheRecording) {
    const auto replacement = std::make_shared<SubstituteCaptureSource>();
    platform->laterSystemTaps = {replacement};
    controller->start(id, RecordingOrigin::manual);
    // Armed before the loss, so it meets the reset made for the replacement.
    writer()->failReset("stream reset refused");
    systemTap()->reportUnexpectedStop("tap device gone");

    const auto event = nextEvent();
    // Points into `event`, which therefore has to be a named local and not a temporary.
    const auto* ended = std::get_if<RecordingEvent::CaptureEnded>(&event.value);
    ASSERT_NE(ended, nullptr);
    // The error names the writer, not the tap whose loss led to the reset. A result is present all
    // the same, because the file was still finished.
    EXPECT_EQ(ended->error, RecordingError::captureInterrupted(
                                RecordingError::CaptureSource::writer, "stream reset refused"));
    ASSERT_TRUE(ended->result.has_value());
    EXPECT_EQ(controller->state(), RecordingState::idle());
    // The replacement that was never installed is stopped, not left running.
    replacement->waitUntilStopped();
    EXPECT_FALSE(replacement->hasHandler());
    EXPECT_EQ(writer()->finishCount(), 1);
}

// Opening without an error is not enough: the first replacement starts but sends no block, and
// after sourceStartTimeout it is given up like a failed attempt.
TEST_F(RecordingControllerTest, AMicrophoneReplacementThatNeverDeliversFailsAfterTenSeconds) {
    const auto silent = std::make_shared<SubstituteCaptureSource>();
    const auto next = std::make_shared<SubstituteCaptureSource>();
    platform->laterMicrophones = {silent, next};
    controller->start(id, RecordingOrigin::manual);
    microphone()->reportUnexpectedStop("route changed");
    // The opening must be complete before the clock moves, so that the full ten seconds are spent
    // waiting for the first block.
    waitForLogLines("source recovery source=microphone generation=1 reason=route changed");

    platform->clock.advance(RecordingController::sourceStartTimeout);
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::unavailable));
    EXPECT_EQ(silent->stopCount(), 1);
    // A second attempt line for the same generation, after the one waited for above. The zero
    // durations belong to the opening; the wait itself appears in the error text.
    EXPECT_EQ(logLinesContaining("source recovery source=microphone generation=1 "
                                 "reason=route changed stopMs=0.000000 d6Ms=0.000000 "
                                 "prepareMs=0.000000 startMs=0.000000 overflowDelta=0 "
                                 "result=unavailable error=first block timed out waitedMs=10000")
                  .size(),
              1u);
    // The second replacement follows a second later, as the schedule says.
    platform->clock.advance(RecordingController::sourceRetryInterval);
    platform->waitForMicrophoneRequests(3);
    controller->stop(id);
}

// The hook makes the source fail from within its own start, while controller->start is still
// running. The start must succeed all the same, and the loss is then handled as one during the
// recording.
TEST_F(RecordingControllerTest,
       AStopReportedBeforeTheCommitStartsRecoveryOnceTheRecordingIsActive) {
    for (const auto kind : {RecordingSource::microphone, RecordingSource::systemAudio}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        platform = std::make_shared<SubstitutePlatform>();
        const auto replacement = std::make_shared<SubstituteCaptureSource>();
        platform->laterMicrophones = {replacement};
        platform->laterSystemTaps = {replacement};
        controller = RecordingController::make(
            outputPathFor, [platform = platform] { return makeDependencies(platform); });
        // Taken before the start, while it is still the source the platform will hand out first,
        // so the hook is in place when that source is started.
        const auto reporter = kind == RecordingSource::microphone ? microphone() : systemTap();
        const UUID recordingID;
        reporter->setStartHook([weak = std::weak_ptr(reporter)] {
            if (const auto source = weak.lock()) source->reportUnexpectedStop("vanished early");
        });

        controller->start(recordingID, RecordingOrigin::manual);

        if (kind == RecordingSource::microphone) {
            platform->waitForMicrophoneRequests(2);
        } else {
            platform->waitForSystemTapRequests(2);
        }
        // The recovery ends like any other: one `recovered` event, the early source stopped once,
        // and the recording still active until it is stopped and finalized.
        replacement->deliver(recordingStartHostTime, 48000, constant(0.5f, 480));
        EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(recordingID, kind, Status::recovered));
        EXPECT_EQ(reporter->stopCount(), 1);
        EXPECT_EQ(controller->state(),
                  RecordingState::recording(recordingID, RecordingOrigin::manual));
        EXPECT_TRUE(controller->stop(recordingID).finalized);
        EXPECT_TRUE(eventsUntilTheEnd().empty());
    }
}

}  // namespace
}  // namespace talmeric::testing
