#pragma once

#include <chrono>
#include <string>

namespace talmeric {

// `time` in the local time zone as "yyyy-MM-dd_HH-mm-ss": digits and separators only, the
// same in every locale, and sorted by name in the order of time. Names recordings and run
// folders.
std::string localTimestamp(std::chrono::system_clock::time_point time);

}  // namespace talmeric
