#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talmeric {

// One of the three default devices of the system; each stands for a default-device property
// of the system object.
enum class AudioDeviceRole {
    input,         // "input", 'dIn '
    output,        // "output", 'dOut'
    systemOutput,  // "systemOutput", 'sOut'
};

inline constexpr std::array<AudioDeviceRole, 3> allAudioDeviceRoles{
    AudioDeviceRole::input, AudioDeviceRole::output, AudioDeviceRole::systemOutput};

std::string_view rawValue(AudioDeviceRole role) noexcept;
std::optional<AudioDeviceRole> audioDeviceRoleFromRawValue(std::string_view text) noexcept;
// The role's default-device selector.
std::uint32_t selector(AudioDeviceRole role) noexcept;

}  // namespace talmeric
