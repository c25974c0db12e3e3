#include "TalmericCapture/Devices/EchoFreeRoute.hpp"

#include <algorithm>

#include "TalmericCapture/Devices/DeviceByName.hpp"

namespace talmeric {

bool EchoFreeRoute::isWorn(const std::string& formFactor) noexcept {
    return formFactor == "headset" || formFactor == "headphone" || formFactor == "handset";
}

std::optional<std::string> EchoFreeRoute::current(const AudioDeviceMonitorAPI& api,
                                                  const PinnedDevices& pinned) noexcept {
    if (!api.defaultDevice || !api.formFactor || !api.relatedDevices) return std::nullopt;
    try {
        const auto used = [&api](const std::optional<std::string>& name, std::uint32_t selector,
                                 std::uint32_t scope) -> std::optional<AudioObjectID> {
            if (!name) return api.defaultDevice(selector);
            return deviceNamed(api, *name, scope);
        };
        const auto input =
            used(pinned.microphone, AudioSelector::defaultInputDevice, AudioScope::input);
        const auto output =
            used(pinned.output, AudioSelector::defaultOutputDevice, AudioScope::output);
        if (!input || !output || *input == *output) return std::nullopt;
        return headset(api, *input, *output);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> EchoFreeRoute::headset(const AudioDeviceMonitorAPI& api,
                                                  AudioObjectID input, AudioObjectID output) {
    const auto related = api.relatedDevices(output);
    if (std::find(related.begin(), related.end(), input) == related.end()) return std::nullopt;
    if (!isWorn(api.formFactor(input)) || !isWorn(api.formFactor(output))) return std::nullopt;
    const auto name = [&api](AudioObjectID device) {
        const auto fields = api.readDescriptionFields(device);
        const std::string* name = fields.name.valueIfPresent();
        return name != nullptr ? *name : std::to_string(device);
    };
    return "microphone \"" + name(input) + "\" and output \"" + name(output) + "\" are one headset";
}

}  // namespace talmeric
