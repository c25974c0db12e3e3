/*
 * Fills the table of property calls with lambdas that forward to one hardware layer and return its
 * status unchanged.
 */
#include "TalmericCapture/Capture/SystemTapPropertyAPI.hpp"

namespace talmeric {

SystemTapPropertyAPI SystemTapPropertyAPI::over(AudioHardware& hardware) {
    AudioHardware* const layer = &hardware;
    // Entries are matched by position to the struct's members. The add and remove lambdas have the
    // same signature, so swapping them would still compile.
    return {
        [layer](AudioObjectID object, const AudioObjectPropertyAddress& address,
                std::uint32_t& outSize) {
            // The empty braces are the qualifier argument, which callers of the table never
            // supply.
            return layer->getPropertyDataSize(object, address, {}, outSize);
        },
        [layer](AudioObjectID object, const AudioObjectPropertyAddress& address,
                std::uint32_t& ioSize,
                void* data) { return layer->getPropertyData(object, address, {}, ioSize, data); },
        [layer](AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
                const AudioHardware::ListenerBlock& listener) {
            return layer->addPropertyListener(object, address, queue, listener);
        },
        [layer](AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
                const AudioHardware::ListenerBlock& listener) {
            return layer->removePropertyListener(object, address, queue, listener);
        },
    };
}

}  // namespace talmeric
