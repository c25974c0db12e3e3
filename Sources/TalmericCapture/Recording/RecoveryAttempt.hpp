#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// A replacement source being opened on the recording controller's startup queue for a lost
// channel. Confined to the controller's queue; the startup queue's steps update it through
// synchronous hops.
struct RecoveryAttempt {
    // The step the opening has reached.
    enum class Stage {
        queued,     // submitted to the startup queue
        preparing,  // making and preparing the source
        starting,   // starting it
    };

    std::int64_t generation = 0;  // of the replacement being opened
    HostTime queuedAt = 0;        // when the attempt was queued
    Stage stage = Stage::queued;
    bool didLogDeadline = false;  // the opening-deadline line was written
    // The platform microphone's live preparation step, for the deadline line: a raw step
    // value stored by the preparing thread, read here with relaxed loads. Null for other
    // sources.
    std::shared_ptr<const std::atomic<std::uint8_t>> preparationProgress;
    // An unexpected stop the replacement reported while it was being opened; handled once it
    // is installed.
    std::exception_ptr stop;
};

// Raw values are the case names ("queued", "preparing", "starting"); parsing is exact.
std::string_view rawValue(RecoveryAttempt::Stage stage) noexcept;
std::optional<RecoveryAttempt::Stage> recoveryAttemptStageFromRawValue(
    std::string_view text) noexcept;

}  // namespace talmeric
