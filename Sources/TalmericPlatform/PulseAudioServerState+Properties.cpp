// Property reads answered from one state of the sound server.
#include <algorithm>
#include <cstring>

#include "TalmericPlatform/PulseAudioServerState.hpp"

namespace talmeric {

OSStatus PulseAudioServerState::read(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::span<const std::byte> qualifier,
                                     AudioPropertyValue& out) const {
    if (object == kAudioObjectSystemObject) return readSystem(address, qualifier, out);
    if (const Device* found = device(object)) return readDevice(*found, address, out);
    if (object >= streamIDBase && object < processIDBase) {
        const Device* owner = device(object & ~streamIDBase);
        if (!owner || !owner->isAlive) return AudioHardwareStatus::badObject;
        if (address.mSelector != AudioSelector::virtualFormat) {
            return AudioHardwareStatus::unknownProperty;
        }
        out = AudioPropertyValue::streamDescription(
            AudioStreamBasicDescription::float32(owner->sampleRate, owner->channels, true));
        return AudioHardwareStatus::success;
    }
    if (const auto process = processes.find(object); process != processes.end()) {
        return readProcess(process->second, address, out);
    }
    return isConnected ? AudioHardwareStatus::badObject : AudioHardwareStatus::notRunning;
}

OSStatus PulseAudioServerState::readSystem(const AudioObjectPropertyAddress& address,
                                           std::span<const std::byte> qualifier,
                                           AudioPropertyValue& out) const {
    if (!isConnected) return AudioHardwareStatus::notRunning;
    switch (address.mSelector) {
        case AudioSelector::defaultInputDevice:
            out = AudioPropertyValue::uint32(defaultInput);
            return AudioHardwareStatus::success;
        case AudioSelector::defaultOutputDevice:
        case AudioSelector::defaultSystemOutputDevice:
            out = AudioPropertyValue::uint32(defaultOutput);
            return AudioHardwareStatus::success;
        case AudioSelector::devices:
            out = AudioPropertyValue::objectList(deviceList());
            return AudioHardwareStatus::success;
        case AudioSelector::processObjectList: {
            std::vector<AudioObjectID> ids;
            for (const auto& entry : processes) ids.push_back(entry.first);
            out = AudioPropertyValue::objectList(std::move(ids));
            return AudioHardwareStatus::success;
        }
        case AudioSelector::translatePIDToProcessObject: {
            std::int32_t pid = 0;
            if (qualifier.size() != sizeof(pid)) return AudioHardwareStatus::badPropertySize;
            std::memcpy(&pid, qualifier.data(), sizeof(pid));
            AudioObjectID match = kAudioObjectUnknown;
            for (const auto& [id, process] : processes) {
                if (process.pid == pid) {
                    match = id;
                    break;
                }
            }
            out = AudioPropertyValue::uint32(match);
            return AudioHardwareStatus::success;
        }
        default:
            return AudioHardwareStatus::unknownProperty;
    }
}

OSStatus PulseAudioServerState::readDevice(const Device& device,
                                           const AudioObjectPropertyAddress& address,
                                           AudioPropertyValue& out) const {
    switch (address.mSelector) {
        case AudioSelector::deviceUID:
            out = AudioPropertyValue::string(device.name);
            break;
        case AudioSelector::name:
            out = AudioPropertyValue::string(device.description);
            break;
        case AudioSelector::nominalSampleRate:
            out = AudioPropertyValue::float64(device.sampleRate);
            break;
        case AudioSelector::deviceIsAlive:
            out = AudioPropertyValue::uint32(device.isAlive);
            break;
        case AudioSelector::transportType:
            out = AudioPropertyValue::uint32(device.transport);
            break;
        case AudioSelector::streams: {
            // A source has one input stream, a sink one output stream; a departed device none.
            const bool listed =
                device.isAlive && (address.mScope == AudioScope::global ||
                                   (device.isSink ? address.mScope == AudioScope::output
                                                  : address.mScope == AudioScope::input));
            out = AudioPropertyValue::objectList(listed ? std::vector{streamID(device.id)}
                                                        : std::vector<AudioObjectID>{});
            break;
        }
        default:
            return AudioHardwareStatus::unknownProperty;
    }
    return AudioHardwareStatus::success;
}

OSStatus PulseAudioServerState::readProcess(const Process& process,
                                            const AudioObjectPropertyAddress& address,
                                            AudioPropertyValue& out) const {
    switch (address.mSelector) {
        case AudioSelector::processPID:
            out = AudioPropertyValue::int32(process.pid);
            break;
        case AudioSelector::processBundleID:
            out = AudioPropertyValue::string(process.bundleID);
            break;
        case AudioSelector::processIsRunningInput:
            out = AudioPropertyValue::uint32(process.isRunningInput);
            break;
        case AudioSelector::processIsRunningOutput:
            out = AudioPropertyValue::uint32(process.isRunningOutput);
            break;
        case AudioSelector::processDevices:
            if (address.mScope == AudioScope::input) {
                out = AudioPropertyValue::objectList(process.inputDevices);
            } else if (address.mScope == AudioScope::output) {
                out = AudioPropertyValue::objectList(process.outputDevices);
            } else {
                auto all = process.inputDevices;
                all.insert(all.end(), process.outputDevices.begin(), process.outputDevices.end());
                std::sort(all.begin(), all.end());
                out = AudioPropertyValue::objectList(std::move(all));
            }
            break;
        default:
            return AudioHardwareStatus::unknownProperty;
    }
    return AudioHardwareStatus::success;
}

}  // namespace talmeric
