#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TalmericCapture/Vocabulary/CaptureFormat.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// What the recording's microphone was opened on, taken once it was prepared; read by the log
// line written when the microphone stops by itself. A plain value.
struct MicrophoneInputSnapshot {
    bool isSystemDefault = false;            // follows the system default input
    std::optional<AudioObjectID> deviceID;   // the device actually opened
    std::optional<std::string> name;         // its name
    std::optional<std::uint32_t> transport;  // its transport type code
    std::optional<CaptureFormat> format;     // the platform microphone's capture format

    bool operator==(const MicrophoneInputSnapshot&) const = default;
};

}  // namespace talmeric
