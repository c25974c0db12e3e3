#pragma once

#include <functional>
#include <optional>

#include "TalmericCapture/Devices/AudioDeviceMonitorEvent.hpp"
#include "TalmericCapture/Vocabulary/DefaultAudioDevices.hpp"
#include "TalmericCapture/Vocabulary/DefaultInputAvailability.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// What the device-watch observer needs of the audio device monitor; `AudioDeviceMonitor`
// is the implementation. None of these may be called from the monitor's own queue (the
// handler runs there).
class AudioDeviceMonitoring {
  public:
    using Handler = std::function<void(const AudioDeviceMonitorEvent&)>;

    virtual ~AudioDeviceMonitoring() = default;

    // Installs the listeners and reports every later change to `handler` on the monitor's
    // queue; does nothing when already started. Throws when a listener cannot be installed
    // (the monitor is then stopped).
    virtual void start(Handler handler) = 0;
    // Removes the listeners (keeping any whose removal failed) and clears the handler.
    virtual void stop() = 0;
    // The three default devices, described now.
    virtual DefaultAudioDevices snapshot() = 0;
    // The built-in output device to capture from, or none; throws when a read fails.
    virtual std::optional<AudioObjectID> builtInOutputDeviceID() = 0;
    // Whether the default input exists and has input streams; never throws.
    virtual DefaultInputAvailability defaultInputAvailability() = 0;
};

}  // namespace talmeric
