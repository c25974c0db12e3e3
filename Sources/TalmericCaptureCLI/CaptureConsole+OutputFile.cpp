// Where a recording goes: the folder in the home directory and the dated file name.
#include "TalmericCaptureCLI/CaptureConsole.hpp"
#include "TalmericPlatform/LocalTimestamp.hpp"

namespace talmeric {

std::filesystem::path CaptureConsole::makeOutputURL() const {
    const auto folder = environment_.homeDirectory / "Talmeric";
    std::filesystem::create_directories(folder);
    return folder / fileName(environment_.now());
}

std::string CaptureConsole::fileName(std::chrono::system_clock::time_point time) {
    return localTimestamp(time) + ".m4a";
}

}  // namespace talmeric
