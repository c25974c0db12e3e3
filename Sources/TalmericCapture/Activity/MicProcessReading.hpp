#pragma once

#include <vector>

#include "TalmericCapture/Activity/MicActivityMonitor.hpp"

namespace talmeric {

// Reads the audio client processes of the platform for `MicActivityMonitor`.
class MicProcessReading {
  public:
    virtual ~MicProcessReading() = default;

    // Every audio client process, in the platform's order. Output state and input devices
    // are read only when asked for (otherwise false and empty). Throws an error whose
    // `what()` is its description; there is no partial result.
    virtual std::vector<MicActivityMonitor::Process> readProcesses(
        bool includeInputDevices, bool includeOutputState) const = 0;
};

}  // namespace talmeric
