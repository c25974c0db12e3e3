#pragma once

#include <cstdint>
#include <optional>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// How a recording's microphone has been doing: replacements opened since it was last stable,
// the start of its current gap-free stretch, and where its retry schedule stands. Held by the
// running recording; confined to the controller's queue.
//
// The schedule: a fast one (at once, after 1 s, after 3 s) for the first three replacements,
// then a slow one (5 s, 10 s, then every 30 s). It starts over once the microphone has
// delivered gap-free audio for 10 s, or when the controller switches to another input.
struct MicrophoneRecovery {
    std::int64_t attempts = 0;  // replacements opened since the microphone was last stable
    std::optional<HostTime> continuousStart;       // start of the current gap-free stretch
    std::optional<HostTime> earliestOpenHostTime;  // no replacement opens before this
    std::optional<std::int64_t> rareRetryIndex;    // present while the slow schedule applies
    // While no input is available: when to look for one again.
    std::optional<HostTime> inputPollHostTime;

    // The delay before the next replacement while the fast schedule applies; absent once three
    // replacements were opened or the slow schedule is in force.
    std::optional<HostTime> fastAttemptDelay() const;
    // The delay before the next attempt after one failed, moving the slow schedule on.
    // `preflightFailed`: no replacement was opened (the input was unavailable or the old
    // source could not be torn down), which waits at least a second on the fast schedule.
    HostTime nextDelay(bool preflightFailed);
    // Enters the slow schedule at its start; the next opening waits for it alone.
    void enterSlowSchedule();
};

}  // namespace talmeric
