/*
 * Builds each error's text once, at construction, so description() and what() only hand out a
 * stored string that lives as long as the error object.
 */
#include "TalmericCapture/Capture/TapError.hpp"

namespace talmeric {

namespace {

std::string describe(TapError::Kind kind, const std::string& step, OSStatus status) {
    switch (kind) {
        case TapError::Kind::osStatus:
            return step + " failed with OSStatus " + std::to_string(status);
        case TapError::Kind::invalidValue:
            return step + " returned an invalid value";
        case TapError::Kind::defaultOutputChanged:
            return "default system output device changed";
        case TapError::Kind::deviceUnavailable:
            return "system output device became unavailable";
        case TapError::Kind::ioStoppedAbnormally:
            return "system audio IO stopped abnormally";
    }
    // Reached only by a value outside the enumeration, since each case above returns; the text is
    // then empty.
    return {};
}

}  // namespace

// The text is made from the members, because the step parameter is already moved from;
// description_ must therefore stay declared last.
TapError::TapError(Kind kind, std::string step, OSStatus status)
    : kind_(kind),
      step_(std::move(step)),
      status_(status),
      description_(describe(kind_, step_, status_)) {}

TapError TapError::osStatus(std::string step, OSStatus status) {
    return TapError(Kind::osStatus, std::move(step), status);
}

TapError TapError::invalidValue(std::string step) {
    return TapError(Kind::invalidValue, std::move(step), 0);
}

}  // namespace talmeric
