#pragma once

#include <optional>
#include <string_view>

namespace talmeric {

// The capture source a message is about; each one feeds one channel of the file.
enum class RecordingSource {
    microphone,   // the left channel
    systemAudio,  // the right channel
};

// Raw values are the case names; parsing is exact and case-sensitive, anything else gives no
// value (the scheme of every enumeration with raw values in this library).
std::string_view rawValue(RecordingSource source) noexcept;
std::optional<RecordingSource> recordingSourceFromRawValue(std::string_view text) noexcept;

}  // namespace talmeric
