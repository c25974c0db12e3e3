/*
 * Converts the time to whole seconds and prints its local calendar fields, 19 characters for a
 * four-digit year, into a 32-byte buffer.
 */
#include "TalmericPlatform/LocalTimestamp.hpp"

#include <ctime>

namespace talmeric {

std::string localTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

}  // namespace talmeric
