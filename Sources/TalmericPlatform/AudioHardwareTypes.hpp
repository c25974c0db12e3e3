#pragma once

// The vocabulary of the audio hardware layer: object IDs, four-character codes,
// property addresses and the structures that cross the IO boundary. Every value keeps the
// binary shape callers rely on (a stream description is 40 bytes, selectors and scopes are
// four-character codes). Calls fail with the sound server's own error codes (ServerError.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/PCMBuffer.hpp"
#include "TalmericPlatform/ServerError.hpp"
#include "TalmericPlatform/SoundServer.hpp"

namespace talmeric {

// An audio object: the system, a device, a stream, a process, a tap or an aggregate.
using AudioObjectID = std::uint32_t;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// The four characters packed big-endian first, as the hardware layer writes its codes:
// fourCC("dIn ") == 0x64496E20.
constexpr std::uint32_t fourCC(const char (&code)[5]) noexcept {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The code back as its four characters, for logs and test messages.
std::string fourCCString(std::uint32_t code);

struct AudioObjectPropertyAddress {
    std::uint32_t mSelector = 0;
    std::uint32_t mScope = 0;
    std::uint32_t mElement = 0;

    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

namespace AudioScope {
inline constexpr std::uint32_t global = fourCC("glob");
inline constexpr std::uint32_t input = fourCC("inpt");
inline constexpr std::uint32_t output = fourCC("outp");
inline constexpr std::uint32_t wildcard = fourCC("****");
}  // namespace AudioScope

namespace AudioElement {
inline constexpr std::uint32_t main = 0;
inline constexpr std::uint32_t wildcard = 0xFFFFFFFF;
}  // namespace AudioElement

// `selector` in the global scope on the main element: the address of most properties.
constexpr AudioObjectPropertyAddress globalAddress(std::uint32_t selector) {
    return {selector, AudioScope::global, AudioElement::main};
}

// Property selectors. The comment names the value's type on the wire.
namespace AudioSelector {
inline constexpr std::uint32_t wildcard = fourCC("****");
// System object.
inline constexpr std::uint32_t defaultInputDevice = fourCC("dIn ");         // AudioObjectID
inline constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");        // AudioObjectID
inline constexpr std::uint32_t defaultSystemOutputDevice = fourCC("sOut");  // AudioObjectID
inline constexpr std::uint32_t devices = fourCC("dev#");                    // AudioObjectID list
// Qualified by an int32 process id: the process object of a client of that process (an
// AudioObjectID), 0 when there is none. Clients themselves are read from the sound
// server's snapshot (SoundServer.hpp).
inline constexpr std::uint32_t translatePIDToProcessObject = fourCC("id2p");
// Devices.
inline constexpr std::uint32_t deviceUID = fourCC("uid ");            // string
inline constexpr std::uint32_t name = fourCC("lnam");                 // string
inline constexpr std::uint32_t nominalSampleRate = fourCC("nsrt");    // float64
inline constexpr std::uint32_t deviceIsAlive = fourCC("livn");        // uint32 0/1
inline constexpr std::uint32_t bufferFrameSize = fourCC("fsiz");      // uint32
inline constexpr std::uint32_t transportType = fourCC("tran");        // uint32 code
inline constexpr std::uint32_t streams = fourCC("stm#");              // AudioObjectID list
inline constexpr std::uint32_t ioStoppedAbnormally = fourCC("stpd");  // uint32 0/1
// What the device is built as ("headset", "speaker", "internal", …; empty when unknown).
inline constexpr std::uint32_t formFactor = fourCC("ffac");  // string
// The devices of the same hardware (one card, one Bluetooth device), itself included,
// ascending; empty when the hardware is unknown.
inline constexpr std::uint32_t relatedDevices = fourCC("akin");  // AudioObjectID list
// Streams and taps.
inline constexpr std::uint32_t virtualFormat = fourCC("sfmt");  // AudioStreamBasicDescription
inline constexpr std::uint32_t tapFormat = fourCC("tfmt");      // AudioStreamBasicDescription
}  // namespace AudioSelector

namespace AudioTransport {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t builtIn = fourCC("bltn");
inline constexpr std::uint32_t bluetooth = fourCC("blue");
inline constexpr std::uint32_t bluetoothLE = fourCC("blea");
inline constexpr std::uint32_t usb = fourCC("usb ");
inline constexpr std::uint32_t virtual_ = fourCC("virt");
inline constexpr std::uint32_t aggregate = fourCC("grup");
}  // namespace AudioTransport

// The sound server's transport for one of the codes above.
DeviceTransport deviceTransport(std::uint32_t transportCode) noexcept;

inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");

namespace AudioFormatFlags {
inline constexpr std::uint32_t isFloat = 1u << 0;
inline constexpr std::uint32_t isBigEndian = 1u << 1;
inline constexpr std::uint32_t isSignedInteger = 1u << 2;
inline constexpr std::uint32_t isPacked = 1u << 3;
inline constexpr std::uint32_t isNonInterleaved = 1u << 5;
}  // namespace AudioFormatFlags

// The layout of linear PCM (and other) audio, 40 bytes as the layer hands it out.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;

    bool operator==(const AudioStreamBasicDescription&) const = default;

    // Packed native-endian 32-bit float at `sampleRate` with `channels` channels.
    static AudioStreamBasicDescription float32(double sampleRate, std::uint32_t channels,
                                               bool interleaved);
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// The input of one IO cycle: one `AudioBuffer` (PCMBuffer.hpp) per stream channel run, in
// the order of the device's input streams. Valid only during the IO callback.
struct AudioBufferList {
    std::span<const AudioBuffer> buffers;
};

namespace AudioTimeStampFlags {
inline constexpr std::uint32_t sampleTimeValid = 1u << 0;
inline constexpr std::uint32_t hostTimeValid = 1u << 1;
}  // namespace AudioTimeStampFlags

struct AudioTimeStamp {
    HostTime hostTime = 0;
    std::uint32_t flags = 0;
    double sampleTime = 0;

    bool hasValidHostTime() const noexcept {
        return (flags & AudioTimeStampFlags::hostTimeValid) != 0;
    }
};

// Identifies one IO callback registered on a device; 0 is none.
using AudioDeviceIOProcID = std::uint32_t;

// A small dictionary of description values (aggregate devices): each key maps to a text,
// a flag or an array of nested dictionaries. Keys keep their insertion order.
class AudioDictionary {
  public:
    using Value = std::variant<std::string, bool, std::vector<AudioDictionary>>;

    AudioDictionary() = default;
    AudioDictionary(std::initializer_list<std::pair<std::string, Value>> entries);

    // Replaces the value of an existing key.
    void set(const std::string& key, Value value);
    const Value* find(const std::string& key) const noexcept;
    bool contains(const std::string& key) const noexcept { return find(key) != nullptr; }
    // Null when the key is missing or holds another kind of value.
    const std::string* string(const std::string& key) const noexcept;
    const bool* boolean(const std::string& key) const noexcept;
    const std::vector<AudioDictionary>* array(const std::string& key) const noexcept;

    std::vector<std::string> keys() const;
    std::size_t size() const noexcept { return entries_.size(); }
    bool operator==(const AudioDictionary&) const;

  private:
    std::vector<std::pair<std::string, Value>> entries_;
};

using AggregateDeviceDescription = AudioDictionary;

// What a process tap records: a stereo (or mono) mixdown of every process except the
// excluded process objects.
struct TapDescription {
    enum class MuteBehavior { unmuted, muted, mutedWhenTapped };

    std::string name{};
    std::string uuid{};  // upper-case UUID text; aggregates refer to the tap by it
    std::vector<AudioObjectID> excludedProcesses{};
    bool isMono = false;
    bool isPrivate = true;
    MuteBehavior muteBehavior = MuteBehavior::unmuted;

    bool operator==(const TapDescription&) const = default;
};

}  // namespace talmeric
