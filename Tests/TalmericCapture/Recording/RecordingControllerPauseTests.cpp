// Pause, resume and microphone mute of a running recording.
#include <gtest/gtest.h>

#include "Support/FakeAssetWriterBackend.hpp"
#include "Support/ScriptedAEC3Processor.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric::testing {
namespace {

using Operation = SubstituteWriter::Operation;

// Positions are seconds of the host clock, not seconds since the start. The tests compare them
// with `EXPECT_EQ`, so this conversion has to round exactly as the controller's does.
double clockSeconds(HostTime hostTime) {
    return static_cast<double>(HostClock::toNanos(hostTime)) / 1e9;
}

// The position is fixed by the first pause: a second pause and the resume, both made with the
// clock at 2 s, still return the position of 1 s.
TEST_F(RecordingControllerTest, PausingTwiceKeepsThePositionAndAudioOfThePauseIsDropped) {
    controller->start(id, RecordingOrigin::manual);
    microphone()->deliver(recordingStartHostTime, 48000, constant(0.5f, 480));
    platform->clock.set(secondsAfterStart(1));

    // Everything captured before the pause is written first.
    const double position = controller->pause(id);
    EXPECT_EQ(position, clockSeconds(secondsAfterStart(1)));
    EXPECT_EQ(writer()->appendedFrames(true), 480);
    EXPECT_TRUE(controller->isPaused());

    // This chunk falls inside the pause and also changes the rate from 48000 to 44100, so the
    // change is first seen in audio that is dropped.
    microphone()->deliver(secondsAfterStart(1.5), 44100, constant(0.5f, 441));
    // The chunk has to be read while the recording is still paused. Left in the source, it could
    // be taken for audio that came after the resume.
    microphone()->waitUntilDrained();
    platform->clock.set(secondsAfterStart(2));
    EXPECT_EQ(controller->pause(id), position);
    EXPECT_EQ(controller->resume(id), position);
    EXPECT_FALSE(controller->isPaused());

    // The first chunk after the pause, at another rate, does not reset the stream again.
    microphone()->deliver(secondsAfterStart(2), 44100, constant(0.5f, 441));
    // Frames are counted as delivered, at the source's own rate: 480 before the pause and 441
    // after it, 921 in all. The 441 frames of the pause would make it 1362.
    writer()->waitForAppendedFrames(true, 480 + 441);
    controller->stop(id);
    EXPECT_TRUE(writer()->calls(Operation::resetLeft).empty());
    // The repeated pause is passed on to the writer too, so two calls are expected, and the first
    // carries the time at which the timeline stopped.
    const auto pauses = writer()->calls(Operation::pause);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0].hostTime, secondsAfterStart(1));
    // The timeline did not move while paused.
    for (const auto& advance : writer()->calls(Operation::advance)) {
        // Both limits are allowed, since the timeline may run right up to the pause at 1 s and go
        // on from the resume at 2 s. Only times strictly between them are wrong.
        EXPECT_TRUE(advance.hostTime <= secondsAfterStart(1) ||
                    advance.hostTime >= secondsAfterStart(2));
    }
}

// A resume without a pause is no error. It returns the clock's present position, here 3 s after
// the start, and the microphone's audio still reaches the writer.
TEST_F(RecordingControllerTest, ResumeWithoutAPauseReturnsThePositionAndChangesNothing) {
    controller->start(id, RecordingOrigin::manual);
    platform->clock.set(secondsAfterStart(3));
    EXPECT_EQ(controller->resume(id), clockSeconds(secondsAfterStart(3)));
    EXPECT_FALSE(controller->isPaused());
    microphone()->deliver(secondsAfterStart(3), 48000, constant(0.5f, 480));
    writer()->waitForAppendedFrames(true, 480);
    controller->stop(id);
    // The call does reach the writer, so the writer too must accept a resume when it is not
    // paused.
    EXPECT_EQ(writer()->calls(Operation::resume).size(), 1u);
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

TEST_F(RecordingControllerTest, PauseResumeAndMuteRefuseAMissingOrAnotherRecording) {
    // This local type hides the file's `Operation` alias, which is why the writer's operations are
    // spelled out in full at the end of the test.
    struct Operation {
        const char* name;
        std::function<void(RecordingController&, const UUID&)> call;
    };
    const Operation operations[] = {
        {"pause", [](RecordingController& c, const UUID& id) { c.pause(id); }},
        {"resume", [](RecordingController& c, const UUID& id) { c.resume(id); }},
        {"mute", [](RecordingController& c, const UUID& id) { c.setMicrophoneMuted(true, id); }},
    };
    const UUID other;
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(recordingErrorOf([&] { operation.call(*controller, id); }),
                  RecordingError::notRecording());
    }
    EXPECT_FALSE(controller->isPaused());
    // The two queries do not throw as the three operations do: with no recording, or with another
    // ID, they answer false.
    EXPECT_FALSE(controller->isMicrophoneMuted(id));

    controller->start(id, RecordingOrigin::manual);
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(recordingErrorOf([&] { operation.call(*controller, other); }),
                  RecordingError::recordingIDMismatch(id, other));
    }
    EXPECT_FALSE(controller->isPaused());
    EXPECT_FALSE(controller->isMicrophoneMuted(other));
    controller->stop(id);
    // The refusals come before the writer is touched; a pause or mute that got through would have
    // been noted here.
    EXPECT_TRUE(writer()->calls(SubstituteWriter::Operation::pause).empty());
    EXPECT_TRUE(writer()->calls(SubstituteWriter::Operation::setLeftMuted).empty());
}

// The caller gets the writer's own exception, while the event stream carries the same text as a
// `captureInterrupted` error. Both are needed, as a listener to the events does not see the
// exception.
TEST_F(RecordingControllerTest, AWriterThatCannotPauseEndsTheRecordingAndTellsTheCaller) {
    controller->start(id, RecordingOrigin::manual);
    writer()->failPause("pause refused");
    try {
        controller->pause(id);
        // This failure does not end the test, so the state and the event are still checked when
        // nothing was thrown.
        ADD_FAILURE() << "no error thrown";
    } catch (const SubstituteError& error) {
        EXPECT_STREQ(error.what(), "pause refused");
    }
    // The recording has already ended when `pause` throws, so no wait is needed here.
    EXPECT_EQ(controller->state(), RecordingState::idle());
    const auto event = nextEvent();
    const auto* ended = std::get_if<RecordingEvent::CaptureEnded>(&event.value);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->error, RecordingError::captureInterrupted(
                                RecordingError::CaptureSource::writer, "pause refused"));
    // A writer that refuses to pause is still asked to finish, so the audio written so far is not
    // given up.
    EXPECT_EQ(writer()->finishCount(), 1);
}

// Four calls make two changes. The second mute comes at 2 s and must not replace the first, or the
// audio between 1 s and 2 s would stay audible.
TEST_F(RecordingControllerTest, MutingTwiceLogsOnceAndChangesTheWriterOnce) {
    controller->start(id, RecordingOrigin::manual);
    platform->clock.set(secondsAfterStart(1));
    controller->setMicrophoneMuted(true, id);
    platform->clock.set(secondsAfterStart(2));
    controller->setMicrophoneMuted(true, id);
    EXPECT_TRUE(controller->isMicrophoneMuted(id));
    controller->setMicrophoneMuted(false, id);
    controller->setMicrophoneMuted(false, id);
    EXPECT_FALSE(controller->isMicrophoneMuted(id));
    controller->stop(id);

    const auto changes = writer()->calls(Operation::setLeftMuted);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].muted);
    EXPECT_EQ(changes[0].hostTime, secondsAfterStart(1));
    EXPECT_FALSE(changes[1].muted);
    EXPECT_EQ(changes[1].hostTime, secondsAfterStart(2));
    EXPECT_EQ(logLinesContaining("microphone mute on id=" + id.uuidString()).size(), 1u);
    EXPECT_EQ(logLinesContaining("microphone mute off id=" + id.uuidString()).size(), 1u);
}

TEST_F(RecordingControllerTest, MutingWithoutAMicrophoneChangesNothing) {
    // The sources are chosen before the start, so this recording has no left channel to mute. The
    // request is ignored without an error and `isMicrophoneMuted` stays false.
    platform->options.sources = RecordingOptions::Sources::systemOnly;
    controller->start(id, RecordingOrigin::manual);
    controller->setMicrophoneMuted(true, id);
    EXPECT_FALSE(controller->isMicrophoneMuted(id));
    controller->stop(id);
    EXPECT_TRUE(writer()->calls(Operation::setLeftMuted).empty());
}

TEST_F(RecordingControllerTest, TheMuteCoversTheEchoCancellersDelayInTheFile) {
    const auto backend = std::make_shared<FakeAssetWriterBackend>();
    const auto echoLog = std::make_shared<ScriptedAEC3Processor::Log>();
    platform->writerFactory = [backend, echoLog](const std::filesystem::path& url,
                                                 HostTime startHostTime,
                                                 AlignedBlockHandler handler) {
        // Held back until both channels are there, so that both are written whole.
        return StereoWriter::make({.url = url,
                                   .startHostTime = startHostTime,
                                   .holdbackSeconds = 2.0,
                                   .maximumPendingFrames = 144000,
                                   .alignedBlockHandler = std::move(handler),
                                   .backend = backend,
                                   .echoProcessorFactory = ScriptedAEC3Processor::factory(
                                       {.gain = 1.0f, .outputDelayFrames = 430}, echoLog)});
    };
    const auto frameTime = [](std::int64_t frame) {
        return recordingStartHostTime + HostClock::fromNanos(static_cast<std::uint64_t>(
                                            frame * 1'000'000'000 / StereoWriter::sampleRate));
    };
    controller->start(id, RecordingOrigin::manual);
    platform->clock.set(frameTime(1000));
    controller->setMicrophoneMuted(true, id);
    platform->clock.set(frameTime(2000));
    controller->setMicrophoneMuted(false, id);
    for (const auto& source : {microphone(), systemTap()}) {
        source->deliver(frameTime(0), 48000, constant(0.5f, 2400));
        source->deliver(frameTime(2400), 48000, constant(0.5f, 2400));
    }
    platform->clock.set(frameTime(4800));
    controller->stop(id);

    const auto left = backend->channel(0);
    ASSERT_EQ(left.size(), 4800u);
    const auto allEqual = [&](std::size_t from, std::size_t to, float value) {
        return std::all_of(left.begin() + static_cast<std::ptrdiff_t>(from),
                           left.begin() + static_cast<std::ptrdiff_t>(to),
                           [&](float sample) { return sample == value; });
    };
    EXPECT_TRUE(allEqual(0, 1000, 0.5f));
    EXPECT_TRUE(allEqual(1000, 2430, 0.0f));
    EXPECT_TRUE(allEqual(2430, 4800, 0.5f));
}

}  // namespace
}  // namespace talmeric::testing
