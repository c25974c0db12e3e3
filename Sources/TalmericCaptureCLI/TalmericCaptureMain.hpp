#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchProbe.hpp"

namespace talmeric {

// A parsed `--watch-devices observe` request.
struct DeviceWatchRequest {
    std::optional<std::filesystem::path> output;
    DeviceWatchMicMode micMode = DeviceWatchMicMode::vp;

    bool operator==(const DeviceWatchRequest&) const = default;
};

// The program's modes and its permission gate, as the entry point reaches them. `live()`
// binds the real ones; tests substitute entries to watch the dispatch.
struct CommandLineModes {
    std::function<bool()> microphoneAccessGranted;
    std::function<std::int32_t()> capture;
    std::function<std::int32_t()> watchMicrophone;
    std::function<std::vector<std::string>(const std::filesystem::path& directory)> summarizeDevices;
    // Runs an observe session until it is stopped and returns the path of its result.
    std::function<std::filesystem::path(const DeviceWatchRequest&)> observeDevices;

    static CommandLineModes live();
};

// The process entry: reads the arguments, asks for microphone access where a mode records
// from the microphone, hands over to the mode and turns its outcome into an exit status.
namespace TalmericCaptureMain {

// Runs `run` and turns an error into "talmeric-capture: <text>" on standard error and 3.
int main(int argc, char** argv);

// `arguments` excludes the program name. Returns the exit status; throws the error that
// ends the process with status 3.
std::int32_t run(const std::vector<std::string>& arguments,
                 const CommandLineModes& modes = CommandLineModes::live());

// Absent when the arguments are not a device-watch command; throws
// CommandError::invalidArguments when they are one but malformed.
std::optional<DeviceWatchRequest> parseDeviceWatch(const std::vector<std::string>& arguments);

// Holds a standard descriptor the caller closed with /dev/null, so that no file opened later
// takes its number.
void reserveStandardDescriptors();
// TALMERIC_LOG_FILES=on keeps the log in files as well; a failure to do so is ignored.
void enableLogFilesWhenAsked();

// Asks the sound server whether this process may record.
bool microphoneAccessGranted();

inline constexpr const char* microphoneDeniedMessage =
    "talmeric-capture: microphone access denied. Enable it in Settings → Privacy → Microphone";

}  // namespace TalmericCaptureMain
}  // namespace talmeric
