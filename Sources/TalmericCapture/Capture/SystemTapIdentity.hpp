#pragma once

#include <optional>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// What the platform system-audio source says about the devices it opens, so that a start that
// hangs inside it can name the device. The recording controller receives it with the source,
// in a `TypedCaptureSource`; other sources do not implement it. Read on the controller's
// startup queue between the source's own lifecycle calls.
class SystemTapIdentity {
  public:
    virtual ~SystemTapIdentity() = default;

    // The output device the tap's aggregate is composed with, when it was made for a given
    // output device; absent for the default system output and for a tap alone.
    virtual std::optional<AudioObjectID> compositionOutputDeviceID() const = 0;
    // The aggregate device the tap reads from; 0 before it exists.
    virtual AudioObjectID aggregateDeviceID() const = 0;
};

}  // namespace talmeric
