/*
 * Answers size, data and text reads by fetching the current value through the subclass's lookup
 * and shaping the reply from it. Nothing is kept between calls, so a size read and the data read
 * after it may see different values.
 */
#include "TalmericPlatform/LookupAudioHardware.hpp"

namespace talmeric {

OSStatus LookupAudioHardware::getPropertyDataSize(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  std::span<const std::byte> qualifier,
                                                  std::uint32_t& outSize) {
    AudioPropertyValue value;
    const OSStatus status = lookup(object, address, qualifier, value);
    // On failure outSize keeps whatever the caller had in it.
    if (status == AudioHardwareStatus::success) outSize = value.byteSize();
    return status;
}

OSStatus LookupAudioHardware::getPropertyData(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              std::span<const std::byte> qualifier,
                                              std::uint32_t& ioSize, void* data) {
    AudioPropertyValue value;
    const OSStatus status = lookup(object, address, qualifier, value);
    // Once the lookup succeeds, the copy's own status becomes the result, so the read can still
    // fail here.
    return status == AudioHardwareStatus::success ? value.copyData(ioSize, data) : status;
}

OSStatus LookupAudioHardware::getPropertyString(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::optional<std::string>& out) {
    AudioPropertyValue value;
    // Text reads take no qualifier, so the lookup gets an empty one.
    const OSStatus status = lookup(object, address, {}, value);
    return status == AudioHardwareStatus::success ? value.copyString(out) : status;
}

}  // namespace talmeric
