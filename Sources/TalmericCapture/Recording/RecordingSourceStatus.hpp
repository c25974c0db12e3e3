#pragma once

#include <optional>
#include <string_view>

namespace talmeric {

// A change in a source's health during a recording, published as a source-status event.
enum class RecordingSourceStatus {
    // A lost source could not be replaced at once; published at most once per loss.
    unavailable,
    // A replacement source delivered its first chunk; published after every replacement.
    recovered,
    // The echo canceller failed and the microphone is written without it; once per recording.
    echoCancellationBypassed,
    // A replacement microphone was opened on the built-in microphone after repeated failures
    // of the system default input.
    builtInMicrophoneFallback,
    // The microphone route went back to the system default input because the built-in
    // microphone failed or is missing.
    systemMicrophoneSelected,
};

// Raw values are the case names; parsing is exact and case-sensitive, anything else gives no
// value.
std::string_view rawValue(RecordingSourceStatus status) noexcept;
std::optional<RecordingSourceStatus> recordingSourceStatusFromRawValue(
    std::string_view text) noexcept;

}  // namespace talmeric
