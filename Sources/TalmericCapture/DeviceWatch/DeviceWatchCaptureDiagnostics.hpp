#pragma once

#include <optional>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

namespace talmeric {

// What a capture source tells the device-watch session about itself, beside its capture
// interface (the system-audio source adds DeviceWatchSystemCaptureDiagnostics). The session finds
// it with a dynamic_cast and calls it on its own queue while the source may be capturing, so
// implementations read their state under their own lock.
class DeviceWatchCaptureDiagnostics {
  public:
    virtual ~DeviceWatchCaptureDiagnostics() = default;

    // The prepared format with the callback buffer and ring sizes; absent before `prepare()`.
    virtual std::optional<DeviceWatchFormat> deviceWatchFormat() = 0;
    // Whether the platform's voice processing runs on the input; absent where the question
    // does not apply (system audio).
    virtual std::optional<bool> deviceWatchVoiceProcessingEnabled() = 0;
};

}  // namespace talmeric
