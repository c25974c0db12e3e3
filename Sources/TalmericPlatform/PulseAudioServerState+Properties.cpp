// Property reads answered from one state of the sound server: which object an ID names, and
// the facts of it that the shared mapping turns into property values.
#include "TalmericPlatform/AudioObjectProperties.hpp"
#include "TalmericPlatform/PulseAudioServerState.hpp"

namespace talmeric {

ServerErrorCode PulseAudioServerState::read(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::span<const std::byte> qualifier,
                                            AudioPropertyValue& out) const {
    if (object == kAudioObjectSystemObject) return readSystem(address, qualifier, out);
    if (const Device* found = device(object)) return readDevice(*found, address, out);
    if (object >= streamIDBase && object < processIDBase) {
        const Device* owner = device(object & ~streamIDBase);
        if (!owner || !owner->isAlive) return ServerError::noEntity;
        return AudioObjectProperties::readStream(
            AudioStreamBasicDescription::float32(owner->sampleRate, owner->channels, true), address,
            out);
    }
    return isConnected ? ServerError::noEntity : ServerError::connectionRefused;
}

ServerErrorCode PulseAudioServerState::readSystem(const AudioObjectPropertyAddress& address,
                                                  std::span<const std::byte> qualifier,
                                                  AudioPropertyValue& out) const {
    if (!isConnected) return ServerError::connectionRefused;
    AudioObjectProperties::System system;
    system.defaultInput = defaultInput;
    system.defaultOutput = defaultOutput;
    system.defaultSystemOutput = defaultOutput;
    system.devices = deviceList();
    for (const auto& [id, process] : processes) system.processes.emplace_back(id, process.pid);
    return AudioObjectProperties::readSystem(system, address, qualifier, out);
}

ServerErrorCode PulseAudioServerState::readDevice(const Device& device,
                                                  const AudioObjectPropertyAddress& address,
                                                  AudioPropertyValue& out) const {
    // A source has one input stream, a sink one output stream; a departed device none.
    std::vector<AudioObjectID> stream;
    if (device.isAlive) stream.push_back(streamID(device.id));
    AudioObjectProperties::Device facts;
    facts.uid = device.name;
    facts.name = device.description;
    facts.nominalSampleRate = device.sampleRate;
    facts.isAlive = device.isAlive;
    facts.transport = device.transport;
    facts.formFactor = device.formFactor;
    if (!device.hardware.empty()) {
        for (const auto& [id, other] : devices) {
            if (other.isAlive && !other.isMonitor && other.hardware == device.hardware) {
                facts.relatedDevices.push_back(id);
            }
        }
    }
    (device.isSink ? facts.outputStreams : facts.inputStreams) = std::move(stream);
    return AudioObjectProperties::readDevice(facts, address, out);
}

}  // namespace talmeric
