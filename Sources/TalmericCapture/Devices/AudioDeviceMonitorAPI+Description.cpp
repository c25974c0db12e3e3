// The description fields of a device, derived from `describeDevice` when the table has no
// `describeDeviceFields`.
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

namespace talmeric {

namespace {

template <typename T>
AudioEnvironmentSnapshot::Field<T> member(const std::optional<T>& value,
                                          const std::string& missingReason) {
    return value ? AudioEnvironmentSnapshot::Field<T>::value(*value)
                 : AudioEnvironmentSnapshot::Field<T>::unavailable(missingReason);
}

}  // namespace

AudioDeviceMonitorAPI::DescriptionFields AudioDeviceMonitorAPI::readDescriptionFields(
    AudioObjectID device) const {
    if (describeDeviceFields) return describeDeviceFields(device);
    AudioDeviceInfo description;
    try {
        description = describeDevice(device);
    } catch (const std::exception& error) {
        const std::string reason = error.what();
        return DescriptionFields{
            AudioEnvironmentSnapshot::Field<std::string>::unavailable(reason),
            AudioEnvironmentSnapshot::Field<std::string>::unavailable(reason),
            AudioEnvironmentSnapshot::Field<double>::unavailable(reason),
            AudioEnvironmentSnapshot::Field<bool>::unavailable(reason),
        };
    }
    const std::string missing = description.error.value_or("field unavailable");
    return DescriptionFields{
        member(description.uid, missing),
        member(description.name, missing),
        member(description.nominalSampleRate, missing),
        member(description.isAlive, missing),
    };
}

}  // namespace talmeric
