#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "TalmericPlatform/AudioHardwareTypes.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// The audio hardware layer: audio objects with properties, property listeners, process
// taps, aggregate devices and IO callbacks. `PulseAudioHardware` is the live
// implementation over the sound server; `testing::SimulatedAudioHardware`, in the tests'
// support library, is the scripted one. Every call may be made from any thread and returns
// a status (0 = success).
class AudioHardware {
  public:
    // A property listener: (number of changed addresses, the addresses). The pointer's
    // identity is the registration: removal finds the listener added with the same pointer
    // on the same object, address and queue.
    using ListenerBlock = std::shared_ptr<
        const std::function<void(std::uint32_t count, const AudioObjectPropertyAddress*)>>;

    // An IO callback. Runs on the device's real-time capture thread: it must not allocate,
    // lock, log or throw. `input` and the buffers it points at are valid only during the call.
    using IOBlock =
        std::function<void(const AudioBufferList& input, const AudioTimeStamp& inputTime)>;

    virtual ~AudioHardware() = default;

    // --- Properties -----------------------------------------------------------------------
    // Size in bytes of the property's current value (for lists: count × element size).
    virtual ServerErrorCode getPropertyDataSize(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::span<const std::byte> qualifier,
                                                std::uint32_t& outSize) = 0;
    // Reads a fixed-size value or a list into `data` (capacity `ioSize` bytes). A fixed-size
    // value needs a buffer at least its size (`invalid` otherwise); a list is cut to the whole
    // elements that fit. On success `ioSize` holds the bytes written. Text properties are
    // read with `getPropertyString`.
    virtual ServerErrorCode getPropertyData(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::span<const std::byte> qualifier,
                                            std::uint32_t& ioSize, void* data) = 0;
    // Reads a text property ('uid ', 'lnam', 'pbid'). Success with an absent string is the
    // layer's "null string", which callers treat as an invalid value.
    virtual ServerErrorCode getPropertyString(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              std::optional<std::string>& out) = 0;

    // --- Listeners ------------------------------------------------------------------------
    // The block is called on `queue`, asynchronously, with the changed addresses of `object`
    // that match `address` (selector, scope and element; '****' and element 0xFFFFFFFF match
    // anything, and a change in the global scope reaches listeners of every scope). The
    // layer keeps the queue's machinery alive while the registration exists, so the
    // SerialQueue object may go first; once removal has returned on `queue` itself, the
    // block is not called again.
    virtual ServerErrorCode addPropertyListener(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                SerialQueue& queue, ListenerBlock block) = 0;
    virtual ServerErrorCode removePropertyListener(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   SerialQueue& queue,
                                                   const ListenerBlock& block) = 0;

    // --- Process taps and aggregate devices -------------------------------------------------
    virtual ServerErrorCode createProcessTap(const TapDescription& description,
                                             AudioObjectID& outTap) = 0;
    virtual ServerErrorCode destroyProcessTap(AudioObjectID tap) = 0;
    // Keys as the system tap writes them: "name", "uid", "master", "private", "stacked",
    // "tapautostart", "subdevices" (array of {"uid"}), "taps" (array of {"uid", "drift"}).
    virtual ServerErrorCode createAggregateDevice(const AggregateDeviceDescription& description,
                                                  AudioObjectID& outDevice) = 0;
    virtual ServerErrorCode destroyAggregateDevice(AudioObjectID device) = 0;

    // --- IO -------------------------------------------------------------------------------
    virtual ServerErrorCode createIOProcID(AudioObjectID device, IOBlock block,
                                           AudioDeviceIOProcID& outProcID) = 0;
    virtual ServerErrorCode destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual ServerErrorCode startDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual ServerErrorCode stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
};

// Builds a listener block from a callable; keep the returned pointer for the removal.
inline AudioHardware::ListenerBlock makeListenerBlock(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> callback) {
    return std::make_shared<
        const std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)>>(
        std::move(callback));
}

}  // namespace talmeric
