#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

namespace talmeric {

// The source (scope `AudioScope::input`) or sink (`AudioScope::output`) of that server name as
// the server has it now; absent while it is away, or the server is. A device that went and
// came back has a new ID, which is why a device the user chose is looked up again whenever it
// is needed. Never throws.
std::optional<AudioObjectID> deviceNamed(const AudioDeviceMonitorAPI& api, const std::string& name,
                                         std::uint32_t scope) noexcept;

}  // namespace talmeric
