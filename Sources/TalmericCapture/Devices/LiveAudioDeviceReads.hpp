#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericPlatform/AudioHardware.hpp"

// The property reads behind the live entries and the process reader, with their checks.
// Each failure throws `LiveAudioDevices::ReadError` naming `step`: a status other than 0 is
// `serverError`, a malformed value `invalidValue`.
namespace talmeric::LiveAudioDevices {

// A fixed-size value in the global scope; accepted only when the layer reports back exactly
// the value's size.
template <typename T>
T readFixed(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector,
            const std::string& step) {
    T value{};
    std::uint32_t size = sizeof(T);
    const ServerErrorCode status =
        hardware.getPropertyData(object, globalAddress(selector), {}, size, &value);
    if (status != ServerError::ok) throw ReadError::serverError(step, status);
    if (size != sizeof(T)) throw ReadError::invalidValue(step);
    return value;
}

// A list of object IDs: its size first (not a multiple of 4 is invalid; 0 is an empty list
// without a second call), then as many IDs as the read reports (the list may shrink between
// the two calls; a size that is not whole IDs or exceeds the buffer is invalid).
std::vector<AudioObjectID> readObjectList(AudioHardware& hardware, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          const std::string& step);

}  // namespace talmeric::LiveAudioDevices
