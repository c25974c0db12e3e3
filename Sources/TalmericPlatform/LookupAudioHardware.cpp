#include "TalmericPlatform/LookupAudioHardware.hpp"

namespace talmeric {

ServerErrorCode LookupAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address,
                                                         std::span<const std::byte> qualifier,
                                                         std::uint32_t& outSize) {
    AudioPropertyValue value;
    const ServerErrorCode status = lookup(object, address, qualifier, value);
    if (status == ServerError::ok) outSize = value.byteSize();
    return status;
}

ServerErrorCode LookupAudioHardware::getPropertyData(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     std::span<const std::byte> qualifier,
                                                     std::uint32_t& ioSize, void* data) {
    AudioPropertyValue value;
    const ServerErrorCode status = lookup(object, address, qualifier, value);
    return status == ServerError::ok ? value.copyData(ioSize, data) : status;
}

ServerErrorCode LookupAudioHardware::getPropertyString(AudioObjectID object,
                                                       const AudioObjectPropertyAddress& address,
                                                       std::optional<std::string>& out) {
    AudioPropertyValue value;
    const ServerErrorCode status = lookup(object, address, {}, value);
    return status == ServerError::ok ? value.copyString(out) : status;
}

}  // namespace talmeric
