#pragma once

#include "TalmericCapture/DeviceWatch/DeviceWatchDevice.hpp"

namespace talmeric {

// The current default input, default output and default system-output devices.
struct DeviceWatchDevices {
    DeviceWatchDevice input;
    DeviceWatchDevice output;
    DeviceWatchDevice systemOutput;

    bool operator==(const DeviceWatchDevices&) const = default;
};

}  // namespace talmeric
