#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TalmericCapture/Activity/MicActivityObservation.hpp"
#include "TalmericCapture/Activity/MicSnapshot.hpp"
#include "TalmericCapture/Vocabulary/AudioOutputProcess.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

class MicProcessReading;

// Which processes use the microphone now, and which known meeting or call applications are
// among them. A plain value that reads on demand through its process reader: it keeps no
// history and starts nothing. Every call reads afresh and may run on any thread, as long as
// the reader allows it (the platform reader does).
struct MicActivityMonitor {
    // One audio client process as the reader reports it; equal when every field is.
    struct Process {
        AudioObjectID objectID = kAudioObjectUnknown;
        std::int32_t pid = 0;
        std::string bundleID;
        bool isRunningInput = false;
        bool isRunningOutput = false;             // false when not asked for
        std::vector<AudioObjectID> inputDevices;  // ascending; empty when not asked for

        bool operator==(const Process&) const = default;
    };

    // The reader over the audio hardware layer (the sound server's clients);
    // MicActivityMonitor+AudioHardwareReader.hpp.
    class AudioHardwareReader;

    // The platform reader, this process's id and the known applications' roots.
    MicActivityMonitor();
    MicActivityMonitor(std::shared_ptr<const MicProcessReading> reader, std::int32_t ownPID,
                       std::set<std::string> bundleRoots = allowedBundleRoots());

    // The known applications: bundle-identifier root → the name to show to people. Embedding
    // applications use the names; the program itself only the roots.
    static const std::map<std::string, std::string>& applicationNamesByBundleRoot();
    // The roots of that table.
    static const std::set<std::string>& allowedBundleRoots();

    // Whether `bundleID` belongs to `root`: it equals the root, or continues it after a dot
    // ("com.google.Chrome.helper" belongs to "com.google.Chrome", "com.google.ChromeX" not).
    static bool matchesRoot(std::string_view bundleID, std::string_view root) noexcept;

    // The reader's processes in its order, without this process. Throws the reader's error.
    std::vector<Process> poll(bool includeInputDevices, bool includeOutputState) const;
    // The known applications running input and every process running input; a failed read
    // becomes `unknown` with the error's description. Never throws.
    MicActivityObservation observation() const;
    // `observation().snapshot()`.
    MicSnapshot snapshot() const;
    // The processes running output, by identifier and then pid. Throws the reader's error.
    std::vector<AudioOutputProcess> outputProcesses() const;

    std::shared_ptr<const MicProcessReading> reader;
    std::int32_t ownPID = 0;  // never counted as an application
    std::set<std::string> bundleRoots;
};

}  // namespace talmeric
