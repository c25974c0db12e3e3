#pragma once

#include <string>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The cases of `SetupError`, with their payloads.
struct SetupErrorCases {
    struct DefaultInputUnavailable {
        std::string message;
        bool operator==(const DefaultInputUnavailable&) const = default;
    };
    struct InvalidFrameCapacity {
        bool operator==(const InvalidFrameCapacity&) const = default;
    };
    using Case = std::variant<DefaultInputUnavailable, InvalidFrameCapacity>;
};

// Why a recording's sources could not be set up: the microphone's input is not available
// (the text is the reason), or a source reported a frame capacity of 0 after starting (text
// "invalidFrameCapacity"). The recording controller turns it into a failed start.
class SetupError : public TypedError<SetupError, SetupErrorCases> {
  public:
    explicit SetupError(Case value);

    static SetupError defaultInputUnavailable(std::string message);
    static SetupError invalidFrameCapacity() { return SetupError(InvalidFrameCapacity{}); }
};

}  // namespace talmeric
