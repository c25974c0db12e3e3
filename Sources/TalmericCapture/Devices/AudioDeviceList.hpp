#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TalmericPlatform/SoundServer.hpp"
#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

struct AudioDeviceChoiceErrorCases {
    // Nothing on the server goes by that name or description.
    struct NotFound {
        bool isSink = false;
        std::string name;
        bool operator==(const NotFound&) const = default;
    };
    // Several devices share the description; their server names tell them apart.
    struct Ambiguous {
        bool isSink = false;
        std::string name;
        std::vector<std::string> serverNames;
        bool operator==(const Ambiguous&) const = default;
    };
    // The device list could not be read: no server answers.
    struct Unreadable {
        std::string reason;
        bool operator==(const Unreadable&) const = default;
    };
    using Case = std::variant<NotFound, Ambiguous, Unreadable>;
};

// Why a device the user named cannot be recorded, in words that say what to do:
//   no microphone called "USB Mic" on the sound server (`talmeric-capture --list-devices`
//   lists the ones there are)
class AudioDeviceChoiceError
    : public TypedError<AudioDeviceChoiceError, AudioDeviceChoiceErrorCases> {
  public:
    explicit AudioDeviceChoiceError(Case value);
};

// The sound server's devices as a user names them: every source that is not a sink's monitor
// (a microphone) and every sink (an output device, whose monitor the system audio is recorded
// from), each with its server name, description, rate and channels, and the defaults marked.
// A plain value, read at once from one snapshot of the server.
struct AudioDeviceList {
    struct Device {
        ServerObjectID id = noServerObject;
        std::string name;         // the server's name ("alsa_input.usb-…")
        std::string description;  // what desktops show ("USB Microphone")
        double sampleRate = 0;
        std::uint32_t channels = 0;
        bool isDefault = false;
        bool operator==(const Device&) const = default;
    };

    std::vector<Device> sources;  // by ID, ascending
    std::vector<Device> sinks;

    // Throws AudioDeviceChoiceError::Unreadable when the server cannot be read.
    static AudioDeviceList read(const SoundServer& server);

    // The device `text` names among the sources or the sinks: the one whose server name it
    // is, else the one whose description it is; for a sink also its monitor's name
    // ("<sink>.monitor"). Throws AudioDeviceChoiceError (NotFound, Ambiguous).
    const Device& find(bool isSink, std::string_view text) const;

    bool operator==(const AudioDeviceList&) const = default;
};

}  // namespace talmeric
