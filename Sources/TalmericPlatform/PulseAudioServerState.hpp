#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "TalmericPlatform/AudioHardwareTypes.hpp"
#include "TalmericPlatform/AudioPropertyListeners.hpp"
#include "TalmericPlatform/AudioPropertyValue.hpp"
#include "TalmericPlatform/SoundServer.hpp"

namespace talmeric {

// What the sound server reported in one round of introspection, copied out of libpulse's
// callbacks (plain values, no libpulse types), so that the mapping below can be tested
// without a server.
struct PulseAudioServerFacts {
    static constexpr std::uint32_t invalidIndex = 0xFFFFFFFF;  // PA_INVALID_INDEX

    struct Device {
        std::uint32_t index = invalidIndex;
        std::string name;
        std::string description;
        std::uint32_t sampleRate = 0;
        std::uint32_t channels = 0;
        std::uint32_t monitorOfSink = invalidIndex;  // sources only: the sink it monitors
        std::map<std::string, std::string> properties;
    };
    struct Client {
        std::uint32_t index = invalidIndex;
        std::string name;
        std::map<std::string, std::string> properties;
    };
    struct Stream {
        std::uint32_t index = invalidIndex;
        std::uint32_t client = invalidIndex;
        std::uint32_t device = invalidIndex;  // sink index (playback) or source index (recording)
        bool corked = false;
    };

    std::string defaultSinkName;
    std::string defaultSourceName;
    std::vector<Device> sinks;
    std::vector<Device> sources;
    std::vector<Client> clients;
    std::vector<Stream> playbackStreams;   // sink inputs
    std::vector<Stream> recordingStreams;  // source outputs
};

// The sound server as one round of introspection found it: devices, defaults and clients,
// answered as a snapshot (`snapshot()`) and, for the devices and defaults, as the property
// values of audio objects. An immutable value;
// `PulseAudioHardware` keeps the current one and derives listener notifications by
// comparing two of them.
//
// Object IDs: source i is 2 + 2i and sink i is 3 + 2i (i below 2^26, so device IDs stay
// below 0x08000002); the one stream of a device is 0x10000000 | device ID; client process i
// is 0x20000000 + i. IDs from 0x40000000 up belong to taps and aggregates.
struct PulseAudioServerState {
    struct Device {
        AudioObjectID id = kAudioObjectUnknown;
        bool isSink = false;
        bool isMonitor = false;  // a sink's monitor source: has an ID, not listed as a device
        std::string name;
        std::string description;
        double sampleRate = 0;
        std::uint32_t channels = 0;
        std::uint32_t transport = AudioTransport::unknown;
        std::string formFactor;  // device.form_factor
        // The hardware it belongs to: a Bluetooth address or a bus path; empty when unknown.
        std::string hardware;
        // False for a device that went away (kept so that late reads still name it).
        bool isAlive = true;
        // Monitor sources: the sink they monitor.
        AudioObjectID monitorOf = kAudioObjectUnknown;
        // Filter sources (echo cancellers, remaps): the device they filter, by name.
        std::string masterDevice;
        // A source that runs its master through the server's echo canceller.
        bool isEchoCanceller = false;
        bool operator==(const Device&) const = default;
    };
    struct Process {
        AudioObjectID id = kAudioObjectUnknown;
        std::int32_t pid = -1;
        std::string bundleID;
        bool isRunningInput = false;
        bool isRunningOutput = false;
        std::vector<AudioObjectID> inputDevices;   // ascending
        std::vector<AudioObjectID> outputDevices;  // ascending
        bool operator==(const Process&) const = default;
    };

    static constexpr AudioObjectID streamIDBase = 0x10000000;
    static constexpr AudioObjectID processIDBase = 0x20000000;
    static constexpr AudioObjectID firstTapObjectID = 0x40000000;
    // How many departed devices are remembered.
    static constexpr std::size_t tombstoneLimit = 64;

    static AudioObjectID sourceID(std::uint32_t index) noexcept { return 2 + 2 * index; }
    static AudioObjectID sinkID(std::uint32_t index) noexcept { return 3 + 2 * index; }
    static AudioObjectID streamID(AudioObjectID device) noexcept { return streamIDBase | device; }
    static AudioObjectID processID(std::uint32_t clientIndex) noexcept {
        return processIDBase + clientIndex;
    }

    // The state after a round of introspection; devices of `previous` that are gone stay
    // as departed devices.
    static PulseAudioServerState make(const PulseAudioServerFacts& facts,
                                      const PulseAudioServerState& previous);
    // No server: every device departed, no defaults, no processes; system reads fail.
    static PulseAudioServerState disconnected(const PulseAudioServerState& previous);

    // The transport code of a device from its properties.
    static std::uint32_t transportType(const std::map<std::string, std::string>& properties);
    // The hardware a device belongs to, from its properties: the same for a headset's
    // microphone and its speakers, on PulseAudio and on PipeWire; empty when unknown.
    static std::string hardwareIdentity(const std::map<std::string, std::string>& properties);

    // Answers a property read (`noEntity` for objects it does not know, `connectionRefused` for
    // system reads without a server).
    ServerErrorCode read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::span<const std::byte> qualifier, AudioPropertyValue& out) const;

    // The state in the layer's own terms (PulseAudioServerState+Snapshot.cpp): the sources,
    // sinks and clients that exist now, the defaults. Device and client IDs are the ones above.
    ServerSnapshot snapshot() const;

    // The notifications that take listeners from `old` to `now`, in delivery order: devices
    // that came or went ('livn'), the device list, the defaults, device formats and names.
    // Clients are read from snapshots, so they notify nothing here.
    static std::vector<AudioPropertyChange> changes(const PulseAudioServerState& old,
                                                    const PulseAudioServerState& now);

    const Device* device(AudioObjectID id) const noexcept;
    const Device* deviceNamed(const std::string& name, bool isSink) const noexcept;
    // The monitor source of a sink, alive; null when it has none.
    const Device* monitorOf(AudioObjectID sink) const noexcept;
    // Sinks and non-monitor sources that exist now, ascending.
    std::vector<AudioObjectID> deviceList() const;

    bool isConnected = false;
    std::map<AudioObjectID, Device> devices;
    AudioObjectID defaultInput = kAudioObjectUnknown;
    AudioObjectID defaultOutput = kAudioObjectUnknown;
    std::map<AudioObjectID, Process> processes;
    // Sinks that play something now (an uncorked playback stream of any client), ascending.
    std::vector<AudioObjectID> playingSinks;
    // Sinks whose monitor another client or a module (a virtual microphone, a loopback)
    // records from now, ascending.
    std::vector<AudioObjectID> readSinks;

    bool operator==(const PulseAudioServerState&) const = default;

  private:
    ServerErrorCode readSystem(const AudioObjectPropertyAddress& address,
                               std::span<const std::byte> qualifier, AudioPropertyValue& out) const;
    ServerErrorCode readDevice(const Device& device, const AudioObjectPropertyAddress& address,
                               AudioPropertyValue& out) const;
};

}  // namespace talmeric
