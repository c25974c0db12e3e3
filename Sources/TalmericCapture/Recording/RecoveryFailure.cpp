/*
 * Produces the text for a failed source replacement, choosing it by the alternative held and
 * adding the waited time for a timeout.
 */
#include "TalmericCapture/Recording/RecoveryFailure.hpp"

#include <charconv>
#include <system_error>
#include <utility>

namespace talmeric {

namespace {

// The shortest text that reads back as the same double.
std::string shortestDecimal(double value) {
    // Ample room: the shortest round-trip form of a double takes at most 24 characters. 1500.0
    // becomes "1500" and 2500.5 becomes "2500.5".
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    if (result.ec != std::errc()) return "nan";
    return std::string(text, result.ptr);
}

std::string describe(const RecoveryFailure::Case& value) {
    if (const auto* timedOut = std::get_if<RecoveryFailure::FirstBlockTimedOut>(&value)) {
        return "first block timed out waitedMs=" + shortestDecimal(timedOut->waitedMs);
    }
    if (std::holds_alternative<RecoveryFailure::IncompleteTeardown>(value)) {
        return "capture source teardown is incomplete";
    }
    // Covers the one alternative left, InvalidFrameCapacity. A further case added to the variant
    // would compile and silently get this text.
    return "capture source reported zero frame capacity";
}

}  // namespace

RecoveryFailure::RecoveryFailure(Case value) : TypedError(std::move(value), &describe) {}

}  // namespace talmeric
