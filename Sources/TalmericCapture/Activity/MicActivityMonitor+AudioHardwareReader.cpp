// Reading the sound server's clients as the processes the activity monitor watches.
#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"

#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

const SoundServer& MicActivityMonitor::AudioHardwareReader::server() const {
    return server_ != nullptr ? *server_ : PulseAudioHardware::shared();
}

std::vector<MicActivityMonitor::Process> MicActivityMonitor::AudioHardwareReader::readProcesses(
    bool includeInputDevices, bool includeOutputState) const {
    ServerSnapshot snapshot;
    if (const ServerErrorCode error = server().readSnapshot(snapshot)) {
        throw ReadError::serverError("read process object list", error);
    }
    std::vector<MicActivityMonitor::Process> processes;
    processes.reserve(snapshot.clients.size());
    for (auto& client : snapshot.clients) {
        MicActivityMonitor::Process process;
        process.objectID = client.id;
        process.pid = client.pid;
        process.bundleID = std::move(client.applicationID);
        process.isRunningInput = client.isRecording;
        if (includeOutputState) process.isRunningOutput = client.isPlaying;
        if (includeInputDevices) process.inputDevices = std::move(client.recordSources);
        processes.push_back(std::move(process));
    }
    return processes;
}

}  // namespace talmeric
