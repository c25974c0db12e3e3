#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TalmericPlatform/ServerError.hpp"

namespace talmeric {

// A source, sink or client as the layer numbers it. The numbers are stable while the
// object exists and are never reused for another object of the same connection; 0 is none.
using ServerObjectID = std::uint32_t;
inline constexpr ServerObjectID noServerObject = 0;

// How a source or sink reaches the machine, from its properties (device.bus,
// device.form_factor, device.class, the Bluetooth profile).
enum class DeviceTransport { unknown, internal, usb, bluetooth, bluetoothLE, virtualDevice };

// What a source and a sink have in common.
struct ServerDeviceInfo {
    ServerObjectID id = noServerObject;
    std::string name;         // the server's name: "alsa_input.usb-…", "bluez_output.…"
    std::string description;  // what desktops show: "USB Microphone"
    double sampleRate = 0;    // of its sample spec
    std::uint32_t channels = 0;
    DeviceTransport transport = DeviceTransport::unknown;
    std::string formFactor;  // device.form_factor: "headset", "speaker", "internal", …
    // The hardware it belongs to (a Bluetooth address, a bus path): the same for a headset's
    // microphone and its speakers; empty when unknown.
    std::string hardware;

    bool operator==(const ServerDeviceInfo&) const = default;
};

// A source: a microphone, a filter such as the echo canceller, or a sink's monitor.
struct SourceInfo : ServerDeviceInfo {
    ServerObjectID monitorOf = noServerObject;  // the sink a monitor source monitors

    bool isMonitor() const noexcept { return monitorOf != noServerObject; }
    bool operator==(const SourceInfo&) const = default;
};

// A sink: an output device. What it plays can be recorded from its monitor source.
struct SinkInfo : ServerDeviceInfo {
    ServerObjectID monitor = noServerObject;  // its monitor source

    bool operator==(const SinkInfo&) const = default;
};

// A client of the server (an application's connection) and what its streams do.
struct ServerClient {
    ServerObjectID id = noServerObject;
    std::int32_t pid = -1;  // application.process.id; -1 when the client does not tell
    // Its sandbox application ID, else its application ID, else its binary name, with the
    // known meeting applications' identifiers mapped onto their bundle roots
    // (KnownApplicationIdentifiers).
    std::string applicationID;
    // An uncorked record stream (source output) on a source that is not a monitor.
    bool isRecording = false;
    // An uncorked playback stream (sink input).
    bool isPlaying = false;
    // The sources its record streams read and the sinks its playback streams play to,
    // corked or not; ascending, without repeats.
    std::vector<ServerObjectID> recordSources;
    std::vector<ServerObjectID> playbackSinks;

    bool operator==(const ServerClient&) const = default;
};

// What the server holds at one moment: every list ascending by ID, the defaults as the
// server names them (none when it has no such default; a default source that is a monitor
// is no default microphone and reads as none).
struct ServerSnapshot {
    std::vector<SourceInfo> sources;  // monitors included
    std::vector<SinkInfo> sinks;
    ServerObjectID defaultSource = noServerObject;
    ServerObjectID defaultSink = noServerObject;
    std::vector<ServerClient> clients;

    const SourceInfo* source(ServerObjectID id) const noexcept;
    const SinkInfo* sink(ServerObjectID id) const noexcept;

    bool operator==(const ServerSnapshot&) const = default;
};

// The sound server (PulseAudio, or PipeWire through pipewire-pulse) in its own terms.
// `PulseAudioHardware` is the live implementation over one shared connection;
// `testing::SimulatedAudioHardware`, in the tests' support library, the scripted one.
// Every call may be made from any thread; none waits for the server.
class SoundServer {
  public:
    virtual ~SoundServer() = default;

    // Fills `out` with what the server holds now and returns ServerError::ok, or returns
    // why it cannot (ServerError::connectionRefused while no server answers) and leaves
    // `out` untouched.
    virtual ServerErrorCode readSnapshot(ServerSnapshot& out) const = 0;
};

}  // namespace talmeric
