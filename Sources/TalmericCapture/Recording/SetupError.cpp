/*
 * Builds setup errors and their text, passing the caller's message through unchanged for an
 * unavailable input.
 */
#include "TalmericCapture/Recording/SetupError.hpp"

#include <utility>

namespace talmeric {
namespace {

std::string describe(const SetupError::Case& value) {
    if (const auto* unavailable = std::get_if<SetupError::DefaultInputUnavailable>(&value)) {
        return unavailable->message;
    }
    // Whatever is not DefaultInputUnavailable ends here, so a new case needs its own branch above.
    return "invalidFrameCapacity";
}

}  // namespace

SetupError::SetupError(Case value) : TypedError(std::move(value), &describe) {}

SetupError SetupError::defaultInputUnavailable(std::string message) {
    return SetupError(DefaultInputUnavailable{std::move(message)});
}

}  // namespace talmeric
