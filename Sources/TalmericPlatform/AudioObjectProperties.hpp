#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "TalmericPlatform/AudioHardwareTypes.hpp"
#include "TalmericPlatform/AudioPropertyValue.hpp"

namespace talmeric {

// The one mapping from what is known of an audio object to what its properties read as. The
// live layer (`PulseAudioServerState` for the system and devices, the tap code of
// `PulseAudioHardware` for taps and aggregates) and the simulated layer of the tests each
// find the object behind an ID and describe it in the records below; the selectors, scopes
// and value shapes are decided here alone, so that the simulation cannot drift from the
// live layer.
//
// Each `read…` writes the value of one property into `out` and returns success, or returns
// ServerError::notSupported for a selector the object does not have. Pure
// functions of their arguments.
struct AudioObjectProperties {
    // The system object.
    struct System {
        AudioObjectID defaultInput = kAudioObjectUnknown;
        AudioObjectID defaultOutput = kAudioObjectUnknown;
        AudioObjectID defaultSystemOutput = kAudioObjectUnknown;
        std::vector<AudioObjectID> devices;  // the device list
        // Every process object with its process ID, ascending by object ID.
        std::vector<std::pair<AudioObjectID, std::int32_t>> processes;
    };
    // A device.
    struct Device {
        std::optional<std::string> uid;   // absent: reads as the null string
        std::optional<std::string> name;  // absent: reads as the null string
        double nominalSampleRate = 0;
        bool isAlive = true;
        std::uint32_t transport = AudioTransport::unknown;
        std::vector<AudioObjectID> inputStreams;
        std::vector<AudioObjectID> outputStreams;
        std::optional<std::uint32_t> bufferFrameSize;  // absent: not a property of the device
        std::string formFactor;
        std::vector<AudioObjectID> relatedDevices;
    };
    // A process tap.
    struct Tap {
        std::string uid;
        AudioStreamBasicDescription format;
    };
    // An aggregate device that holds taps.
    struct Aggregate {
        std::optional<std::string> uid;
        std::optional<std::string> name;
        double nominalSampleRate = 0;
        std::uint32_t bufferFrameSize = 0;
        bool stoppedAbnormally = false;
        std::vector<AudioObjectID> inputStreams;
    };

    // 'dIn ', 'dOut', 'sOut', 'dev#', and 'id2p' with a 4-byte process ID as
    // qualifier (`invalid` for any other qualifier): the first process object, by ID, with that
    // process ID, 0 when there is none. A process may hold several objects (a program with
    // several connections to the sound server); the first is the one that has been there
    // longest, so the answer does not change when the same process connects again.
    static ServerErrorCode readSystem(const System& system,
                                      const AudioObjectPropertyAddress& address,
                                      std::span<const std::byte> qualifier,
                                      AudioPropertyValue& out);
    // 'uid ', 'lnam', 'nsrt', 'livn', 'tran', 'fsiz' (where the device has it), 'ffac', 'akin'
    // and 'stm#' by scope: input, output, or both for the global scope.
    static ServerErrorCode readDevice(const Device& device,
                                      const AudioObjectPropertyAddress& address,
                                      AudioPropertyValue& out);
    // 'sfmt' of a stream.
    static ServerErrorCode readStream(const AudioStreamBasicDescription& format,
                                      const AudioObjectPropertyAddress& address,
                                      AudioPropertyValue& out);
    // 'uid ' and 'tfmt'.
    static ServerErrorCode readTap(const Tap& tap, const AudioObjectPropertyAddress& address,
                                   AudioPropertyValue& out);
    // 'uid ', 'lnam', 'nsrt', 'fsiz', 'livn' (always alive), 'tran' (aggregate), 'stpd' and
    // 'stm#' (its input streams; none for the output scope).
    static ServerErrorCode readAggregate(const Aggregate& aggregate,
                                         const AudioObjectPropertyAddress& address,
                                         AudioPropertyValue& out);
};

}  // namespace talmeric
