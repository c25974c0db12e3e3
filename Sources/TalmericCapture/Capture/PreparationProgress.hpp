#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "TalmericCapture/Capture/PreparationStep.hpp"

namespace talmeric {

// The step a microphone preparation has reached, shared with whoever waits on it, so that a
// preparation that hangs can be told by where it hangs. The preparing thread writes; any
// thread reads. Relaxed ordering: the value is a report, nothing else is published with it.
class PreparationProgress {
  public:
    PreparationProgress() = default;
    PreparationProgress(const PreparationProgress&) = delete;
    PreparationProgress& operator=(const PreparationProgress&) = delete;

    void advance(PreparationStep step) noexcept {
        value_.store(static_cast<std::uint8_t>(step), std::memory_order_relaxed);
    }
    std::optional<PreparationStep> step() const noexcept {
        return preparationStepFromRawValue(value_.load(std::memory_order_relaxed));
    }
    std::uint8_t rawValue() const noexcept { return value_.load(std::memory_order_relaxed); }
    // The stored raw value itself, for readers that keep only the atomic.
    const std::atomic<std::uint8_t>& value() const noexcept { return value_; }

  private:
    std::atomic<std::uint8_t> value_{static_cast<std::uint8_t>(PreparationStep::notStarted)};
};

}  // namespace talmeric
