#pragma once

#include <optional>

#include "TalmericLogging/LogFileError.hpp"

namespace talmeric {

// Whether the rotating log store writes its files: not switched on (`disabled`), writing
// (`active`), or switched on but failing (`unavailable`, with the last failure).
class LogFileState {
  public:
    enum class Kind { unavailable, disabled, active };

    static LogFileState unavailable(LogFileError error) {
        return LogFileState(Kind::unavailable, std::move(error));
    }
    static LogFileState disabled() { return LogFileState(Kind::disabled, std::nullopt); }
    static LogFileState active() { return LogFileState(Kind::active, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    // The failure of an `unavailable` state; absent in the other cases.
    const std::optional<LogFileError>& error() const noexcept { return error_; }

    friend bool operator==(const LogFileState&, const LogFileState&) = default;

  private:
    LogFileState(Kind kind, std::optional<LogFileError> error)
        : kind_(kind), error_(std::move(error)) {}

    Kind kind_;
    std::optional<LogFileError> error_;
};

}  // namespace talmeric
