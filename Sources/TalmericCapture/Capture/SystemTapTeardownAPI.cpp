/*
 * Fills the table of teardown calls with lambdas that forward to one hardware layer, passing its
 * status back for the tap to log and judge.
 */
#include "TalmericCapture/Capture/SystemTapTeardownAPI.hpp"

namespace talmeric {

SystemTapTeardownAPI SystemTapTeardownAPI::over(AudioHardware& hardware) {
    AudioHardware* const layer = &hardware;
    // Order matters: stopping and destroying an IOProc take the same parameters, so exchanging
    // those two lambdas would go unnoticed by the compiler.
    return {
        [layer](AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
                const AudioHardware::ListenerBlock& listener) {
            return layer->removePropertyListener(object, address, queue, listener);
        },
        [layer](AudioObjectID device, AudioDeviceIOProcID ioProcID) {
            return layer->stopDevice(device, ioProcID);
        },
        [layer](AudioObjectID device, AudioDeviceIOProcID ioProcID) {
            return layer->destroyIOProcID(device, ioProcID);
        },
        [layer](AudioObjectID device) { return layer->destroyAggregateDevice(device); },
        [layer](AudioObjectID tap) { return layer->destroyProcessTap(tap); },
    };
}

}  // namespace talmeric
