#pragma once

#include <chrono>
#include <string>

namespace talmeric {

// `time` in ISO 8601, UTC, with milliseconds (cut, not rounded): 2026-03-01T09:15:02.345Z.
std::string iso8601Timestamp(std::chrono::system_clock::time_point time);

}  // namespace talmeric
