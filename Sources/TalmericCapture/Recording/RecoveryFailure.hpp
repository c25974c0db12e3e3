#pragma once

#include <exception>
#include <string>
#include <variant>

namespace talmeric {

// Why an attempt to replace a lost capture source failed where the source itself raised
// nothing: the replacement opened but delivered no chunk in time, a source's teardown left
// part of it running, or a started source reported no frame capacity. A plain value;
// description() and what() give the same text.
class RecoveryFailure : public std::exception {
  public:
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

    explicit RecoveryFailure(Case value);

    static RecoveryFailure firstBlockTimedOut(double waitedMs) {
        return RecoveryFailure(FirstBlockTimedOut{waitedMs});
    }
    static RecoveryFailure incompleteTeardown() { return RecoveryFailure(IncompleteTeardown{}); }
    static RecoveryFailure invalidFrameCapacity() {
        return RecoveryFailure(InvalidFrameCapacity{});
    }

    const Case& value() const noexcept { return value_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RecoveryFailure& lhs, const RecoveryFailure& rhs) noexcept {
        return lhs.value_ == rhs.value_;
    }

  private:
    Case value_;
    std::string description_;  // derived from value_ once, so that what() stays valid
};

}  // namespace talmeric
