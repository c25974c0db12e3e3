#include "TalmericCapture/Devices/DeviceByName.hpp"

#include <exception>

namespace talmeric {

std::optional<AudioObjectID> deviceNamed(const AudioDeviceMonitorAPI& api, const std::string& name,
                                         std::uint32_t scope) noexcept {
    try {
        for (const AudioObjectID device : api.allDevices()) {
            const auto fields = api.readDescriptionFields(device);
            const auto* uid = fields.uid.valueIfPresent();
            if (uid && *uid == name && api.streamCount(device, scope) > 0) return device;
        }
    } catch (const std::exception&) {
        // No list: the device counts as away until the next look.
    }
    return std::nullopt;
}

}  // namespace talmeric
