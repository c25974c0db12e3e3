#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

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
            line.find("standby stream") != std::string::npos ||
            line.find("real-time scheduling") != std::string::npos ||
            line.find("source recover") != std::string::npos ||
            line.find("channel ") != std::string::npos) {
            result += line + "\n";
        }
    }
    return result;
}

// Every `key=<number>` in the lines of `log` that contain `marker`, in order.
inline std::vector<double> logValues(const std::string& log, const std::string& marker,
                                     const std::string& key) {
    std::istringstream lines(log);
    std::vector<double> values;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(marker) == std::string::npos) continue;
        const auto at = line.find(" " + key + "=");
        if (at != std::string::npos) values.push_back(std::stod(line.substr(at + key.size() + 2)));
    }
    return values;
}

// Their sum, for counts.
inline std::int64_t sumOfLogValues(const std::string& log, const std::string& marker,
                                   const std::string& key) {
    const auto values = logValues(log, marker, key);
    return std::llround(std::accumulate(values.begin(), values.end(), 0.0));
}

// Frames the lanes cut into or out of their streams: silence filled in, and audio dropped as
// overlapping, over both channels.
inline std::int64_t laneCutFrames(const std::string& log) {
    return sumOfLogValues(log, "channel totals", "holeFrames") +
           sumOfLogValues(log, "channel totals", "overlapFrames");
}

// Where the lanes logged a cut (a hole, an overlap or late audio), in seconds of the file.
inline std::vector<double> laneCutSeconds(const std::string& log) {
    auto seconds = logValues(log, "channel hole ", "atSeconds");
    const auto overlaps = logValues(log, "channel overlap ", "atSeconds");
    seconds.insert(seconds.end(), overlaps.begin(), overlaps.end());
    return seconds;
}

// How often the capture streams' timelines jumped.
inline std::int64_t timingJumps(const std::string& log) {
    return sumOfLogValues(log, "capture stream ended", "timingJumps");
}

}  // namespace talmeric::testing
