#include "TalmericCapture/Activity/MicActivityMonitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"
#include "TalmericCapture/Activity/MicProcessReading.hpp"
#include "TalmericPlatform/Assert.hpp"

namespace talmeric {

MicActivityMonitor::MicActivityMonitor()
    : MicActivityMonitor(std::make_shared<AudioHardwareReader>(),
                         static_cast<std::int32_t>(::getpid())) {}

MicActivityMonitor::MicActivityMonitor(std::shared_ptr<const MicProcessReading> reader,
                                       std::int32_t ownPID, std::set<std::string> bundleRoots)
    : reader(std::move(reader)), ownPID(ownPID), bundleRoots(std::move(bundleRoots)) {
    TALMERIC_ASSERT(this->reader != nullptr, "a microphone-activity monitor needs a reader");
}

const std::map<std::string, std::string>& MicActivityMonitor::applicationNamesByBundleRoot() {
    static const std::map<std::string, std::string> names{
        {"com.microsoft.teams2", "Teams"},     {"us.zoom.xos", "Zoom"},
        {"com.google.Chrome", "Chrome"},       {"ru.keepcoder.Telegram", "Telegram"},
        {"com.tdesktop.Telegram", "Telegram"}, {"org.mozilla.firefox", "Firefox"},
    };
    return names;
}

const std::set<std::string>& MicActivityMonitor::allowedBundleRoots() {
    static const std::set<std::string> roots = [] {
        std::set<std::string> keys;
        for (const auto& entry : applicationNamesByBundleRoot()) keys.insert(entry.first);
        return keys;
    }();
    return roots;
}

bool MicActivityMonitor::matchesRoot(std::string_view bundleID, std::string_view root) noexcept {
    if (!bundleID.starts_with(root)) return false;
    return bundleID.size() == root.size() || bundleID[root.size()] == '.';
}

std::vector<MicActivityMonitor::Process> MicActivityMonitor::poll(bool includeInputDevices,
                                                                  bool includeOutputState) const {
    auto processes = reader->readProcesses(includeInputDevices, includeOutputState);
    std::erase_if(processes, [&](const Process& process) { return process.pid == ownPID; });
    return processes;
}

MicActivityObservation MicActivityMonitor::observation() const {
    std::vector<Process> processes;
    try {
        processes = reader->readProcesses(false, false);
    } catch (const std::exception& error) {
        return MicActivityObservation::unknown(error.what());
    }
    std::set<std::string> applications;
    std::set<MicActiveProcess> activeProcesses;
    for (const auto& process : processes) {
        if (!process.isRunningInput) continue;
        // This process may record the microphone itself; it is never a meeting application.
        if (process.pid != ownPID) {
            const auto root = std::find_if(bundleRoots.begin(), bundleRoots.end(),
                                           [&](const std::string& candidate) {
                                               return matchesRoot(process.bundleID, candidate);
                                           });
            if (root != bundleRoots.end()) applications.insert(*root);
        }
        activeProcesses.emplace(process.bundleID, process.pid);
    }
    return MicActivityObservation::known(std::move(applications), std::move(activeProcesses));
}

MicSnapshot MicActivityMonitor::snapshot() const {
    return observation().snapshot();
}

std::vector<AudioOutputProcess> MicActivityMonitor::outputProcesses() const {
    std::vector<AudioOutputProcess> result;
    for (const auto& process : poll(false, true)) {
        if (process.isRunningOutput) result.push_back({process.pid, process.bundleID});
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return a.bundleID != b.bundleID ? a.bundleID < b.bundleID : a.pid < b.pid;
    });
    return result;
}

}  // namespace talmeric
