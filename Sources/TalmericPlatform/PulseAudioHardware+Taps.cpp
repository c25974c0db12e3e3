// Process taps, aggregate devices and their IO on the sound server: not built yet, every
// call answers 'unop'. The capture streams go here, on the connection's main loop
// (`mainloop_`, `context_` under MainLoopLock), with IDs from
// PulseAudioServerState::firstTapObjectID up.
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

OSStatus PulseAudioHardware::readTapObject(AudioObjectID, const AudioObjectPropertyAddress&,
                                           std::span<const std::byte>, AudioPropertyValue&) const {
    return AudioHardwareStatus::badObject;
}

void PulseAudioHardware::tapsConnectionReady() {}

void PulseAudioHardware::tapsConnectionLost() {}

OSStatus PulseAudioHardware::createProcessTap(const TapDescription&, AudioObjectID&) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription&,
                                                   AudioObjectID&) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID, IOBlock, AudioDeviceIOProcID&) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::startDevice(AudioObjectID, AudioDeviceIOProcID) {
    return AudioHardwareStatus::unsupportedOperation;
}

OSStatus PulseAudioHardware::stopDevice(AudioObjectID, AudioDeviceIOProcID) {
    return AudioHardwareStatus::unsupportedOperation;
}

}  // namespace talmeric
