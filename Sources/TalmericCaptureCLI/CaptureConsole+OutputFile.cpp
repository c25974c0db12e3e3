// Where a recording goes: the folder in the home directory and the dated file name.
#include <ctime>

#include "TalmericCaptureCLI/CaptureConsole.hpp"

namespace talmeric {

std::filesystem::path CaptureConsole::makeOutputURL() const {
    const auto folder = environment_.homeDirectory / "Talmeric";
    std::filesystem::create_directories(folder);
    return folder / fileName(environment_.now());
}

std::string CaptureConsole::fileName(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // Digits and separators only, the same in every locale.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(text) + ".m4a";
}

}  // namespace talmeric
