#pragma once

#include <string>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The cases of `RecoveryFailure`, with their payloads.
struct RecoveryFailureCases {
    struct FirstBlockTimedOut {
        double waitedMs = 0;  // since the replacement was started
        bool operator==(const FirstBlockTimedOut&) const = default;
    };
    struct IncompleteTeardown {
        bool operator==(const IncompleteTeardown&) const = default;
    };
    struct InvalidFrameCapacity {
        bool operator==(const InvalidFrameCapacity&) const = default;
    };
    using Case = std::variant<FirstBlockTimedOut, IncompleteTeardown, InvalidFrameCapacity>;
};

// Why an attempt to replace a lost capture source failed where the source itself raised
// nothing: the replacement opened but delivered no chunk in time, a source's teardown left
// part of it running, or a started source reported no frame capacity. A plain value;
// description() and what() give the same text.
class RecoveryFailure : public TypedError<RecoveryFailure, RecoveryFailureCases> {
  public:
    explicit RecoveryFailure(Case value);

    static RecoveryFailure firstBlockTimedOut(double waitedMs) {
        return RecoveryFailure(FirstBlockTimedOut{waitedMs});
    }
    static RecoveryFailure incompleteTeardown() { return RecoveryFailure(IncompleteTeardown{}); }
    static RecoveryFailure invalidFrameCapacity() {
        return RecoveryFailure(InvalidFrameCapacity{});
    }
};

}  // namespace talmeric
