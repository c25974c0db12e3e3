/*
 * Gives each event kind its text and finds the kind for a given text, the search comparing against
 * the forward mapping so that a spelling is written in one place.
 */
#include "TalmericCapture/Devices/AudioDeviceMonitorEvent.hpp"

namespace talmeric {

std::string_view rawValue(AudioDeviceMonitorEvent::Kind kind) noexcept {
    switch (kind) {
        case AudioDeviceMonitorEvent::Kind::defaultsChanged:
            return "defaultsChanged";
        case AudioDeviceMonitorEvent::Kind::deviceAliveChanged:
            return "deviceAliveChanged";
        case AudioDeviceMonitorEvent::Kind::readFailed:
            return "readFailed";
    }
    return "";
}

std::optional<AudioDeviceMonitorEvent::Kind> audioDeviceMonitorEventKindFromRawValue(
    std::string_view text) noexcept {
    // Every kind must be listed here: one left out would have a text that does not parse back.
    for (auto kind : {AudioDeviceMonitorEvent::Kind::defaultsChanged,
                      AudioDeviceMonitorEvent::Kind::deviceAliveChanged,
                      AudioDeviceMonitorEvent::Kind::readFailed}) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

}  // namespace talmeric
