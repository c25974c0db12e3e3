#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace talmeric::testing {

// The log a recorder run with TALMERIC_LOG_FILES=on and HOME at `home` kept in files.
inline std::string recorderLog(const std::filesystem::path& home) {
    std::ifstream file(home / "state" / "talmeric" / "talmeric.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The lines of `log` on the capture streams (how each clock was followed) and on the
// channels' holes, overlaps, losses and totals.
inline std::string streamLines(const std::string& log) {
    std::istringstream lines(log);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("capture stream ended") != std::string::npos ||
            line.find("channel ") != std::string::npos) {
            result += line + "\n";
        }
    }
    return result;
}

}  // namespace talmeric::testing
