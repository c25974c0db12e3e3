// The script in the sound server's own terms: its sources, sinks, defaults and clients.
#include "Support/SimulatedAudioHardware.hpp"

#include <algorithm>

namespace talmeric::testing {

namespace {

template <typename Info>
Info deviceInfo(const SimulatedAudioHardware::Device& device) {
    Info info;
    info.id = device.id;
    info.name = device.uid;
    info.description = device.name.value_or("");
    info.sampleRate = device.nominalSampleRate;
    info.channels = device.channelsPerStream;
    info.transport = deviceTransport(device.transport);
    info.formFactor = device.formFactor;
    info.hardware = device.hardware;
    return info;
}

std::vector<ServerObjectID> ascending(std::vector<ServerObjectID> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

void SimulatedAudioHardware::failSnapshotReads(ServerErrorCode error) {
    std::lock_guard guard(lock_);
    snapshotFailure_ = error;
}

ServerErrorCode SimulatedAudioHardware::readSnapshot(ServerSnapshot& out) const {
    std::lock_guard guard(lock_);
    if (snapshotFailure_ != ServerError::ok) return snapshotFailure_;
    ServerSnapshot snapshot;
    // A device with input streams is a source, one with output streams a sink.
    for (const auto& [id, state] : devices_) {
        if (!state.device.isAlive) continue;
        if (state.device.inputStreams > 0) {
            snapshot.sources.push_back(deviceInfo<SourceInfo>(state.device));
        }
        if (state.device.outputStreams > 0) {
            snapshot.sinks.push_back(deviceInfo<SinkInfo>(state.device));
        }
    }
    const auto defaultDevice = [&](std::uint32_t selector) {
        const auto found = defaults_.find(selector);
        return found == defaults_.end() ? noServerObject : found->second;
    };
    snapshot.defaultSource = defaultDevice(AudioSelector::defaultInputDevice);
    snapshot.defaultSink = defaultDevice(AudioSelector::defaultOutputDevice);
    for (const auto& [id, process] : processes_) {
        snapshot.clients.push_back(
            ServerClient{id, static_cast<std::int32_t>(process.pid), process.bundleID,
                         process.isRunningInput, process.isRunningOutput,
                         ascending(process.inputDevices), ascending(process.outputDevices)});
    }
    out = std::move(snapshot);
    return ServerError::ok;
}

}  // namespace talmeric::testing
