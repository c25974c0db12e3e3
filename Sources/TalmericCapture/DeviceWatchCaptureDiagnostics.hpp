#pragma once

#include <functional>
#include <optional>

#include "TalmericCapture/DeviceWatchEvent.hpp"

namespace talmeric {

// What a capture source tells the device-watch session about itself, beside its capture
// interface. The session finds it with a dynamic_cast and calls it on its own queue while the
// source may be capturing, so implementations read their state under their own lock.
class DeviceWatchCaptureDiagnostics {
  public:
    virtual ~DeviceWatchCaptureDiagnostics() = default;

    // The prepared format with the callback buffer and ring sizes; absent before `prepare()`.
    virtual std::optional<DeviceWatchFormat> deviceWatchFormat() = 0;
    // Whether the platform's voice processing runs on the input; absent where the question
    // does not apply (system audio).
    virtual std::optional<bool> deviceWatchVoiceProcessingEnabled() = 0;
};

// The extra diagnostics of a system-audio source.
class DeviceWatchSystemCaptureDiagnostics : public DeviceWatchCaptureDiagnostics {
  public:
    // Receives the newly selected input stream's rate, Hz. May be called on any thread.
    using SampleRateChangeHandler = std::function<void(double sampleRate)>;

    // A fresh reading of the tap and aggregate rates. A failed read is reported in the
    // record's `error`; the call itself does not fail.
    virtual DeviceWatchSystemFrequency frequencyDiagnostics() = 0;
    // Installs the handler called whenever the selected input stream, or its rate, changes;
    // an empty function removes it.
    virtual void setSampleRateChangeHandler(SampleRateChangeHandler handler) = 0;
};

}  // namespace talmeric
