/*
 * Prints a failed assertion's place, message and condition text to stderr, flushes it, then aborts
 * the process without returning.
 */
#include "TalmericPlatform/Assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace talmeric::detail {

void assertionFailed(const char* condition, const char* message, const char* file,
                     int line) noexcept {
    std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", file, line, message, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace talmeric::detail
