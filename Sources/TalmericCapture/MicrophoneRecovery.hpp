#pragma once

#include <cstdint>
#include <optional>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// How a recording's microphone has been doing: replacements opened since it was last stable,
// the start of its current gap-free stretch, and where its retry schedule stands. Present only
// on the microphone's slot; confined to the controller's queue.
struct MicrophoneRecovery {
    std::int64_t attempts = 0;  // replacements opened since the microphone was last stable
    std::optional<HostTime> continuousStart;       // start of the current gap-free stretch
    std::optional<HostTime> earliestOpenHostTime;  // no replacement opens before this
    std::optional<std::int64_t> rareRetryIndex;    // present while the slow schedule applies
};

}  // namespace talmeric
