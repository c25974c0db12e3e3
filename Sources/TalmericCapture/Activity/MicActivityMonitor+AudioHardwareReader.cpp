// Reading the audio client processes from the audio hardware layer.
#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "TalmericCapture/Devices/LiveAudioDeviceReads.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

namespace {

using ReadError = MicActivityMonitor::AudioHardwareReader::ReadError;
using LiveAudioDevices::readFixed;
using LiveAudioDevices::readObjectList;

std::string forObject(const char* step, AudioObjectID object) {
    return std::string(step) + " for objectID " + std::to_string(object);
}

// A running state is exactly 0 or 1.
bool readRunningState(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector,
                      const std::string& step) {
    const auto value = readFixed<std::uint32_t>(hardware, object, selector, step);
    if (value > 1) throw ReadError::invalidValue(step);
    return value == 1;
}

MicActivityMonitor::Process readProcess(AudioHardware& hardware, AudioObjectID object,
                                        bool includeInputDevices, bool includeOutputState) {
    MicActivityMonitor::Process process;
    process.objectID = object;
    process.pid = readFixed<std::int32_t>(hardware, object, AudioSelector::processPID,
                                          forObject("read process PID", object));

    const std::string bundleStep = forObject("read process bundle ID", object);
    std::optional<std::string> bundleID;
    const ServerErrorCode status =
        hardware.getPropertyString(object, globalAddress(AudioSelector::processBundleID), bundleID);
    if (status != ServerError::ok) throw ReadError::serverError(bundleStep, status);
    if (!bundleID) throw ReadError::invalidValue(bundleStep);
    process.bundleID = std::move(*bundleID);

    process.isRunningInput =
        readRunningState(hardware, object, AudioSelector::processIsRunningInput,
                         forObject("read process input state", object));
    if (includeOutputState) {
        process.isRunningOutput =
            readRunningState(hardware, object, AudioSelector::processIsRunningOutput,
                             forObject("read process output state", object));
    }
    if (includeInputDevices) {
        process.inputDevices =
            readObjectList(hardware, object,
                           {AudioSelector::processDevices, AudioScope::input, AudioElement::main},
                           forObject("read process input devices", object));
        std::sort(process.inputDevices.begin(), process.inputDevices.end());
    }
    return process;
}

}  // namespace

AudioHardware& MicActivityMonitor::AudioHardwareReader::hardware() const {
    return hardware_ != nullptr ? *hardware_ : PulseAudioHardware::shared();
}

std::vector<MicActivityMonitor::Process> MicActivityMonitor::AudioHardwareReader::readProcesses(
    bool includeInputDevices, bool includeOutputState) const {
    AudioHardware& layer = hardware();
    const auto objects =
        readObjectList(layer, kAudioObjectSystemObject,
                       globalAddress(AudioSelector::processObjectList), "read process object list");
    std::vector<MicActivityMonitor::Process> processes;
    processes.reserve(objects.size());
    for (const AudioObjectID object : objects) {
        processes.push_back(readProcess(layer, object, includeInputDevices, includeOutputState));
    }
    return processes;
}

}  // namespace talmeric
