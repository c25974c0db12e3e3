/*
 * Converts source health states to names and back. Parsing walks a list of the states and compares
 * rawValue's result with the text, so the names are spelled once, in the switch.
 */
#include "TalmericCapture/Recording/RecordingSourceStatus.hpp"

namespace talmeric {

std::string_view rawValue(RecordingSourceStatus status) noexcept {
    switch (status) {
        case RecordingSourceStatus::unavailable:
            return "unavailable";
        case RecordingSourceStatus::recovered:
            return "recovered";
        case RecordingSourceStatus::echoCancellationBypassed:
            return "echoCancellationBypassed";
        case RecordingSourceStatus::builtInMicrophoneFallback:
            return "builtInMicrophoneFallback";
        case RecordingSourceStatus::systemMicrophoneSelected:
            return "systemMicrophoneSelected";
    }
    // Reached only by a value that is no enumerator; it then reads as unavailable.
    return "unavailable";
}

std::optional<RecordingSourceStatus> recordingSourceStatusFromRawValue(
    std::string_view text) noexcept {
    // Keep this list in step with the enumeration: the compiler does not notice a missing status,
    // which would simply stop parsing.
    for (auto status : {RecordingSourceStatus::unavailable, RecordingSourceStatus::recovered,
                        RecordingSourceStatus::echoCancellationBypassed,
                        RecordingSourceStatus::builtInMicrophoneFallback,
                        RecordingSourceStatus::systemMicrophoneSelected}) {
        if (rawValue(status) == text) return status;
    }
    return std::nullopt;
}

}  // namespace talmeric
