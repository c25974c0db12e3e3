// Ending a recording: `stop`, teardown errors, and recordings that end by themselves.
#include <gtest/gtest.h>

#include <atomic>

#include "TalmericCapture/Capture/MicrophoneSourceState.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"

namespace talmeric::testing {
namespace {

using CaptureSourceKind = RecordingError::CaptureSource;

// A substitute that also reports the platform microphone's lifecycle flags; after
// `stopCapture` it still claims to be prepared when told to.
class PlatformLikeMicrophone final : public SubstituteCaptureSource, public MicrophoneSourceState {
  public:
    // While this is false, the substitute's own answer counts. It is atomic so that a test can set
    // it while another thread asks.
    std::atomic<bool> staysPreparedAfterStop{false};

    bool isPrepared() const override {
        return staysPreparedAfterStop || SubstituteCaptureSource::isPrepared();
    }
    bool isVoiceProcessingEnabled() const override { return false; }
    bool isTapInstalled() const override { return false; }
    bool isEngineStarted() const override { return false; }
    AudioObjectID inputDeviceID() const override { return 0; }
    std::optional<CaptureFormat> preparedCaptureFormat() const override { return std::nullopt; }
};

// A refused stop must leave everything as it was, so the right ID can still end the recording
// afterwards. The mismatch error names the running recording first, then the one asked for.
TEST_F(RecordingControllerTest, StopWithAnotherIDLeavesTheRecordingRunning) {
    EXPECT_EQ(recordingErrorOf([&] { controller->stop(id); }), RecordingError::notRecording());
    controller->start(id, RecordingOrigin::manual);
    const UUID other;

    EXPECT_EQ(recordingErrorOf([&] { controller->stop(other); }),
              RecordingError::recordingIDMismatch(id, other));
    EXPECT_EQ(controller->state(), RecordingState::recording(id, RecordingOrigin::manual));
    // The ID is checked before any teardown: a source stopped here would leave a recording that
    // runs without audio.
    EXPECT_EQ(microphone()->stopCount(), 0);

    EXPECT_TRUE(controller->stop(id).finalized);
    // A finished recording is forgotten, so its own ID now gets the same error as before the
    // start.
    EXPECT_EQ(recordingErrorOf([&] { controller->stop(id); }), RecordingError::notRecording());
}

// Nothing waits for the sources to drain before the stop, so their frames may still be unread when
// it begins. The two lengths differ so that swapped channels would show.
TEST_F(RecordingControllerTest, StopDrainsWhatTheSourcesStillHold) {
    controller->start(id, RecordingOrigin::manual);
    microphone()->deliver(recordingStartHostTime, 48000, std::vector<float>(960, 0.5f));
    systemTap()->deliver(recordingStartHostTime, 48000, std::vector<float>(480, 0.5f));

    controller->stop(id);

    EXPECT_EQ(writer()->appendedFrames(true), 960);
    EXPECT_EQ(writer()->appendedFrames(false), 480);
    // The frame counts could also be met by reads made before the stop. A read after it shows that
    // each source is emptied once more when it can deliver nothing new.
    EXPECT_GE(microphone()->readCallsAfterStop(), 1);
    EXPECT_GE(systemTap()->readCallsAfterStop(), 1);
}

// A source that fails to stop does not cost the caller the file: the stop returns a finalized
// result and puts the error text into its statistics.
TEST_F(RecordingControllerTest, TeardownErrorsAreCarriedByAFinalizedResult) {
    struct Case {
        const char* name;
        std::function<void(RecordingControllerTest&)> arrange;
        std::string lifecycleError;
    };
    const std::vector<Case> cases = {
        {"system tap", [](RecordingControllerTest& t) { t.systemTap()->failStop("tap failed"); },
         "tap failed"},
        {"both, microphone first",
         [](RecordingControllerTest& t) {
             // The tap is set to fail first, yet the expected text starts with the microphone, so
             // the order comes from the controller and not from this setup.
             t.systemTap()->failStop("tap failed");
             t.microphone()->failStop("mic failed");
         },
         "mic failed; tap failed"},
        {"platform microphone left prepared",
         [](RecordingControllerTest& t) {
             auto microphone = std::make_shared<PlatformLikeMicrophone>();
             microphone->staysPreparedAfterStop = true;
             t.platform->locked([&] { return t.platform->microphone = microphone; });
         },
         "microphone teardown incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New substitutes keep one case's failures and finish counts out of the next. The
        // controller stays the same, so each later case also shows that it can start again after a
        // failed teardown.
        replaceSubstitutes();
        c.arrange(*this);
        const UUID recordingID;
        controller->start(recordingID, RecordingOrigin::manual);

        const StopResult result = controller->stop(recordingID);

        EXPECT_TRUE(result.finalized);
        EXPECT_EQ(result.statistics.lifecycleError, c.lifecycleError);
        EXPECT_EQ(writer()->finishCount(), 1);
        EXPECT_EQ(controller->state(), RecordingState::idle());
    }
}

// Unlike a teardown error, a failed finish makes the stop throw, as there is no complete file to
// return. The controller must still become idle, or no further recording could start.
TEST_F(RecordingControllerTest, AWriterThatCannotFinishFailsTheStopWithTheTeardownErrorsFirst) {
    controller->start(id, RecordingOrigin::manual);
    systemTap()->failStop("tap failed");
    writer()->failFinish("file truncated");

    EXPECT_EQ(recordingErrorOf([&] { controller->stop(id); }),
              RecordingError::finalizationFailed("tap failed; file truncated"));
    EXPECT_EQ(controller->state(), RecordingState::idle());
}

TEST_F(RecordingControllerTest, AWriterFailingMidRecordingEndsItOnceAndStillFinishesTheFile) {
    struct Case {
        const char* name;
        std::function<void(RecordingControllerTest&)> arrange;
        RecordingError error;
        bool hasResult;
    };
    const std::vector<Case> cases = {
        {"clean teardown", [](RecordingControllerTest&) {},
         RecordingError::captureInterrupted(CaptureSourceKind::writer, "disk full"), true},
        {"failing teardown",
         [](RecordingControllerTest& t) { t.systemTap()->failStop("tap failed"); },
         RecordingError::captureInterrupted(CaptureSourceKind::writer,
                                            "disk full; teardown: tap failed"),
         true},
        {"failing finish", [](RecordingControllerTest& t) { t.writer()->failFinish("no space"); },
         RecordingError::finalizationFailed(
             "writer capture ended: disk full; recording finalization failed: no space"),
         false},
        // What a broken file writer does: its finish fails with the error it already had.
        {"a finish that fails with the same error",
         [](RecordingControllerTest& t) { t.writer()->failFinish("disk full"); },
         RecordingError::finalizationFailed("writer capture ended: disk full"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller = RecordingController::make(
            outputPathFor, [platform = platform] { return makeDependencies(platform); });
        replaceSubstitutes();
        c.arrange(*this);
        controller->start(id, RecordingOrigin::manual);

        writer()->failHealthCheck("disk full");

        const auto event = controller->events()->next();
        ASSERT_TRUE(event.has_value());
        const auto& ended = std::get<RecordingEvent::CaptureEnded>(event->value);
        EXPECT_EQ(ended.id, id);
        EXPECT_EQ(ended.error, c.error);
        EXPECT_EQ(ended.result.has_value(), c.hasResult);
        if (ended.result) {
            EXPECT_TRUE(ended.result->finalized);
        }
        EXPECT_EQ(writer()->finishCount(), 1);
        for (const auto& source : {microphone(), systemTap()}) {
            EXPECT_EQ(source->stopCount(), 1);
            // A broken writer is not fed again, not even with what the sources still hold.
            EXPECT_EQ(source->readCallsAfterStop(), 0);
        }
        EXPECT_EQ(controller->state(), RecordingState::idle());
        EXPECT_TRUE(eventsUntilTheEnd().empty());
    }
}

// A failed canceller does not end the recording: it is reported as a status of the microphone, and
// the stop still returns a finalized file.
TEST_F(RecordingControllerTest, AFailingEchoCancellerIsReportedOncePerRecording) {
    controller->start(id, RecordingOrigin::manual);
    writer()->setEchoCancellationFailure("canceller failed");

    const auto event = controller->events()->next();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event,
              RecordingEvent::sourceStatus(id, RecordingSource::microphone,
                                           RecordingSourceStatus::echoCancellationBypassed));
    // Later ticks see the same failure and stay quiet.
    platform->clock.advance(HostClock::fromNanos(20'000'000));
    // Waiting for the timeline makes sure that this 20 ms step was handled before the clock moves
    // again. Otherwise both steps could fall into one tick and the repeat would go untested.
    writer()->waitForTimeline(platform->clock.now());
    platform->clock.advance(HostClock::fromNanos(20'000'000));
    writer()->waitForTimeline(platform->clock.now());
    EXPECT_TRUE(controller->stop(id).finalized);
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

}  // namespace
}  // namespace talmeric::testing
