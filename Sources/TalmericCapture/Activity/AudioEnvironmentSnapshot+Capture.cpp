// Reading the snapshot, beside the readers it needs (the record itself lives in Vocabulary/):
// each piece on its own, a failed read kept as its reason.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"
#include "TalmericCapture/Activity/MicActivityMonitor.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericCapture/Vocabulary/AudioEnvironmentSnapshot.hpp"
#include "TalmericPlatform/Overloaded.hpp"

namespace talmeric {

namespace {

using EnvironmentSnapshot = AudioEnvironmentSnapshot;

// A default selector that names no device.
class NoDefaultDeviceError : public std::runtime_error {
  public:
    NoDefaultDeviceError() : std::runtime_error("noDefaultDevice") {}
};

// The read's value, or its failure's description.
template <typename T, typename Read>
EnvironmentSnapshot::Field<T> readField(Read&& read) {
    try {
        return EnvironmentSnapshot::Field<T>::value(read());
    } catch (const std::exception& error) {
        return EnvironmentSnapshot::Field<T>::unavailable(error.what());
    }
}

EnvironmentSnapshot::DefaultDevice readDefault(const AudioDeviceMonitorAPI& api,
                                               std::uint32_t selector) {
    const AudioObjectID id = api.defaultDevice(selector);
    if (id == kAudioObjectUnknown) throw NoDefaultDeviceError();
    auto fields = api.readDescriptionFields(id);
    return {id,
            std::move(fields.name),
            std::move(fields.uid),
            readField<std::uint32_t>([&] { return api.transportType(id); }),
            std::move(fields.nominalSampleRate),
            std::move(fields.isAlive)};
}

std::vector<EnvironmentSnapshot::Device> readDevices(const AudioDeviceMonitorAPI& api) {
    auto ids = api.allDevices();
    std::sort(ids.begin(), ids.end());
    std::vector<EnvironmentSnapshot::Device> devices;
    devices.reserve(ids.size());
    for (const AudioObjectID id : ids) {
        auto fields = api.readDescriptionFields(id);
        devices.push_back(
            {id, std::move(fields.name),
             readField<std::uint32_t>([&] { return api.transportType(id); }),
             std::move(fields.nominalSampleRate),
             readField<std::int64_t>([&] { return api.streamCount(id, AudioScope::input); }),
             readField<std::int64_t>([&] { return api.streamCount(id, AudioScope::output); })});
    }
    return devices;
}

EnvironmentSnapshot::Field<std::vector<MicActiveProcess>> readMicrophoneProcesses(
    std::shared_ptr<const MicProcessReading> processReader) {
    const MicActivityMonitor monitor(std::move(processReader),
                                     static_cast<std::int32_t>(::getpid()));
    return std::visit(
        Overloaded{
            [](const MicActivityObservation::Known& known) {
                // The set is ordered by identifier, then pid.
                return EnvironmentSnapshot::Field<std::vector<MicActiveProcess>>::value(
                    {known.activeProcesses.begin(), known.activeProcesses.end()});
            },
            [](const MicActivityObservation::Unknown& unknown) {
                return EnvironmentSnapshot::Field<std::vector<MicActiveProcess>>::unavailable(
                    unknown.error);
            },
        },
        monitor.observation().value);
}

}  // namespace

AudioEnvironmentSnapshot AudioEnvironmentSnapshot::capture() {
    return capture(AudioDeviceMonitorAPI::live(),
                   std::make_shared<MicActivityMonitor::AudioHardwareReader>(), [] {
                       return MicrophoneModes{unsupportedMicrophoneMode, unsupportedMicrophoneMode};
                   });
}

AudioEnvironmentSnapshot AudioEnvironmentSnapshot::capture(
    const AudioDeviceMonitorAPI& api, std::shared_ptr<const MicProcessReading> processReader,
    const std::function<MicrophoneModes()>& microphoneModes) {
    AudioEnvironmentSnapshot snapshot;
    snapshot.startedAt = std::chrono::system_clock::now();
    snapshot.defaultInput = readField<DefaultDevice>(
        [&] { return readDefault(api, AudioSelector::defaultInputDevice); });
    snapshot.defaultOutput = readField<DefaultDevice>(
        [&] { return readDefault(api, AudioSelector::defaultOutputDevice); });
    snapshot.defaultSystemOutput = readField<DefaultDevice>(
        [&] { return readDefault(api, AudioSelector::defaultSystemOutputDevice); });
    snapshot.devices = readField<std::vector<Device>>([&] { return readDevices(api); });
    snapshot.microphoneProcesses = readMicrophoneProcesses(std::move(processReader));
    auto modes = microphoneModes();
    snapshot.preferredMicrophoneMode = std::move(modes.preferred);
    snapshot.activeMicrophoneMode = std::move(modes.active);
    snapshot.completedAt = std::chrono::system_clock::now();
    return snapshot;
}

std::string AudioEnvironmentSnapshot::microphoneModeDescription(std::int64_t mode) {
    const char* name = mode == 0   ? "standard"
                       : mode == 1 ? "wideSpectrum"
                       : mode == 2 ? "voiceIsolation"
                                   : "unknown";
    return std::string(name) + "(" + std::to_string(mode) + ")";
}

}  // namespace talmeric
