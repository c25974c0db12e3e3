#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// How the system tap failed, or why its capture ended. Thrown by `SystemTap::prepare`,
// `start` and `stopCapture`, returned by its `cleanup`, and passed to its unexpected-stop
// handler. A plain value with structural equality; description() and what() give the same
// text.
class TapError : public std::exception {
  public:
    enum class Kind {
        serverError,
        invalidValue,
        defaultOutputChanged,
        deviceUnavailable,
        ioStoppedAbnormally
    };

    // "<step> failed: <the sound server's error text>"
    static TapError serverError(std::string step, ServerErrorCode status);
    // "<step> returned an invalid value"
    static TapError invalidValue(std::string step);
    static TapError defaultOutputChanged() { return TapError(Kind::defaultOutputChanged, {}, 0); }
    static TapError deviceUnavailable() { return TapError(Kind::deviceUnavailable, {}, 0); }
    static TapError ioStoppedAbnormally() { return TapError(Kind::ioStoppedAbnormally, {}, 0); }

    Kind kind() const noexcept { return kind_; }
    const std::string& step() const noexcept { return step_; }  // empty for the last three
    // serverError only: PulseAudio's error code.
    ServerErrorCode status() const noexcept { return status_; }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const TapError& lhs, const TapError& rhs) noexcept {
        return lhs.kind_ == rhs.kind_ && lhs.step_ == rhs.step_ && lhs.status_ == rhs.status_;
    }

  private:
    TapError(Kind kind, std::string step, ServerErrorCode status);

    Kind kind_;
    std::string step_;
    ServerErrorCode status_;
    std::string description_;
};

}  // namespace talmeric
