#include "TalmericPlatform/PulseAudioServerState.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "TalmericPlatform/KnownApplicationIdentifiers.hpp"

namespace talmeric {

namespace {

using Properties = std::map<std::string, std::string>;

std::string property(const Properties& properties, const std::string& key) {
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

// PulseAudio spells its keys with underscores; PipeWire's own keys use hyphens, and its
// front end may pass either on.
std::string eitherSpelling(const Properties& properties, const std::string& underscored) {
    if (auto value = property(properties, underscored); !value.empty()) return value;
    std::string hyphenated = underscored;
    std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
    return property(properties, hyphenated);
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

PulseAudioServerState::Device mapDevice(const PulseAudioServerFacts::Device& facts, bool isSink) {
    PulseAudioServerState::Device device;
    device.id = isSink ? PulseAudioServerState::sinkID(facts.index)
                       : PulseAudioServerState::sourceID(facts.index);
    device.isSink = isSink;
    device.isMonitor = !isSink && facts.monitorOfSink != PulseAudioServerFacts::invalidIndex;
    device.name = facts.name;
    device.description = facts.description;
    device.sampleRate = facts.sampleRate;
    device.channels = facts.channels;
    device.transport = PulseAudioServerState::transportType(facts.properties);
    device.formFactor = eitherSpelling(facts.properties, "device.form_factor");
    device.hardware = PulseAudioServerState::hardwareIdentity(facts.properties);
    device.isAlive = true;
    if (device.isMonitor) device.monitorOf = PulseAudioServerState::sinkID(facts.monitorOfSink);
    device.masterDevice = property(facts.properties, "device.master_device");
    // The echo-cancel module marks its source as a filter meant for calls.
    device.isEchoCanceller = !isSink && !device.masterDevice.empty() &&
                             property(facts.properties, "device.class") == "filter" &&
                             contains(property(facts.properties, "device.intended_roles"), "phone");
    return device;
}

// The identifier of a client: the sandbox's application ID (Flatpak's, else the Snap name;
// PipeWire's front end names a snap it could not identify "unknown"), else the application
// ID it declares, else its binary name; then the known meeting applications' roots.
std::string clientIdentifier(const Properties& properties) {
    std::string snap = property(properties, "pipewire.snap.id");
    if (snap == "unknown") snap.clear();
    for (const std::string& value : {property(properties, "pipewire.access.portal.app_id"), snap,
                                     property(properties, "application.id"),
                                     property(properties, "application.process.binary")}) {
        if (!value.empty()) return KnownApplicationIdentifiers::bundleIdentifier(value);
    }
    return std::string();
}

void insertSorted(std::vector<AudioObjectID>& ids, AudioObjectID id) {
    const auto position = std::lower_bound(ids.begin(), ids.end(), id);
    if (position == ids.end() || *position != id) ids.insert(position, id);
}

// Departed devices of `previous`, and devices that just went away, kept as not alive; the
// newest departures are those with the highest IDs only by accident, so the cap simply
// keeps the lowest IDs, which are the longest-lived devices of a server.
void keepDeparted(const PulseAudioServerState& previous, PulseAudioServerState& state) {
    std::size_t kept = 0;
    for (const auto& [id, device] : previous.devices) {
        if (state.devices.count(id) != 0 || kept == PulseAudioServerState::tombstoneLimit) continue;
        auto departed = device;
        departed.isAlive = false;
        state.devices.emplace(id, departed);
        ++kept;
    }
}

}  // namespace

std::string PulseAudioServerState::hardwareIdentity(const Properties& properties) {
    // Bluetooth: PipeWire names the address, PulseAudio's bluez modules put it in
    // device.string. Cards: the bus path (PCI or USB port), which both servers set.
    if (property(properties, "device.bus") == "bluetooth") {
        for (const char* key : {"api.bluez5.address", "device.string"}) {
            if (auto address = property(properties, key); !address.empty()) {
                return "bluetooth:" + address;
            }
        }
    }
    if (auto path = eitherSpelling(properties, "device.bus_path"); !path.empty()) {
        return "bus:" + path;
    }
    return std::string();
}

std::uint32_t PulseAudioServerState::transportType(const Properties& properties) {
    const std::string bus = property(properties, "device.bus");
    const std::string formFactor = property(properties, "device.form_factor");
    const std::string deviceClass = property(properties, "device.class");
    if (bus == "bluetooth") {
        // LE Audio profiles (BAP) as PipeWire and BlueZ name them.
        const std::string profile = property(properties, "bluetooth.protocol") + " " +
                                    property(properties, "api.bluez5.profile");
        return contains(profile, "bap") || contains(profile, "le_audio")
                   ? AudioTransport::bluetoothLE
                   : AudioTransport::bluetooth;
    }
    if (bus == "usb") return AudioTransport::usb;
    if (formFactor == "internal" || bus == "pci") return AudioTransport::builtIn;
    if (deviceClass == "abstract" || deviceClass == "filter" || bus.empty()) {
        return AudioTransport::virtual_;
    }
    return AudioTransport::unknown;
}

PulseAudioServerState PulseAudioServerState::make(const PulseAudioServerFacts& facts,
                                                  const PulseAudioServerState& previous) {
    PulseAudioServerState state;
    state.isConnected = true;
    for (const auto& sink : facts.sinks) {
        auto device = mapDevice(sink, true);
        state.devices[device.id] = device;
    }
    for (const auto& source : facts.sources) {
        auto device = mapDevice(source, false);
        state.devices[device.id] = device;
    }
    keepDeparted(previous, state);
    if (const Device* sink = state.deviceNamed(facts.defaultSinkName, true)) {
        state.defaultOutput = sink->id;
    }
    // The server falls back to a sink's monitor when no microphone is left; that is no
    // input device (monitors are not listed), so there is then no default input at all.
    if (const Device* source = state.deviceNamed(facts.defaultSourceName, false);
        source && !source->isMonitor) {
        state.defaultInput = source->id;
    }

    for (const auto& client : facts.clients) {
        Process process;
        process.id = processID(client.index);
        const std::string pid = property(client.properties, "application.process.id");
        process.pid =
            pid.empty() ? -1 : static_cast<std::int32_t>(std::strtol(pid.c_str(), nullptr, 10));
        process.bundleID = clientIdentifier(client.properties);
        state.processes[process.id] = process;
    }
    for (const auto& stream : facts.recordingStreams) {
        const auto process = state.processes.find(processID(stream.client));
        if (process == state.processes.end()) continue;
        const AudioObjectID source = sourceID(stream.device);
        insertSorted(process->second.inputDevices, source);
        const Device* device = state.device(source);
        if (!stream.corked && device && !device->isMonitor) process->second.isRunningInput = true;
    }
    const auto ownPid = static_cast<std::int32_t>(getpid());
    for (const auto& stream : facts.recordingStreams) {
        const Device* source = state.device(sourceID(stream.device));
        if (!source || !source->isMonitor || stream.corked) continue;
        const auto client = state.processes.find(processID(stream.client));
        // A module's own stream (a virtual microphone, a loopback) has no client.
        if (client == state.processes.end() || client->second.pid != ownPid) {
            insertSorted(state.readSinks, source->monitorOf);
        }
    }
    for (const auto& stream : facts.playbackStreams) {
        if (!stream.corked) insertSorted(state.playingSinks, sinkID(stream.device));
        const auto process = state.processes.find(processID(stream.client));
        if (process == state.processes.end()) continue;
        insertSorted(process->second.outputDevices, sinkID(stream.device));
        if (!stream.corked) process->second.isRunningOutput = true;
    }
    return state;
}

PulseAudioServerState PulseAudioServerState::disconnected(const PulseAudioServerState& previous) {
    PulseAudioServerState state;
    keepDeparted(previous, state);
    return state;
}

const PulseAudioServerState::Device* PulseAudioServerState::device(
    AudioObjectID id) const noexcept {
    const auto found = devices.find(id);
    return found == devices.end() ? nullptr : &found->second;
}

const PulseAudioServerState::Device* PulseAudioServerState::deviceNamed(
    const std::string& name, bool isSink) const noexcept {
    if (name.empty()) return nullptr;
    for (const auto& [id, device] : devices) {
        if (device.isAlive && device.isSink == isSink && device.name == name) return &device;
    }
    return nullptr;
}

const PulseAudioServerState::Device* PulseAudioServerState::monitorOf(
    AudioObjectID sink) const noexcept {
    for (const auto& [id, device] : devices) {
        if (device.isAlive && device.isMonitor && device.monitorOf == sink) return &device;
    }
    return nullptr;
}

std::vector<AudioObjectID> PulseAudioServerState::deviceList() const {
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : devices) {
        if (device.isAlive && !device.isMonitor) ids.push_back(id);
    }
    return ids;
}

}  // namespace talmeric
