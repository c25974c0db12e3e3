/*
 * Converts a recording source to its name and back, the parser trying each source's rawValue until
 * one equals the text.
 */
#include "TalmericCapture/Recording/RecordingSource.hpp"

namespace talmeric {

std::string_view rawValue(RecordingSource source) noexcept {
    switch (source) {
        case RecordingSource::microphone:
            return "microphone";
        case RecordingSource::systemAudio:
            return "systemAudio";
    }
    // Only a value outside the two enumerators gets here.
    return "microphone";
}

std::optional<RecordingSource> recordingSourceFromRawValue(std::string_view text) noexcept {
    for (auto source : {RecordingSource::microphone, RecordingSource::systemAudio}) {
        if (rawValue(source) == text) return source;
    }
    return std::nullopt;
}

}  // namespace talmeric
