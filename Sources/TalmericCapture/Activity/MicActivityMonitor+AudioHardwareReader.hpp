#pragma once

#include <vector>

#include "TalmericCapture/Activity/MicProcessReading.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericPlatform/AudioHardware.hpp"

namespace talmeric {

// The platform's process reader: the process objects of the audio hardware layer ('prs#' of
// the system object, then 'ppid', 'pbid', 'piri', and 'piro' and the input-scope 'pdv#' when
// asked for). On the live layer the process objects are the sound server's clients, read from
// its cached state without waiting for the server.
//
// Any failed or malformed read ends the whole read with a `ReadError` naming the step, for
// example "read process input state for objectID 536870913 returned an invalid value".
// Holds no state; may be called from any thread.
class MicActivityMonitor::AudioHardwareReader final : public MicProcessReading {
  public:
    // The same error, and the same texts, as the device reads.
    using ReadError = LiveAudioDevices::ReadError;

    // Reads the live sound server (`PulseAudioHardware::shared()`, connected on the first read).
    AudioHardwareReader() = default;
    // Reads `hardware`, which must outlive the reader.
    explicit AudioHardwareReader(AudioHardware& hardware) : hardware_(&hardware) {}

    std::vector<MicActivityMonitor::Process> readProcesses(bool includeInputDevices,
                                                           bool includeOutputState) const override;

  private:
    AudioHardware& hardware() const;

    AudioHardware* const hardware_ = nullptr;  // null: the live layer
};

}  // namespace talmeric
