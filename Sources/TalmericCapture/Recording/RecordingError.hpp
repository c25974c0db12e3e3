#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// The cases of `RecordingError`, with their payloads.
struct RecordingErrorCases {
    // The step of a start that failed.
    enum class StartStage { destination, microphone, systemAudio, writer };
    // The part of a running recording that ended it.
    enum class CaptureSource { microphone, systemAudio, drain, writer };

    struct AlreadyRecording {
        UUID activeID;
        bool operator==(const AlreadyRecording&) const = default;
    };
    struct RecordingIDMismatch {
        UUID expected;
        UUID received;
        bool operator==(const RecordingIDMismatch&) const = default;
    };
    struct StartFailed {
        StartStage stage;
        std::string cause;
        bool operator==(const StartFailed&) const = default;
    };
    struct CaptureInterrupted {
        CaptureSource source;
        std::string cause;
        bool operator==(const CaptureInterrupted&) const = default;
    };
    struct FinalizationFailed {
        std::string cause;
        bool operator==(const FinalizationFailed&) const = default;
    };
    struct AudioSystemNotResponding {
        bool operator==(const AudioSystemNotResponding&) const = default;
    };
    struct NotRecording {
        bool operator==(const NotRecording&) const = default;
    };
    using Case =
        std::variant<AlreadyRecording, RecordingIDMismatch, StartFailed, CaptureInterrupted,
                     FinalizationFailed, AudioSystemNotResponding, NotRecording>;
};

// How a recording operation failed. Errors of the writer, the sources and the device layer
// are wrapped into this type at the recording controller's boundary; it is thrown by the
// controller's operations and carried by the capture-ended event. A plain value with
// structural equality; description() and what() give the same text.
class RecordingError : public TypedError<RecordingError, RecordingErrorCases> {
  public:
    explicit RecordingError(Case value);

    static RecordingError alreadyRecording(UUID activeID);
    static RecordingError recordingIDMismatch(UUID expected, UUID received);
    static RecordingError startFailed(StartStage stage, std::string cause);
    static RecordingError captureInterrupted(CaptureSource source, std::string cause);
    static RecordingError finalizationFailed(std::string cause);
    static RecordingError audioSystemNotResponding();
    static RecordingError notRecording();
};

// Raw values are the case names; parsing is exact and case-sensitive, anything else gives no
// value.
std::string_view rawValue(RecordingError::StartStage stage) noexcept;
std::optional<RecordingError::StartStage> startStageFromRawValue(std::string_view text) noexcept;
std::string_view rawValue(RecordingError::CaptureSource source) noexcept;
std::optional<RecordingError::CaptureSource> captureSourceFromRawValue(
    std::string_view text) noexcept;

}  // namespace talmeric
