#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

#include <optional>

#include "TalmericCapture/Devices/LiveAudioDeviceReads.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

namespace LiveAudioDevices {

ReadError::ReadError(Kind kind, std::string step, ServerErrorCode status)
    : kind_(kind),
      step_(std::move(step)),
      status_(status),
      description_(kind == Kind::serverError ? describeFailedStep(step_, status)
                                             : step_ + " returned an invalid value") {}

ReadError ReadError::serverError(std::string step, ServerErrorCode status) {
    return ReadError(Kind::serverError, std::move(step), status);
}

ReadError ReadError::invalidValue(std::string step) {
    return ReadError(Kind::invalidValue, std::move(step), 0);
}

namespace {

constexpr const char* defaultDeviceStep = "read default audio device";
constexpr const char* stringStep = "read audio device string property";
constexpr const char* sampleRateStep = "read nominal sample rate";
constexpr const char* aliveStep = "read device alive";
constexpr const char* deviceListStep = "read audio device list";
constexpr const char* streamListStep = "read audio stream list size";
constexpr const char* transportStep = "read audio device transport type";
constexpr const char* relatedDevicesStep = "read related audio devices";

std::string readString(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector) {
    std::optional<std::string> value;
    const ServerErrorCode status =
        hardware.getPropertyString(object, globalAddress(selector), value);
    if (status != ServerError::ok) throw ReadError::serverError(stringStep, status);
    if (!value) throw ReadError::invalidValue(stringStep);
    return *value;
}

AudioObjectID defaultDevice(AudioHardware& hardware, std::uint32_t selector) {
    const auto device =
        readFixed<AudioObjectID>(hardware, kAudioObjectSystemObject, selector, defaultDeviceStep);
    if (device == kAudioObjectUnknown) throw ReadError::invalidValue(defaultDeviceStep);
    return device;
}

double nominalSampleRate(AudioHardware& hardware, AudioObjectID device) {
    return readFixed<double>(hardware, device, AudioSelector::nominalSampleRate, sampleRateStep);
}

bool isAlive(AudioHardware& hardware, AudioObjectID device) {
    return readFixed<std::uint32_t>(hardware, device, AudioSelector::deviceIsAlive, aliveStep) == 1;
}

AudioDeviceInfo describeDevice(AudioHardware& hardware, AudioObjectID device) {
    AudioDeviceInfo description;
    description.id = device;
    description.uid = readString(hardware, device, AudioSelector::deviceUID);
    description.name = readString(hardware, device, AudioSelector::name);
    description.nominalSampleRate = nominalSampleRate(hardware, device);
    description.isAlive = isAlive(hardware, device);
    return description;
}

std::vector<AudioObjectID> allDevices(AudioHardware& hardware) {
    return readObjectList(hardware, kAudioObjectSystemObject, globalAddress(AudioSelector::devices),
                          deviceListStep);
}

std::int64_t streamCount(AudioHardware& hardware, AudioObjectID device, std::uint32_t scope) {
    std::uint32_t size = 0;
    const ServerErrorCode status = hardware.getPropertyDataSize(
        device, {AudioSelector::streams, scope, AudioElement::main}, {}, size);
    if (status != ServerError::ok) throw ReadError::serverError(streamListStep, status);
    if (size % sizeof(AudioObjectID) != 0) throw ReadError::invalidValue(streamListStep);
    return size / sizeof(AudioObjectID);
}

// Each read on its own: a failed one leaves its reason and the others still count.
template <typename T, typename Read>
AudioEnvironmentSnapshot::Field<T> field(Read read) {
    try {
        return AudioEnvironmentSnapshot::Field<T>::value(read());
    } catch (const ReadError& error) {
        return AudioEnvironmentSnapshot::Field<T>::unavailable(error.description());
    }
}

}  // namespace
}  // namespace LiveAudioDevices

AudioDeviceMonitorAPI AudioDeviceMonitorAPI::live() {
    return over(PulseAudioHardware::shared());
}

AudioDeviceMonitorAPI AudioDeviceMonitorAPI::over(AudioHardware& hardware) {
    AudioHardware* const layer = &hardware;
    AudioDeviceMonitorAPI api;
    api.defaultDevice = [layer](std::uint32_t selector) {
        return LiveAudioDevices::defaultDevice(*layer, selector);
    };
    api.describeDevice = [layer](AudioObjectID device) {
        return LiveAudioDevices::describeDevice(*layer, device);
    };
    api.allDevices = [layer] { return LiveAudioDevices::allDevices(*layer); };
    api.streamCount = [layer](AudioObjectID device, std::uint32_t scope) {
        return LiveAudioDevices::streamCount(*layer, device, scope);
    };
    api.transportType = [layer](AudioObjectID device) {
        return LiveAudioDevices::readFixed<std::uint32_t>(
            *layer, device, AudioSelector::transportType, LiveAudioDevices::transportStep);
    };
    api.formFactor = [layer](AudioObjectID device) {
        return LiveAudioDevices::readString(*layer, device, AudioSelector::formFactor);
    };
    api.relatedDevices = [layer](AudioObjectID device) {
        return LiveAudioDevices::readObjectList(*layer, device,
                                                globalAddress(AudioSelector::relatedDevices),
                                                LiveAudioDevices::relatedDevicesStep);
    };
    api.addListener = [layer](AudioObjectID object, const AudioObjectPropertyAddress& address,
                              SerialQueue& queue, const Token& token) {
        return layer->addPropertyListener(object, address, queue, token->platformListener());
    };
    api.removeListener = [layer](AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 SerialQueue& queue, const Token& token) {
        return layer->removePropertyListener(object, address, queue, token->platformListener());
    };
    api.describeDeviceFields = [layer](AudioObjectID device) {
        using LiveAudioDevices::field;
        return DescriptionFields{
            field<std::string>([&] {
                return LiveAudioDevices::readString(*layer, device, AudioSelector::deviceUID);
            }),
            field<std::string>(
                [&] { return LiveAudioDevices::readString(*layer, device, AudioSelector::name); }),
            field<double>([&] { return LiveAudioDevices::nominalSampleRate(*layer, device); }),
            field<bool>([&] { return LiveAudioDevices::isAlive(*layer, device); }),
        };
    };
    return api;
}

}  // namespace talmeric
