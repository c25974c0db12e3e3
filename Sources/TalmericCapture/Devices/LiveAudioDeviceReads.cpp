#include "TalmericCapture/Devices/LiveAudioDeviceReads.hpp"

namespace talmeric::LiveAudioDevices {

std::vector<AudioObjectID> readObjectList(AudioHardware& hardware, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          const std::string& step) {
    std::uint32_t size = 0;
    ServerErrorCode status = hardware.getPropertyDataSize(object, address, {}, size);
    if (status != ServerError::ok) throw ReadError::serverError(step, status);
    if (size % sizeof(AudioObjectID) != 0) throw ReadError::invalidValue(step);
    if (size == 0) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    const std::uint32_t capacity = size;
    status = hardware.getPropertyData(object, address, {}, size, ids.data());
    if (status != ServerError::ok) throw ReadError::serverError(step, status);
    if (size % sizeof(AudioObjectID) != 0 || size > capacity) throw ReadError::invalidValue(step);
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

}  // namespace talmeric::LiveAudioDevices
