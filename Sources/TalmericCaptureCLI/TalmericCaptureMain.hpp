#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchProbe.hpp"
#include "TalmericCaptureCLI/CaptureRequest.hpp"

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
    std::function<std::int32_t(const CaptureRequest&)> capture;
    // The lines of `--list-devices`; throws when the sound server cannot be asked.
    std::function<std::vector<std::string>()> listDevices;
    std::function<std::int32_t()> watchMicrophone;
    std::function<std::vector<std::string>(const std::filesystem::path& directory)>
        summarizeDevices;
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
// The recording's options: -o/--output, --mic-device and --system-device, each at most once,
// with its value as the next word or after "=" ("--output=call.m4a"). Absent when a word is
// none of them (the arguments are another mode's, or not understood); throws
// CommandError::invalidArguments for an option given twice or without a value.
std::optional<CaptureRequest> parseCapture(const std::vector<std::string>& arguments);

// "talmeric-capture 0.1.0", and the text of --help (TalmericCaptureMain+Help.cpp), each
// without its last newline.
std::string versionText();
std::string helpText();

inline constexpr const char* microphoneDeniedMessage =
    "talmeric-capture: microphone access denied. Enable it in Settings → Privacy → Microphone";

}  // namespace TalmericCaptureMain
}  // namespace talmeric
