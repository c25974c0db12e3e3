/*
 * Turns a preparation step into its name for logs and a stored 8-bit value back into a step,
 * refusing values that match no step.
 */
#include "TalmericCapture/Capture/PreparationStep.hpp"

namespace talmeric {

std::string_view rawValue(PreparationStep step) noexcept {
    switch (step) {
        case PreparationStep::notStarted:
            return "notStarted";
        case PreparationStep::routeSelection:
            return "routeSelection";
        case PreparationStep::voiceProcessing:
            return "voiceProcessing";
        case PreparationStep::deviceBinding:
            return "deviceBinding";
        case PreparationStep::inputFormat:
            return "inputFormat";
        case PreparationStep::bufferAllocation:
            return "bufferAllocation";
        case PreparationStep::tapInstallation:
            return "tapInstallation";
        case PreparationStep::enginePrepare:
            return "enginePrepare";
        case PreparationStep::configurationObserver:
            return "configurationObserver";
        case PreparationStep::prepared:
            return "prepared";
        case PreparationStep::cleanup:
            return "cleanup";
    }
    // Reached for a value outside the enumerators, which a cast can produce. The switch has no
    // default, so a compiler can warn about a step without a name.
    return "unknown";
}

std::optional<PreparationStep> preparationStepFromRawValue(std::uint8_t value) noexcept {
    // The values run from 0 to 10 without gaps, so one bound suffices: 10 gives cleanup, 11 gives
    // nullopt. A step added after cleanup must move the bound.
    if (value > static_cast<std::uint8_t>(PreparationStep::cleanup)) return std::nullopt;
    return static_cast<PreparationStep>(value);
}

}  // namespace talmeric
