/*
 * Ties each default-device role to its text and to its default-device selector, with the text
 * lookup built on the forward mapping so that the two directions agree.
 */
#include "TalmericCapture/Devices/AudioDeviceRole.hpp"

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

std::string_view rawValue(AudioDeviceRole role) noexcept {
    switch (role) {
        case AudioDeviceRole::input:
            return "input";
        case AudioDeviceRole::output:
            return "output";
        case AudioDeviceRole::systemOutput:
            return "systemOutput";
    }
    return "";
}

std::optional<AudioDeviceRole> audioDeviceRoleFromRawValue(std::string_view text) noexcept {
    // The match is exact and case-sensitive, so "Output" finds nothing.
    for (AudioDeviceRole role : allAudioDeviceRoles) {
        if (rawValue(role) == text) return role;
    }
    return std::nullopt;
}

std::uint32_t selector(AudioDeviceRole role) noexcept {
    switch (role) {
        case AudioDeviceRole::input:
            return AudioSelector::defaultInputDevice;
        case AudioDeviceRole::output:
            return AudioSelector::defaultOutputDevice;
        case AudioDeviceRole::systemOutput:
            return AudioSelector::defaultSystemOutputDevice;
    }
    // Reached only by a value that is none of the three roles, such as one cast from an integer.
    return 0;
}

}  // namespace talmeric
