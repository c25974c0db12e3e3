#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// How a recording operation failed. Errors of the writer, the sources and the device layer
// are wrapped into this type at the recording controller's boundary; it is thrown by the
// controller's operations and carried by the capture-ended event. A plain value with
// structural equality; description() and what() give the same text.
class RecordingError : public std::exception {
  public:
    // The step of a start that failed.
    enum class StartStage { destination, microphone, systemAudio, writer };
    // The part of a running recording that ended it.
    enum class CaptureSource { microphone, systemAudio, drain, writer };

    // The cases with their payloads.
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

    explicit RecordingError(Case value);

    static RecordingError alreadyRecording(UUID activeID);
    static RecordingError recordingIDMismatch(UUID expected, UUID received);
    static RecordingError startFailed(StartStage stage, std::string cause);
    static RecordingError captureInterrupted(CaptureSource source, std::string cause);
    static RecordingError finalizationFailed(std::string cause);
    static RecordingError audioSystemNotResponding();
    static RecordingError notRecording();

    const Case& value() const noexcept { return value_; }
    // The payload of case `C`, or null when this error is another case.
    template <typename C>
    const C* as() const noexcept {
        return std::get_if<C>(&value_);
    }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RecordingError& lhs, const RecordingError& rhs) noexcept {
        return lhs.value_ == rhs.value_;
    }

  private:
    Case value_;
    std::string description_;  // derived from value_ once, so that what() stays valid
};

// Raw values are the case names; parsing is exact and case-sensitive, anything else gives no
// value.
std::string_view rawValue(RecordingError::StartStage stage) noexcept;
std::optional<RecordingError::StartStage> startStageFromRawValue(std::string_view text) noexcept;
std::string_view rawValue(RecordingError::CaptureSource source) noexcept;
std::optional<RecordingError::CaptureSource> captureSourceFromRawValue(
    std::string_view text) noexcept;

}  // namespace talmeric
