#pragma once

#include <cstdint>
#include <functional>

#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// The property calls with which the system tap follows its aggregate's input streams and
// their rates, each returning the hardware's status (0 = success). Reads take no qualifier.
// Tests replace one entry to make one read or registration fail.
struct SystemTapPropertyAPI {
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t& outSize)>
        getPropertyDataSize;
    // `ioSize`: the capacity of `data` in, the bytes written out.
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t& ioSize, void* data)>
        getPropertyData;
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  SerialQueue& queue, const AudioHardware::ListenerBlock& listener)>
        addPropertyListener;
    // Removes the listener registered with this very block on that object, address and queue.
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  SerialQueue& queue, const AudioHardware::ListenerBlock& listener)>
        removePropertyListener;

    // The entries over a hardware layer, which must outlive the table.
    static SystemTapPropertyAPI over(AudioHardware& hardware);
};

}  // namespace talmeric
