#include "TalmericPlatform/AudioObjectProperties.hpp"

#include <algorithm>
#include <cstring>

namespace talmeric {

namespace {

// The objects of `input`, `output` or both, as the address's scope asks.
std::vector<AudioObjectID> byScope(std::uint32_t scope, const std::vector<AudioObjectID>& input,
                                   const std::vector<AudioObjectID>& output) {
    // Any scope other than input or output, the wildcard included, falls through to both lists,
    // inputs first. With input {5, 6} and output {9}, the global scope gives {5, 6, 9}. Repeats
    // are kept, so a caller that needs distinct IDs must remove them itself.
    if (scope == AudioScope::input) return input;
    if (scope == AudioScope::output) return output;
    std::vector<AudioObjectID> all = input;
    all.insert(all.end(), output.begin(), output.end());
    return all;
}

}  // namespace

ServerErrorCode AudioObjectProperties::readSystem(const System& system,
                                                  const AudioObjectPropertyAddress& address,
                                                  std::span<const std::byte> qualifier,
                                                  AudioPropertyValue& out) {
    switch (address.mSelector) {
        case AudioSelector::defaultInputDevice:
            out = AudioPropertyValue::uint32(system.defaultInput);
            return ServerError::ok;
        case AudioSelector::defaultOutputDevice:
            out = AudioPropertyValue::uint32(system.defaultOutput);
            return ServerError::ok;
        case AudioSelector::defaultSystemOutputDevice:
            out = AudioPropertyValue::uint32(system.defaultSystemOutput);
            return ServerError::ok;
        case AudioSelector::devices:
            out = AudioPropertyValue::objectList(system.devices);
            return ServerError::ok;
        case AudioSelector::translatePIDToProcessObject: {
            std::int32_t pid = 0;
            if (qualifier.size() != sizeof(pid)) return ServerError::invalid;
            std::memcpy(&pid, qualifier.data(), sizeof(pid));
            const auto match =
                std::find_if(system.processes.begin(), system.processes.end(),
                             [pid](const auto& process) { return process.second == pid; });
            out = AudioPropertyValue::uint32(match == system.processes.end() ? kAudioObjectUnknown
                                                                             : match->first);
            return ServerError::ok;
        }
        default:
            return ServerError::notSupported;
    }
}

ServerErrorCode AudioObjectProperties::readDevice(const Device& device,
                                                  const AudioObjectPropertyAddress& address,
                                                  AudioPropertyValue& out) {
    switch (address.mSelector) {
        case AudioSelector::deviceUID:
            out = AudioPropertyValue::string(device.uid);
            break;
        case AudioSelector::name:
            out = AudioPropertyValue::string(device.name);
            break;
        case AudioSelector::nominalSampleRate:
            out = AudioPropertyValue::float64(device.nominalSampleRate);
            break;
        case AudioSelector::deviceIsAlive:
            out = AudioPropertyValue::uint32(device.isAlive);
            break;
        case AudioSelector::transportType:
            out = AudioPropertyValue::uint32(device.transport);
            break;
        case AudioSelector::bufferFrameSize:
            if (!device.bufferFrameSize) return ServerError::notSupported;
            out = AudioPropertyValue::uint32(*device.bufferFrameSize);
            break;
        case AudioSelector::formFactor:
            out = AudioPropertyValue::string(device.formFactor);
            break;
        case AudioSelector::relatedDevices:
            out = AudioPropertyValue::objectList(device.relatedDevices);
            break;
        case AudioSelector::streams:
            out = AudioPropertyValue::objectList(
                byScope(address.mScope, device.inputStreams, device.outputStreams));
            break;
        default:
            return ServerError::notSupported;
    }
    return ServerError::ok;
}

ServerErrorCode AudioObjectProperties::readStream(const AudioStreamBasicDescription& format,
                                                  const AudioObjectPropertyAddress& address,
                                                  AudioPropertyValue& out) {
    if (address.mSelector != AudioSelector::virtualFormat) {
        return ServerError::notSupported;
    }
    out = AudioPropertyValue::streamDescription(format);
    return ServerError::ok;
}

ServerErrorCode AudioObjectProperties::readTap(const Tap& tap,
                                               const AudioObjectPropertyAddress& address,
                                               AudioPropertyValue& out) {
    switch (address.mSelector) {
        case AudioSelector::deviceUID:
            out = AudioPropertyValue::string(tap.uid);
            return ServerError::ok;
        case AudioSelector::tapFormat:
            out = AudioPropertyValue::streamDescription(tap.format);
            return ServerError::ok;
        default:
            return ServerError::notSupported;
    }
}

ServerErrorCode AudioObjectProperties::readAggregate(const Aggregate& aggregate,
                                                     const AudioObjectPropertyAddress& address,
                                                     AudioPropertyValue& out) {
    switch (address.mSelector) {
        case AudioSelector::deviceUID:
            out = AudioPropertyValue::string(aggregate.uid);
            break;
        case AudioSelector::name:
            out = AudioPropertyValue::string(aggregate.name);
            break;
        case AudioSelector::nominalSampleRate:
            out = AudioPropertyValue::float64(aggregate.nominalSampleRate);
            break;
        case AudioSelector::bufferFrameSize:
            out = AudioPropertyValue::uint32(aggregate.bufferFrameSize);
            break;
        case AudioSelector::deviceIsAlive:
            out = AudioPropertyValue::uint32(1);
            break;
        case AudioSelector::transportType:
            out = AudioPropertyValue::uint32(AudioTransport::aggregate);
            break;
        case AudioSelector::ioStoppedAbnormally:
            out = AudioPropertyValue::uint32(aggregate.stoppedAbnormally ? 1 : 0);
            break;
        case AudioSelector::streams:
            out = AudioPropertyValue::objectList(address.mScope == AudioScope::output
                                                     ? std::vector<AudioObjectID>{}
                                                     : aggregate.inputStreams);
            break;
        default:
            return ServerError::notSupported;
    }
    return ServerError::ok;
}

}  // namespace talmeric
