#pragma once

#include <vector>

#include "TalmericCapture/Activity/MicProcessReading.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericPlatform/SoundServer.hpp"

namespace talmeric {

// The platform's process reader: the sound server's clients, each with its process ID, its
// application identifier, whether it records from a source that is not a monitor, and (when
// asked for) whether it plays and which sources it records from. On the live server the
// clients come from its cached state, read without waiting for the server.
//
// A server that cannot be read ends the read with a `ReadError` naming the step, for
// example "read process object list failed: Connection refused". Holds no state; may be
// called from any thread.
class MicActivityMonitor::AudioHardwareReader final : public MicProcessReading {
  public:
    // The same error, and the same texts, as the device reads.
    using ReadError = LiveAudioDevices::ReadError;

    // Reads the live sound server (`PulseAudioHardware::shared()`, connected on the first read).
    AudioHardwareReader() = default;
    // Reads `server`, which must outlive the reader.
    explicit AudioHardwareReader(const SoundServer& server) : server_(&server) {}

    std::vector<MicActivityMonitor::Process> readProcesses(bool includeInputDevices,
                                                           bool includeOutputState) const override;

  private:
    const SoundServer& server() const;

    const SoundServer* const server_ = nullptr;  // null: the live server
};

}  // namespace talmeric
