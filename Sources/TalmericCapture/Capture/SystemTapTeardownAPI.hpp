#pragma once

#include <functional>

#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// The calls with which the system tap takes itself apart, each returning the hardware's
// status (0 = success). Tests replace one entry to make one step fail.
struct SystemTapTeardownAPI {
    // Removes the listener registered with this very block on that object, address and queue.
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  SerialQueue& queue, const AudioHardware::ListenerBlock& listener)>
        removePropertyListener;
    std::function<ServerErrorCode(AudioObjectID device, AudioDeviceIOProcID ioProcID)> stopDevice;
    std::function<ServerErrorCode(AudioObjectID device, AudioDeviceIOProcID ioProcID)>
        destroyIOProc;
    std::function<ServerErrorCode(AudioObjectID device)> destroyAggregate;
    std::function<ServerErrorCode(AudioObjectID tap)> destroyProcessTap;

    // The entries over a hardware layer, which must outlive the table.
    static SystemTapTeardownAPI over(AudioHardware& hardware);
};

}  // namespace talmeric
