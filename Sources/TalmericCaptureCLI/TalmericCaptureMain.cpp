#include "TalmericCaptureCLI/TalmericCaptureMain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "TalmericCapture/Activity/MicActivityJournal.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"
#include "TalmericCaptureCLI/CaptureConsole.hpp"
#include "TalmericCaptureCLI/CommandError.hpp"
#include "TalmericCaptureCLI/DeviceListing.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"
#include "TalmericPlatform/MicrophoneAuthorization.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"
#include "TalmericProgram/ExitStatus.hpp"
#include "TalmericProgram/ProgramProcess.hpp"

namespace talmeric {

namespace {

// The controllers of the recording mode, over the machine's sound server.
CaptureConsole::ControllerFactory liveControllerFactory() {
    return [](CaptureConsole::OptionsProvider optionsProvider,
              RecordingController::OutputURLFor outputURLFor) {
        return RecordingController::make(std::move(optionsProvider), std::move(outputURLFor));
    };
}

// Nothing can be recorded without a sound server: said in its own words before any file is
// made, instead of as the first device read that fails.
void requireSoundServer() {
    if (auto problem = PulseAudioHardware::shared().connectionProblem()) {
        throw std::runtime_error(*problem);
    }
}

}  // namespace

CommandLineModes CommandLineModes::live() {
    return CommandLineModes{
        .microphoneAccessGranted = ProgramProcess::microphoneAccessGranted,
        .capture = [](const CaptureRequest& request) -> std::int32_t {
            requireSoundServer();
            CaptureConsole console(CaptureConsole::Environment::forProcess(liveControllerFactory()),
                                   request);
            return console.capture();
        },
        .listDevices =
            [] {
                requireSoundServer();
                return DeviceListing::lines(DeviceListing::readLive());
            },
        .watchMicrophone = [] { return MicActivityJournal().run(); },
        .summarizeDevices =
            [](const std::filesystem::path& directory) {
                return DeviceWatchSummary::lines(directory);
            },
        .observeDevices =
            [](const DeviceWatchRequest& request) {
                requireSoundServer();
                return DeviceWatchProbe(request.output, request.micMode).runObserve();
            },
    };
}

namespace TalmericCaptureMain {

int main(int argc, char** argv) {
    ProgramProcess::reserveStandardDescriptors();
    // A reader that went away (`| head`) makes the next write fail with EPIPE, which ends the
    // mode like any other error, instead of killing the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        ProgramProcess::enableLogFilesWhenAsked();
        return run(arguments);
    } catch (const std::exception& error) {
        std::cerr << "talmeric-capture: " << error.what() << '\n' << std::flush;
        return ExitStatus::failure;
    }
}

namespace {

// Lines to standard output; a reader that went away is an error like any other.
std::int32_t printLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::cout << line << '\n';
    std::cout << std::flush;
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
    return ExitStatus::success;
}

}  // namespace

std::int32_t run(const std::vector<std::string>& arguments, const CommandLineModes& modes) {
    if (arguments.size() == 1) {
        const std::string& word = arguments[0];
        if (word == "--help" || word == "-h") return printLines({helpText()});
        if (word == "--version") return printLines({versionText()});
        if (word == "--list-devices") return printLines(modes.listDevices());
    }
    if (arguments.size() == 1 && arguments[0] == "--watch-mic") return modes.watchMicrophone();

    if (arguments.size() == 2 && arguments[0] == "--summarize-devices") {
        for (const auto& line : modes.summarizeDevices(std::filesystem::path(arguments[1]))) {
            std::cout << line << '\n';
        }
        std::cout << std::flush;
        return ExitStatus::success;
    }

    const auto request = parseDeviceWatch(arguments);
    const auto capture = request ? std::nullopt : parseCapture(arguments);
    if (!request && !capture) throw CommandError::invalidArguments();

    if (!request || request->micMode != DeviceWatchMicMode::off) {
        if (!modes.microphoneAccessGranted()) {
            std::cerr << microphoneDeniedMessage << '\n' << std::flush;
            return ExitStatus::microphoneDenied;
        }
    }
    if (!request) return modes.capture(*capture);

    const auto result = modes.observeDevices(*request);
    std::cout << "Device-watch result: " << result.string() << '\n' << std::flush;
    return ExitStatus::success;
}

std::optional<DeviceWatchRequest> parseDeviceWatch(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0] != "--watch-devices") return std::nullopt;
    if (arguments.size() < 2 || arguments[1] != "observe") throw CommandError::invalidArguments();

    DeviceWatchRequest request;
    bool sawOut = false;
    bool sawMic = false;
    for (std::size_t index = 2; index < arguments.size(); index += 2) {
        const std::string& option = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        if (option == "--out" && !sawOut && hasValue) {
            sawOut = true;
            request.output = std::filesystem::path(arguments[index + 1]);
        } else if (option == "--mic" && !sawMic && hasValue) {
            sawMic = true;
            const auto mode = deviceWatchMicModeFromRawValue(arguments[index + 1]);
            if (!mode) throw CommandError::invalidArguments();
            request.micMode = *mode;
        } else {
            throw CommandError::invalidArguments();
        }
    }
    return request;
}

std::optional<CaptureRequest> parseCapture(const std::vector<std::string>& arguments) {
    CaptureRequest request;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        std::string option = arguments[index];
        std::optional<std::string> value;
        if (const auto equals = option.find('=');
            option.starts_with("--") && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        std::optional<std::string>* slot = nullptr;
        std::optional<std::filesystem::path>* pathSlot = nullptr;
        if (option == "-o" || option == "--output") {
            pathSlot = &request.output;
        } else if (option == "--mic-device") {
            slot = &request.microphoneDevice;
        } else if (option == "--system-device") {
            slot = &request.systemDevice;
        } else {
            return std::nullopt;
        }
        if (!value) {
            if (index + 1 >= arguments.size()) throw CommandError::invalidArguments();
            value = arguments[++index];
        }
        const bool given = slot ? slot->has_value() : pathSlot->has_value();
        if (given || value->empty()) throw CommandError::invalidArguments();
        if (slot) {
            *slot = *value;
        } else {
            *pathSlot = std::filesystem::path(*value);
        }
    }
    return request;
}

}  // namespace TalmericCaptureMain
}  // namespace talmeric
