#pragma once

#include <optional>
#include <string_view>

namespace talmeric {

// Which microphone source a device-watch run captures from.
enum class DeviceWatchMicMode {
    vp,   // the microphone with the platform's voice processing
    raw,  // the microphone without voice processing
    off,  // no microphone source
};

std::string_view rawValue(DeviceWatchMicMode mode) noexcept;
// Accepts exactly "vp", "raw" and "off".
std::optional<DeviceWatchMicMode> deviceWatchMicModeFromRawValue(std::string_view text) noexcept;

}  // namespace talmeric
