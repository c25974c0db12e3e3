#pragma once

#include <optional>
#include <string>

#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

namespace talmeric {

// Whether the devices themselves show that no echo can reach the microphone: the input and
// the output the recording uses (the ones it was told, else the defaults) are one headset. They
// belong to the same hardware (one card, one Bluetooth device: 'akin') and both are built to be
// worn ('ffac' "headset", "headphone" or "handset"). A speakerphone, a car kit or a Bluetooth
// speaker with a microphone shares its hardware too, but plays into the room, so its form factor
// keeps it out.
//
// Reads only; never throws. Any read that fails, or a table without the two optional
// entries, counts as "echo possible".
struct EchoFreeRoute {
    // The devices a recording was told to use, by server name; absent: the default.
    struct PinnedDevices {
        std::optional<std::string> microphone;  // a source
        std::optional<std::string> output;      // a sink, whose monitor is recorded
    };

    // Why no echo can exist, for the log ("microphone \"Headset Microphone\" and output
    // \"Headset\" are one headset"); absent when an echo may exist or the devices cannot tell
    // (a pinned device that is away among them).
    static std::optional<std::string> current(const AudioDeviceMonitorAPI& api,
                                              const PinnedDevices& pinned = {}) noexcept;

    // The form factors of devices that sit on the user's head or in their hand.
    static bool isWorn(const std::string& formFactor) noexcept;

  private:
    // Whether `input` and `output` are one headset, and their names; throws when a read fails.
    static std::optional<std::string> headset(const AudioDeviceMonitorAPI& api, AudioObjectID input,
                                              AudioObjectID output);
};

}  // namespace talmeric
