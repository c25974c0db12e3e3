#pragma once

#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/AudioPropertyValue.hpp"

namespace talmeric {

// An audio hardware layer that answers every property read from one lookup of the
// property's current value, so that size, data and text reads follow the same rules in the
// live and the simulated layer.
class LookupAudioHardware : public AudioHardware {
  public:
    ServerErrorCode getPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        std::span<const std::byte> qualifier,
                                        std::uint32_t& outSize) final;
    ServerErrorCode getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::span<const std::byte> qualifier, std::uint32_t& ioSize,
                                    void* data) final;
    ServerErrorCode getPropertyString(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      std::optional<std::string>& out) final;

  protected:
    // The property's current value, or the status a read of it fails with.
    virtual ServerErrorCode lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::span<const std::byte> qualifier,
                                   AudioPropertyValue& out) = 0;
};

}  // namespace talmeric
