/*
 * Runs its checks in a fixed order: two different default devices, related hardware, then worn
 * form factors. The first one that fails ends with no value, so the descriptions are read only for
 * a pair that has passed them all.
 */
#include "TalmericCapture/Devices/EchoFreeRoute.hpp"

#include <algorithm>

namespace talmeric {

bool EchoFreeRoute::isWorn(const std::string& formFactor) noexcept {
    return formFactor == "headset" || formFactor == "headphone" || formFactor == "handset";
}

std::optional<std::string> EchoFreeRoute::current(const AudioDeviceMonitorAPI& api) noexcept {
    if (!api.defaultDevice || !api.formFactor || !api.relatedDevices) return std::nullopt;
    try {
        const AudioObjectID input = api.defaultDevice(AudioSelector::defaultInputDevice);
        const AudioObjectID output = api.defaultDevice(AudioSelector::defaultOutputDevice);
        if (input == output) return std::nullopt;
        const auto related = api.relatedDevices(output);
        if (std::find(related.begin(), related.end(), input) == related.end()) return std::nullopt;
        if (!isWorn(api.formFactor(input)) || !isWorn(api.formFactor(output))) {
            return std::nullopt;
        }
        // A device without a readable name appears in the text by its number: ID 57 becomes "57".
        const auto name = [&api](AudioObjectID device) {
            const auto fields = api.readDescriptionFields(device);
            const std::string* name = fields.name.valueIfPresent();
            return name != nullptr ? *name : std::to_string(device);
        };
        return "microphone \"" + name(input) + "\" and output \"" + name(output) +
               "\" are one headset";
    } catch (...) {
        // The function is noexcept, so an exception leaving it would end the process; here it
        // becomes an absent result.
        return std::nullopt;
    }
}

}  // namespace talmeric
