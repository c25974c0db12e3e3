#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TalmericCapture/Recording/RecordingError.hpp"
#include "TalmericCapture/Recording/RecordingEvent.hpp"
#include "TalmericCapture/Recording/RecordingOptions.hpp"
#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericCapture/Recording/RecordingSourceStatus.hpp"
#include "TalmericCapture/Recording/RecordingState.hpp"
#include "TalmericCapture/Vocabulary/CaptureStatistics.hpp"

namespace talmeric {
namespace {

using EchoCancellation = RecordingOptions::EchoCancellation;
using Sources = RecordingOptions::Sources;
using StartStage = RecordingError::StartStage;
using CaptureSourceKind = RecordingError::CaptureSource;

// The parse result is dereferenced unchecked, so the literal must be a valid UUID. It is in lower
// case while the expected descriptions show it in upper case, so a description that merely echoed
// this text would fail.
const UUID firstID = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
// Must differ from firstID: the mismatch text and the inequality checks need two distinct IDs.
const UUID secondID = *UUID::parse("00000000-0000-4000-8000-0000000000AB");

TEST(RecordingOptions, DescribesWhatItRecordsAndWhichChannelsAreOn) {
    struct Case {
        RecordingOptions options;
        const char* description;
        bool microphoneEnabled;
        bool systemAudioEnabled;
    };
    // The builtInMic part appears only when the third option is true; otherwise it is left out
    // rather than shown as off, so {auto_, systemOnly, false} ends at "system=on". The flags stand
    // beside the text in each row, so an accessor that disagrees with the description is caught.
    const std::vector<Case> cases = {
        {RecordingOptions::defaultOptions(), "echo=disabled mic=on system=on", true, true},
        {{EchoCancellation::auto_, Sources::microphoneOnly, true},
         "echo=auto mic=on system=off builtInMic=on",
         true,
         false},
        {{EchoCancellation::auto_, Sources::systemOnly, false},
         "echo=auto mic=off system=on",
         false,
         true},
        {{EchoCancellation::enabled, Sources::both, true},
         "echo=enabled mic=on system=on builtInMic=on",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.options.description(), c.description);
        EXPECT_EQ(c.options.microphoneEnabled(), c.microphoneEnabled);
        EXPECT_EQ(c.options.systemAudioEnabled(), c.systemAudioEnabled);
    }
}

TEST(RecordingError, DescribesEveryCaseWithItsPayloadAndUpperCaseIDs) {
    struct Case {
        RecordingError error;
        const char* description;
    };
    // A mismatch names the expected ID first and the received one second, in the order of the
    // factory's arguments. An empty message still leaves the separator in place, so that row ends
    // in a colon and a space.
    const std::vector<Case> cases = {
        {RecordingError::alreadyRecording(firstID),
         "recording E621E1F8-C36C-495A-93FC-0C247A3E6E5F is already active"},
        {RecordingError::recordingIDMismatch(firstID, secondID),
         "recording ID mismatch: expected E621E1F8-C36C-495A-93FC-0C247A3E6E5F, received "
         "00000000-0000-4000-8000-0000000000AB"},
        {RecordingError::startFailed(StartStage::destination, "x"),
         "start failed at destination: x"},
        {RecordingError::startFailed(StartStage::systemAudio, "tap refused"),
         "start failed at systemAudio: tap refused"},
        {RecordingError::captureInterrupted(CaptureSourceKind::drain, "y"),
         "drain capture ended: y"},
        {RecordingError::captureInterrupted(CaptureSourceKind::systemAudio, ""),
         "systemAudio capture ended: "},
        {RecordingError::finalizationFailed("disk full"),
         "recording finalization failed: disk full"},
        {RecordingError::audioSystemNotResponding(), "audio system not responding"},
        {RecordingError::notRecording(), "no recording is active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.description(), c.description);
        // Throws a copy and catches it through the base class. This works only while
        // RecordingError derives publicly from std::exception; otherwise the exception would pass
        // this handler and fail the test.
        try {
            throw c.error;
        } catch (const std::exception& thrown) {
            // Compares characters, whereas EXPECT_EQ on two C strings would compare their
            // addresses.
            EXPECT_STREQ(thrown.what(), c.description);
        }
    }
}

TEST(RecordingError, ComparesByCaseAndPayload) {
    const auto error = RecordingError::startFailed(StartStage::writer, "busy");
    EXPECT_EQ(error, RecordingError::startFailed(StartStage::writer, "busy"));
    // From here each check changes one part of the error: first the message, then the stage, then
    // the ID. An equality that looked at the case alone would fail all three.
    EXPECT_NE(error, RecordingError::startFailed(StartStage::writer, "idle"));
    EXPECT_NE(error, RecordingError::startFailed(StartStage::microphone, "busy"));
    EXPECT_NE(RecordingError::alreadyRecording(firstID),
              RecordingError::alreadyRecording(secondID));

    // as<T>() doubles as the test for the case: it gives the payload when the error holds that
    // case and null when it holds a different one. The ASSERT ends the test before a null payload
    // could be dereferenced.
    const auto* payload = error.as<RecordingError::StartFailed>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->stage, StartStage::writer);
    EXPECT_EQ(error.as<RecordingError::NotRecording>(), nullptr);
}

// Checks that every case of an enumeration round-trips through its raw value, and that
// near misses parse to nothing.
template <typename Enum>
void expectRawValues(const std::vector<std::pair<Enum, std::string>>& cases,
                     const std::function<std::optional<Enum>(std::string_view)>& parse) {
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rawValue(value), text);
        // An empty optional never equals a value, so a text that fails to parse is reported as a
        // mismatch.
        EXPECT_EQ(parse(text), value);
    }
    // These texts go to the parser of each enumeration under test, so none of them may become a
    // valid raw value. They cover the empty text, a changed capital, a trailing space and an
    // enumerator's C++ name: "auto_" must fail although "auto" parses.
    for (const char* text : {"", "Unavailable", "auto_", "systemaudio", "microphone ", "nope"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), std::nullopt);
    }
}

TEST(RawValues, RoundTripForEveryCaseAndRejectAnythingElse) {
    // Enum is spelled out because the compiler can deduce it neither from a braced list nor from a
    // function passed as std::function. The rows are listed by hand, so a new enumerator is
    // covered only once it has a row.
    expectRawValues<EchoCancellation>({{EchoCancellation::auto_, "auto"},
                                       {EchoCancellation::enabled, "enabled"},
                                       {EchoCancellation::disabled, "disabled"}},
                                      echoCancellationFromRawValue);
    expectRawValues<RecordingSource>({{RecordingSource::microphone, "microphone"},
                                      {RecordingSource::systemAudio, "systemAudio"}},
                                     recordingSourceFromRawValue);
    expectRawValues<RecordingSourceStatus>(
        {{RecordingSourceStatus::unavailable, "unavailable"},
         {RecordingSourceStatus::recovered, "recovered"},
         {RecordingSourceStatus::echoCancellationBypassed, "echoCancellationBypassed"},
         {RecordingSourceStatus::builtInMicrophoneFallback, "builtInMicrophoneFallback"},
         {RecordingSourceStatus::systemMicrophoneSelected, "systemMicrophoneSelected"}},
        recordingSourceStatusFromRawValue);
    expectRawValues<StartStage>({{StartStage::destination, "destination"},
                                 {StartStage::microphone, "microphone"},
                                 {StartStage::systemAudio, "systemAudio"},
                                 {StartStage::writer, "writer"}},
                                startStageFromRawValue);
    // Three of these raw values also belong to StartStage, so the text alone does not tell the
    // type; the caller picks the parser. "drain" is found only here and "destination" only among
    // the stages.
    expectRawValues<CaptureSourceKind>({{CaptureSourceKind::microphone, "microphone"},
                                        {CaptureSourceKind::systemAudio, "systemAudio"},
                                        {CaptureSourceKind::drain, "drain"},
                                        {CaptureSourceKind::writer, "writer"}},
                                       captureSourceFromRawValue);
}

TEST(CaptureStatistics, ReportsDataLossForLateFramesOrAnyOverflowButNotForLevels) {
    struct Case {
        const char* name;
        double peakDBFS;
        std::int64_t leftLateFrames, rightLateFrames, microphoneOverflows, systemOverflows;
        std::int64_t lateFrames;
        bool hasDataLoss;
    };
    // The level of a channel without any signal, since the logarithm of a zero amplitude tends to
    // minus infinity; full scale is 0.
    constexpr double silent = -std::numeric_limits<double>::infinity();
    // Each loss row isolates one cause, apart from the one that shows the sum: 2 left and 3 right
    // late frames give 5. Overflows count as data loss without adding to lateFrames(), so those
    // rows expect 0 together with true.
    const std::vector<Case> cases = {
        {"silent, nothing lost", silent, 0, 0, 0, 0, 0, false},
        {"full scale, nothing lost", 0, 0, 0, 0, 0, 0, false},
        {"late frames on both channels", -6, 2, 3, 0, 0, 5, true},
        {"only a right late frame", -6, 0, 1, 0, 0, 1, true},
        {"only a microphone overflow", -6, 0, 0, 1, 0, 0, true},
        {"only a system overflow", silent, 0, 0, 0, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStatistics statistics;
        statistics.leftPeakDBFS = statistics.rightPeakDBFS = c.peakDBFS;
        // Both channels get the same frame count in every row, so a difference in the result can
        // come only from the peaks and the loss counters.
        statistics.leftFrames = statistics.rightFrames = 48'000;
        statistics.leftLateFrames = c.leftLateFrames;
        statistics.rightLateFrames = c.rightLateFrames;
        statistics.microphoneOverflowCount = c.microphoneOverflows;
        statistics.systemOverflowCount = c.systemOverflows;
        EXPECT_EQ(statistics.lateFrames(), c.lateFrames);
        EXPECT_EQ(statistics.hasDataLoss(), c.hasDataLoss);
    }
    // A default record describes two silent channels; −infinity peaks still compare equal.
    EXPECT_EQ(CaptureStatistics{}.leftPeakDBFS, silent);
    EXPECT_EQ(CaptureStatistics{}, CaptureStatistics{});
}

TEST(RecordingValues, StartIdleAndCompareStructurally) {
    EXPECT_TRUE(RecordingState{}.isIdle());
    EXPECT_EQ(RecordingState{}, RecordingState::idle());
    // The ID is the same on both sides, so the origin alone must make the states unequal.
    EXPECT_NE(RecordingState::recording(firstID, RecordingOrigin::manual),
              RecordingState::recording(firstID, RecordingOrigin::automatic));

    StopResult result{"/tmp/a.m4a", 1.5, true, CaptureStatistics{}};
    // Moves a nested field off its default, so the equality below compares statistics that a
    // freshly made record would not match.
    result.statistics.leftFrames = 72'000;
    const auto ended = RecordingEvent::captureEnded(
        firstID, RecordingError::captureInterrupted(CaptureSourceKind::writer, "w"), result);
    // The second event is built anew from the same values, so equality has to rest on contents,
    // down to the error's message and the nested statistics.
    EXPECT_EQ(
        ended,
        RecordingEvent::captureEnded(
            firstID, RecordingError::captureInterrupted(CaptureSourceKind::writer, "w"), result));
    // Only the result differs: an event that carries one is not equal to an event with none.
    EXPECT_NE(ended,
              RecordingEvent::captureEnded(
                  firstID, RecordingError::captureInterrupted(CaptureSourceKind::writer, "w"),
                  std::nullopt));
    EXPECT_NE(RecordingEvent::sourceStatus(firstID, RecordingSource::microphone,
                                           RecordingSourceStatus::recovered),
              RecordingEvent::sourceStatus(firstID, RecordingSource::systemAudio,
                                           RecordingSourceStatus::recovered));
}

}  // namespace
}  // namespace talmeric
