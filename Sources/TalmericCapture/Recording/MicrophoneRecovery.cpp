/*
 * Works out how long to wait before the next microphone replacement. While rareRetryIndex is
 * absent, the delay follows from attempts, which is read here but not changed; once it is set, it
 * alone selects an entry of the slow delay table.
 */
#include "TalmericCapture/Recording/MicrophoneRecovery.hpp"

#include <algorithm>

#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

namespace {

using Controller = RecordingController;

constexpr std::int64_t lastRareIndex =
    static_cast<std::int64_t>(Controller::microphoneRareRetryDelays.size()) - 1;

}  // namespace

std::optional<HostTime> MicrophoneRecovery::fastAttemptDelay() const {
    if (rareRetryIndex) return std::nullopt;
    switch (attempts) {
        case 0:
            return HostTime(0);
        case 1:
            return Controller::sourceRetryInterval;
        case 2:
            return Controller::microphoneThirdAttemptDelay;
        default:
            return std::nullopt;
    }
}

HostTime MicrophoneRecovery::nextDelay(bool preflightFailed) {
    if (rareRetryIndex) {
        // The index stops at the table's end, so the last delay repeats for as long as the slow
        // schedule applies.
        const std::int64_t index = std::clamp<std::int64_t>(*rareRetryIndex, 0, lastRareIndex);
        rareRetryIndex = std::min(index + 1, lastRareIndex);
        return Controller::microphoneRareRetryDelays[static_cast<std::size_t>(index)];
    }
    if (attempts < 3) {
        // Nothing was opened: even the first retry waits, or an unusable input would be
        // asked about on every drain tick.
        if (preflightFailed) return Controller::sourceRetryInterval;
        // Has a value for 0, 1 and 2 attempts, since rareRetryIndex is absent here; a negative
        // count would have none.
        return *fastAttemptDelay();
    }
    // Entry 0 is handed out now, so the next call continues with entry 1.
    rareRetryIndex = 1;
    return Controller::microphoneRareRetryDelays[0];
}

// Unlike the switch in nextDelay, this consumes no entry: the next call there still returns entry
// 0.
void MicrophoneRecovery::enterSlowSchedule() {
    rareRetryIndex = 0;
    earliestOpenHostTime.reset();
}

}  // namespace talmeric
