#pragma once

#include <filesystem>

#include "TalmericCapture/Vocabulary/CaptureStatistics.hpp"

namespace talmeric {

// What a finished recording produced.
struct StopResult {
    std::filesystem::path path;  // the output file
    double durationSeconds = 0;  // of written timeline, as the writer reports it
    bool finalized = false;      // the writer finished and closed the file
    CaptureStatistics statistics;

    bool operator==(const StopResult&) const = default;
};

}  // namespace talmeric
