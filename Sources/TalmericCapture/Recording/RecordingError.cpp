/*
 * Builds the errors of a recording operation and turns them into text. A factory packs its
 * arguments into one payload struct, and the constructor hands that payload to the base class
 * together with the describe function, which picks the wording by the alternative held. The
 * rawValue functions supply the stage and source names used in those messages, and the parsing
 * functions search the same names in reverse, so each spelling is kept in one place.
 */
#include "TalmericCapture/Recording/RecordingError.hpp"

#include <utility>

#include "TalmericPlatform/Overloaded.hpp"

namespace talmeric {
namespace {

// The visitor needs one lambda for each alternative of Case; a new alternative without one fails
// to compile rather than getting a wrong text. std::visit also requires the lambdas to share one
// return type, here std::string.
std::string describe(const RecordingError::Case& value) {
    using E = RecordingError;
    return std::visit(
        Overloaded{
            [](const E::AlreadyRecording& e) {
                return "recording " + e.activeID.uuidString() + " is already active";
            },
            [](const E::RecordingIDMismatch& e) {
                return "recording ID mismatch: expected " + e.expected.uuidString() +
                       ", received " + e.received.uuidString();
            },
            [](const E::StartFailed& e) {
                // rawValue returns a string_view, which is copied into a std::string so that + can
                // join it. Stage microphone with cause "busy" gives "start failed at microphone:
                // busy".
                return "start failed at " + std::string(rawValue(e.stage)) + ": " + e.cause;
            },
            [](const E::CaptureInterrupted& e) {
                return std::string(rawValue(e.source)) + " capture ended: " + e.cause;
            },
            [](const E::FinalizationFailed& e) {
                return "recording finalization failed: " + e.cause;
            },
            [](const E::AudioSystemNotResponding&) {
                // The explicit std::string keeps the return type equal to the other lambdas'; a
                // bare literal would return const char* and break the visit.
                return std::string("audio system not responding");
            },
            [](const E::NotRecording&) { return std::string("no recording is active"); },
        },
        value);
}

}  // namespace

RecordingError::RecordingError(Case value) : TypedError(std::move(value), &describe) {}

RecordingError RecordingError::alreadyRecording(UUID activeID) {
    return RecordingError(AlreadyRecording{activeID});
}

RecordingError RecordingError::recordingIDMismatch(UUID expected, UUID received) {
    return RecordingError(RecordingIDMismatch{expected, received});
}

RecordingError RecordingError::startFailed(StartStage stage, std::string cause) {
    return RecordingError(StartFailed{stage, std::move(cause)});
}

RecordingError RecordingError::captureInterrupted(CaptureSource source, std::string cause) {
    return RecordingError(CaptureInterrupted{source, std::move(cause)});
}

RecordingError RecordingError::finalizationFailed(std::string cause) {
    return RecordingError(FinalizationFailed{std::move(cause)});
}

RecordingError RecordingError::audioSystemNotResponding() {
    return RecordingError(AudioSystemNotResponding{});
}

RecordingError RecordingError::notRecording() {
    return RecordingError(NotRecording{});
}

std::string_view rawValue(RecordingError::StartStage stage) noexcept {
    using StartStage = RecordingError::StartStage;
    switch (stage) {
        case StartStage::destination:
            return "destination";
        case StartStage::microphone:
            return "microphone";
        case StartStage::systemAudio:
            return "systemAudio";
        case StartStage::writer:
            return "writer";
    }
    // Reached only when the value matches no enumerator, such as one cast from an integer; the
    // result then reads the same as for destination.
    return "destination";
}

std::optional<RecordingError::StartStage> startStageFromRawValue(std::string_view text) noexcept {
    using StartStage = RecordingError::StartStage;
    // A stage missing from this list would still be printed by rawValue but could not be parsed
    // back, so extend both together.
    for (auto stage : {StartStage::destination, StartStage::microphone, StartStage::systemAudio,
                       StartStage::writer}) {
        if (rawValue(stage) == text) return stage;
    }
    return std::nullopt;
}

std::string_view rawValue(RecordingError::CaptureSource source) noexcept {
    using CaptureSource = RecordingError::CaptureSource;
    switch (source) {
        case CaptureSource::microphone:
            return "microphone";
        case CaptureSource::systemAudio:
            return "systemAudio";
        case CaptureSource::drain:
            return "drain";
        case CaptureSource::writer:
            return "writer";
    }
    // Fallback for a value outside the enumerators; it cannot be told from a real drain in the
    // text.
    return "drain";
}

std::optional<RecordingError::CaptureSource> captureSourceFromRawValue(
    std::string_view text) noexcept {
    using CaptureSource = RecordingError::CaptureSource;
    for (auto source : {CaptureSource::microphone, CaptureSource::systemAudio, CaptureSource::drain,
                        CaptureSource::writer}) {
        if (rawValue(source) == text) return source;
    }
    return std::nullopt;
}

}  // namespace talmeric
