#pragma once

#include <exception>
#include <string>
#include <variant>

namespace talmeric {

// Why a recording's sources could not be set up: the microphone's input is not available
// (the text is the reason), or a source reported a frame capacity of 0 after starting (text
// "invalidFrameCapacity"). The recording controller turns it into a failed start.
class SetupError : public std::exception {
  public:
    struct DefaultInputUnavailable {
        std::string message;
        bool operator==(const DefaultInputUnavailable&) const = default;
    };
    struct InvalidFrameCapacity {
        bool operator==(const InvalidFrameCapacity&) const = default;
    };
    using Case = std::variant<DefaultInputUnavailable, InvalidFrameCapacity>;

    explicit SetupError(Case value);

    static SetupError defaultInputUnavailable(std::string message);
    static SetupError invalidFrameCapacity() { return SetupError(InvalidFrameCapacity{}); }

    const Case& value() const noexcept { return value_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SetupError& lhs, const SetupError& rhs) noexcept {
        return lhs.value_ == rhs.value_;
    }

  private:
    Case value_;
    std::string description_;
};

}  // namespace talmeric
