#include "TalmericCapture/DeviceWatch/DeviceWatchProbe.hpp"

namespace talmeric {

std::string_view rawValue(DeviceWatchMicMode mode) noexcept {
    switch (mode) {
        case DeviceWatchMicMode::vp: return "vp";
        case DeviceWatchMicMode::raw: return "raw";
        case DeviceWatchMicMode::off: return "off";
    }
    return "off";
}

std::optional<DeviceWatchMicMode> deviceWatchMicModeFromRawValue(std::string_view text) noexcept {
    for (auto mode : {DeviceWatchMicMode::vp, DeviceWatchMicMode::raw, DeviceWatchMicMode::off}) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

}  // namespace talmeric
