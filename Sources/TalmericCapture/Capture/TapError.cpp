#include "TalmericCapture/Capture/TapError.hpp"

namespace talmeric {

namespace {

std::string describe(TapError::Kind kind, const std::string& step, ServerErrorCode status) {
    switch (kind) {
        case TapError::Kind::serverError:
            return describeFailedStep(step, status);
        case TapError::Kind::invalidValue:
            return step + " returned an invalid value";
        case TapError::Kind::defaultOutputChanged:
            return "default system output device changed";
        case TapError::Kind::deviceUnavailable:
            return "system output device became unavailable";
        case TapError::Kind::ioStoppedAbnormally:
            return "system audio IO stopped abnormally";
    }
    return {};
}

}  // namespace

TapError::TapError(Kind kind, std::string step, ServerErrorCode status)
    : kind_(kind),
      step_(std::move(step)),
      status_(status),
      description_(describe(kind_, step_, status_)) {}

TapError TapError::serverError(std::string step, ServerErrorCode status) {
    return TapError(Kind::serverError, std::move(step), status);
}

TapError TapError::invalidValue(std::string step) {
    return TapError(Kind::invalidValue, std::move(step), 0);
}

}  // namespace talmeric
