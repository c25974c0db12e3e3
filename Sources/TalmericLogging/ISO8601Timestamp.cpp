/*
 * Splits a time point into a floored UTC second and its leftover milliseconds, then prints both in
 * one fixed layout.
 */
#include "TalmericLogging/ISO8601Timestamp.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace talmeric {

std::string iso8601Timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Floor, so that a time before 1970 still names the second it falls in.
    const auto seconds = floor<std::chrono::seconds>(time);
    // Flooring keeps this within 0 to 999: 1.5 s before 1970 floors to -2 s and leaves 500,
    // printed as 23:59:58.500Z.
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(time - seconds).count();
    const time_t whole = system_clock::to_time_t(seconds);
    tm parts{};
    gmtime_r(&whole, &parts);
    char text[96];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min, parts.tm_sec, static_cast<int>(milliseconds));
    // snprintf returns a negative count on failure, which becomes an empty string here.
    return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace talmeric
