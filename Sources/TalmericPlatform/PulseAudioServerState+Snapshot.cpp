// One state of the server in the layer's own terms: its sources, sinks, defaults and clients.
#include "TalmericPlatform/PulseAudioServerState.hpp"

namespace talmeric {

namespace {

template <typename Info>
Info deviceInfo(const PulseAudioServerState::Device& device) {
    Info info;
    info.id = device.id;
    info.name = device.name;
    info.description = device.description;
    info.sampleRate = device.sampleRate;
    info.channels = device.channels;
    info.transport = deviceTransport(device.transport);
    info.formFactor = device.formFactor;
    info.hardware = device.hardware;
    return info;
}

}  // namespace

ServerSnapshot PulseAudioServerState::snapshot() const {
    ServerSnapshot snapshot;
    for (const auto& [id, device] : devices) {
        if (!device.isAlive) continue;
        if (device.isSink) {
            auto sink = deviceInfo<SinkInfo>(device);
            if (const Device* monitor = monitorOf(id)) sink.monitor = monitor->id;
            snapshot.sinks.push_back(std::move(sink));
        } else {
            auto source = deviceInfo<SourceInfo>(device);
            if (device.isMonitor) source.monitorOf = device.monitorOf;
            snapshot.sources.push_back(std::move(source));
        }
    }
    snapshot.defaultSource = defaultInput;
    snapshot.defaultSink = defaultOutput;
    for (const auto& [id, process] : processes) {
        snapshot.clients.push_back(ServerClient{id, process.pid, process.bundleID,
                                                process.isRunningInput, process.isRunningOutput,
                                                process.inputDevices, process.outputDevices});
    }
    return snapshot;
}

}  // namespace talmeric
