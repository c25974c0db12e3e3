// Starting a recording: the sources and writer it opens, the deadline, early stops and the
// failures of each stage.
#include <gtest/gtest.h>

#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"

namespace talmeric::testing {
namespace {

using StartStage = RecordingError::StartStage;

// Runs whole starts of a RecordingController against substitute sources, a substitute writer and a
// manual clock, and checks the resulting state, errors, log lines and clean-up. To act in the
// middle of a start, a test holds a source's prepare, starts on another thread and waits until
// prepare was entered. Time passes only when a test moves the clock, so the deadline needs no real
// waiting. A held prepare has to be released before the work behind it can close its sources.
// Substitutes count their stops, so tests that start repeatedly replace them in between.
TEST_F(RecordingControllerTest, StartOpensBothSourcesAndTheWriterAtTheStartTime) {
    controller->start(id, RecordingOrigin::automatic);

    EXPECT_EQ(controller->state(), RecordingState::recording(id, RecordingOrigin::automatic));
    // The controller's threads fill these fields under the platform's mutex. Inside the lambda,
    // read them directly: microphone(), systemTap() and writer() lock the same non-recursive
    // mutex.
    platform->locked([&] {
        // One request without a device id: the system route opens the default input without naming
        // it, although the availability answer reports device 7.
        EXPECT_EQ(platform->microphoneRequests,
                  std::vector<std::optional<AudioObjectID>>{std::nullopt});
        EXPECT_EQ(platform->systemTapRequests, 1);
        EXPECT_EQ(platform->writerStartHostTime, recordingStartHostTime);
        EXPECT_EQ(platform->writerURL, outputPathFor(id));
        return 0;
    });
    EXPECT_TRUE(microphone()->isStarted());
    EXPECT_TRUE(systemTap()->isStarted());
    EXPECT_EQ(logLinesContaining("recording start id=" + id.uuidString() +
                                 " options=echo=disabled mic=on system=on")
                  .size(),
              1u);

    const StopResult result = controller->stop(id);
    EXPECT_EQ(result.path, outputPathFor(id));
    EXPECT_TRUE(result.finalized);
    EXPECT_EQ(controller->state(), RecordingState::idle());
    EXPECT_EQ(microphone()->stopCount(), 1);
    EXPECT_EQ(systemTap()->stopCount(), 1);
    EXPECT_EQ(writer()->finishCount(), 1);
}

// The returned id is the caller's only handle on this recording. The fixture's own id was never
// given to the controller, so both the state and the stop must use the returned one.
TEST_F(RecordingControllerTest, StartWithANewIDReturnsThatID) {
    const UUID started = controller->start(RecordingOrigin::manual);
    EXPECT_EQ(controller->state(), RecordingState::recording(started, RecordingOrigin::manual));
    controller->stop(started);
}

// The caller gets its error while prepare is still stuck, so the start cannot be waiting for the
// platform call to return. The log names the source that hangs: device 7 is the default input's
// id, and the system tap has none.
TEST_F(RecordingControllerTest, AStepHangingPastTheDeadlineReleasesTheCallerAndBlocksLaterStarts) {
    struct Case {
        const char* name;
        bool microphoneHangs;
        std::string expectedLine;
    };
    const std::vector<Case> cases = {
        {"microphone prepare", true, " stage=prepare source=microphone deviceID=7"},
        {"system tap prepare", false, " stage=prepare source=systemAudio deviceID=unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each case keeps the unresponsive state of the case before from
        // carrying over.
        controller = RecordingController::make(
            outputPathFor, [platform = platform] { return makeDependencies(platform); });
        replaceSubstitutes();
        // The case before moved the clock on by the timeout; this puts it back to the common start
        // time.
        platform->clock.set(recordingStartHostTime);
        const auto hanging = c.microphoneHangs ? microphone() : systemTap();
        hanging->holdPrepare();

        const UUID recordingID;
        auto started = startInBackground(recordingID);
        // Advancing the clock earlier could let the start take its time from the already advanced
        // clock. Its deadline would then lie beyond anything this test reaches, and the get()
        // below would block.
        hanging->waitUntilPrepareEntered();
        // The clock moves by exactly the timeout, so reaching the deadline must be enough to end
        // the start.
        platform->clock.advance(RecordingController::sourceStartTimeout);

        const auto error = recordingErrorOf([&] { started.get(); });
        EXPECT_EQ(error, RecordingError::audioSystemNotResponding());
        EXPECT_EQ(logLinesContaining("audio system not responding recordingID=" +
                                     recordingID.uuidString() + c.expectedLine)
                      .size(),
                  1u);
        EXPECT_TRUE(controller->isAudioSystemUnresponsive());
        EXPECT_EQ(controller->state(), RecordingState::idle());

        // The unchanged tap count shows that the refused start fails before it asks the platform
        // for another source.
        const int requestsBefore = platform->locked([&] { return platform->systemTapRequests; });
        EXPECT_EQ(recordingErrorOf([&] { controller->start(UUID(), RecordingOrigin::manual); }),
                  RecordingError::audioSystemNotResponding());
        EXPECT_EQ(platform->locked([&] { return platform->systemTapRequests; }), requestsBefore);

        // The abandoned work, once the platform lets go, closes what it opened.
        hanging->releasePrepare();
        // Closing happens on another thread after the release, hence the waits before the handlers
        // are checked. Both sources must be stopped, not just the one that hung.
        microphone()->waitUntilStopped();
        systemTap()->waitUntilStopped();
        EXPECT_FALSE(microphone()->hasHandler());
        EXPECT_FALSE(systemTap()->hasHandler());
        // Work that finishes late must not bring the given-up recording back into the state.
        EXPECT_EQ(controller->state(), RecordingState::idle());
    }
}

// One controller goes through all the failures, so each must leave it idle and able to start
// again. Whichever stage fails, both sources are stopped exactly once and lose their handlers, and
// the writer is never finished.
TEST_F(RecordingControllerTest, FailuresNameTheStageAndCloseWhatWasOpened) {
    struct Case {
        const char* name;
        std::function<void(RecordingControllerTest&)> arrange;
        StartStage stage;
        std::string cause;
    };
    // The stage is where the failure is noticed, not always whose fault it is: a frame capacity of
    // zero is reported at the systemAudio stage even when it is the microphone's.
    const std::vector<Case> cases = {
        {"default input unavailable",
         [](RecordingControllerTest& t) {
             t.platform->locked([&] {
                 return t.platform->defaultInput = {false, std::nullopt, "no input device"};
             });
         },
         StartStage::microphone, "no input device"},
        {"default input unavailable without a reason",
         [](RecordingControllerTest& t) {
             t.platform->locked([&] {
                 return t.platform->defaultInput = {false, 3, std::nullopt};
             });
         },
         StartStage::microphone, "default input unavailable"},
        {"microphone prepare",
         [](RecordingControllerTest& t) { t.microphone()->failPrepare("mic busy"); },
         StartStage::microphone, "mic busy"},
        {"microphone start",
         [](RecordingControllerTest& t) { t.microphone()->failStart("mic gone"); },
         StartStage::microphone, "mic gone"},
        {"system tap prepare",
         [](RecordingControllerTest& t) { t.systemTap()->failPrepare("no tap"); },
         StartStage::systemAudio, "no tap"},
        {"system tap start",
         [](RecordingControllerTest& t) { t.systemTap()->failStart("tap refused"); },
         StartStage::systemAudio, "tap refused"},
        {"microphone with zero capacity",
         [](RecordingControllerTest& t) { t.microphone()->setFrameCapacity(0); },
         StartStage::systemAudio, "invalidFrameCapacity"},
        {"system tap with zero capacity",
         [](RecordingControllerTest& t) { t.systemTap()->setFrameCapacity(0); },
         StartStage::systemAudio, "invalidFrameCapacity"},
        {"writer",
         [](RecordingControllerTest& t) {
             t.platform->locked([&] { return t.platform->writerFailure = "cannot create file"; });
         },
         StartStage::writer, "cannot create file"},
        {"microphone refusing a device while on the default input",
         [](RecordingControllerTest& t) {
             // On the default input there is no other route to fall back to, so this error reaches
             // the caller. With the built-in microphone the same error leads to a second attempt,
             // as a later test shows.
             t.microphone()->failPrepare(
                 std::make_exception_ptr(MicError::explicitDeviceWithVoiceProcessing()));
         },
         StartStage::microphone, "an explicit microphone device requires raw input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replaceSubstitutes();
        // replaceSubstitutes renews only the sources and the writer. An unavailable input or a
        // writer failure from the case before would otherwise decide this case too.
        platform->locked([&] {
            platform->defaultInput = {true, 7, std::nullopt};
            platform->writerFailure.reset();
            return 0;
        });
        // Must follow the replacement, because the case arranges the very objects that the next
        // start will receive.
        c.arrange(*this);
        const UUID recordingID;

        const auto error =
            recordingErrorOf([&] { controller->start(recordingID, RecordingOrigin::manual); });

        EXPECT_EQ(error, RecordingError::startFailed(c.stage, c.cause));
        EXPECT_EQ(controller->state(), RecordingState::idle());
        for (const auto& source : {microphone(), systemTap()}) {
            EXPECT_EQ(source->stopCount(), 1);
            EXPECT_FALSE(source->hasHandler());
        }
        EXPECT_EQ(writer()->finishCount(), 0);
    }

    // The controller is ready for the next recording.
    replaceSubstitutes();
    platform->locked([&] {
        platform->defaultInput = {true, 7, std::nullopt};
        platform->writerFailure.reset();
        return 0;
    });
    controller->start(id, RecordingOrigin::manual);
    EXPECT_TRUE(controller->stop(id).finalized);
}

TEST_F(RecordingControllerTest, AnUnusableDestinationFailsBeforeAnyDeviceIsOpened) {
    // The path function is handed over when a controller is made, so a failing one needs a new
    // controller.
    controller = RecordingController::make(
        [](const UUID&) -> std::filesystem::path { throw SubstituteError("volume not mounted"); },
        [platform = platform] { return makeDependencies(platform); });

    EXPECT_EQ(recordingErrorOf([&] { controller->start(id, RecordingOrigin::manual); }),
              RecordingError::startFailed(StartStage::destination, "volume not mounted"));
    platform->locked([&] {
        EXPECT_TRUE(platform->microphoneRequests.empty());
        EXPECT_EQ(platform->systemTapRequests, 0);
        return 0;
    });
    EXPECT_EQ(controller->state(), RecordingState::idle());
}

TEST_F(RecordingControllerTest, StopCancelsAPendingStartOfThatRecording) {
    microphone()->holdPrepare();
    auto started = startInBackground(id);
    microphone()->waitUntilPrepareEntered();

    // Stop returns while prepare is still held, so it does not wait for the source. Nothing was
    // recorded yet, and therefore both the stop and the cancelled start report notRecording.
    EXPECT_EQ(recordingErrorOf([&] { controller->stop(id); }), RecordingError::notRecording());
    EXPECT_EQ(recordingErrorOf([&] { started.get(); }), RecordingError::notRecording());

    microphone()->releasePrepare();
    microphone()->waitUntilStopped();
    systemTap()->waitUntilStopped();
    // A cancelled start is not a timeout, so later starts stay possible, even with the same id.
    EXPECT_FALSE(controller->isAudioSystemUnresponsive());

    replaceSubstitutes();
    controller->start(id, RecordingOrigin::manual);
    EXPECT_TRUE(controller->stop(id).finalized);
}

TEST_F(RecordingControllerTest, ASecondStartFailsWhileARecordingRunsOrStarts) {
    microphone()->holdPrepare();
    auto started = startInBackground(id);
    microphone()->waitUntilPrepareEntered();
    // The error names the recording that holds the controller, not the rejected id. It is the same
    // while that recording is still starting and once it runs.
    EXPECT_EQ(recordingErrorOf([&] { controller->start(UUID(), RecordingOrigin::manual); }),
              RecordingError::alreadyRecording(id));

    // Must come before get(): the clock stands still, so no deadline would end a start whose
    // prepare is held.
    microphone()->releasePrepare();
    started.get();
    EXPECT_EQ(recordingErrorOf([&] { controller->start(UUID(), RecordingOrigin::automatic); }),
              RecordingError::alreadyRecording(id));
    controller->stop(id);
}

TEST_F(RecordingControllerTest, ABuiltInMicrophoneThatNeedsRawInputFallsBackToTheDefaultInput) {
    const auto fallback = std::make_shared<SubstituteCaptureSource>();
    platform->locked([&] {
        platform->options.alwaysUseBuiltInMicrophone = true;
        platform->builtInMicrophoneID = 42;
        // Request 0 receives `microphone` and request 1 receives entry 0 of this list, so the
        // fallback is what the second attempt opens.
        platform->laterMicrophones = {fallback};
        return 0;
    });
    // The built-in microphone 42 refuses an explicit device, and the controller is expected to
    // retry without a device id instead of failing the start.
    microphone()->failPrepare(
        std::make_exception_ptr(MicError::explicitDeviceWithVoiceProcessing()));

    controller->start(id, RecordingOrigin::manual);

    platform->locked([&] {
        EXPECT_EQ(platform->microphoneRequests,
                  (std::vector<std::optional<AudioObjectID>>{42, std::nullopt}));
        return 0;
    });
    EXPECT_EQ(microphone()->stopCount(), 1);
    EXPECT_FALSE(microphone()->hasHandler());
    EXPECT_TRUE(fallback->isStarted());
    // The start check ran on the built-in route first, so the log names device 42 although the
    // recording ends up on the default input.
    EXPECT_FALSE(
        logLinesContaining("capture start input available=true device=42 error=none").empty());

    // The recording records from the fallback, whose stop reports count: it is replaced on the
    // default input.
    const auto replacement = std::make_shared<SubstituteCaptureSource>();
    // Added before the stop is reported, since the third request may come at once from another
    // thread. It takes entry 1; were that absent, the platform would hand out the first microphone
    // again.
    platform->locked([&] {
        platform->laterMicrophones.push_back(replacement);
        return 0;
    });
    // 480 samples at a rate of 48000 make 10 ms of audio.
    const std::vector<float> samples(480, 0.25f);
    fallback->deliver(recordingStartHostTime, 48000, samples);
    // Waits until the fallback's audio has reached the writer, so that its stop interrupts a
    // source already in use.
    writer()->waitForAppendedFrames(true, 480);
    fallback->reportUnexpectedStop("unplugged");
    // The three requests are the built-in microphone, the fallback and the replacement.
    platform->waitForMicrophoneRequests(3);
    EXPECT_EQ(platform->locked([&] { return platform->microphoneRequests.back(); }), std::nullopt);
    replacement->deliver(secondsAfterStart(1), 48000, samples);
    // nextEvent takes the oldest event not yet taken, so an event published for the stop itself
    // would fail this comparison.
    EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(id, RecordingSource::microphone,
                                                        RecordingSourceStatus::recovered));
    EXPECT_EQ(fallback->stopCount(), 1);
}

}  // namespace
}  // namespace talmeric::testing
