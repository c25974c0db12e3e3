#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalmericCapture/Devices/AudioDeviceRole.hpp"
#include "TalmericCapture/Vocabulary/DefaultAudioDevices.hpp"

namespace talmeric {

// One change seen by the audio device monitor (`AudioDeviceMonitor::Event`), with a fresh
// description of the three default devices taken when the event was built.
struct AudioDeviceMonitorEvent {
    enum class Kind { defaultsChanged, deviceAliveChanged, readFailed };

    Kind kind = Kind::defaultsChanged;
    // The roles concerned, in the order input, output, systemOutput; empty for readFailed.
    std::vector<AudioDeviceRole> roles;
    std::optional<std::uint32_t> deviceID;  // deviceAliveChanged only
    std::optional<std::int64_t> switchID;   // defaultsChanged only
    DefaultAudioDevices snapshot;
    std::optional<std::string> error;  // readFailed only

    bool operator==(const AudioDeviceMonitorEvent&) const = default;
};

// "defaultsChanged", "deviceAliveChanged", "readFailed".
std::string_view rawValue(AudioDeviceMonitorEvent::Kind kind) noexcept;
std::optional<AudioDeviceMonitorEvent::Kind> audioDeviceMonitorEventKindFromRawValue(
    std::string_view text) noexcept;

}  // namespace talmeric
