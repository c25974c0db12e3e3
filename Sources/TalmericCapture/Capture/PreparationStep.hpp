#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talmeric {

// Where a microphone preparation stands, in the order the steps run; `cleanup` marks a
// preparation that failed and is tearing down. Raw values are stored in
// `PreparationProgress`.
enum class PreparationStep : std::uint8_t {
    notStarted = 0,
    routeSelection = 1,
    voiceProcessing = 2,
    deviceBinding = 3,
    inputFormat = 4,
    bufferAllocation = 5,
    tapInstallation = 6,
    enginePrepare = 7,
    configurationObserver = 8,
    prepared = 9,
    cleanup = 10,
};

// The case name ("notStarted", "routeSelection", …), for logs; the stored raw value is the
// enumeration's own 8-bit value.
std::string_view rawValue(PreparationStep step) noexcept;
// The step with that raw value; absent above 10.
std::optional<PreparationStep> preparationStepFromRawValue(std::uint8_t value) noexcept;

}  // namespace talmeric
