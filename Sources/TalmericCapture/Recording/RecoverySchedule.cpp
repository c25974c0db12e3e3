// The microphone's retry schedule: holding a replacement back until the schedule allows it.
#include "TalmericCapture/Recording/RecoverySchedule.hpp"

#include "TalmericCapture/Recording/RecoveryLog.hpp"

namespace talmeric {

bool RecoverySchedule::deferMicrophoneRecoveryIfNeeded(SourceSlot& slot,
                                                       std::optional<HostTime> stoppedAt,
                                                       const RecordingRecoveryTimings& timings) {
    TALMERIC_ASSERT(slot.kind == RecordingSource::microphone, "only the microphone has a schedule");
    MicrophoneRecovery& recovery = session_.microphoneRecovery;
    if (stoppedAt) {
        // The first attempt after a loss: a microphone that keeps failing may be moved to
        // another input first, which restarts the schedule.
        updateMicrophoneRouteAfterFailure(slot, slot.episodeReason);
        recovery.earliestOpenHostTime = *stoppedAt + recovery.nextDelay(false);
    }
    if (!recovery.earliestOpenHostTime ||
        dependencies_.hostTime() >= *recovery.earliestOpenHostTime) {
        return false;
    }
    slot.phase = SourcePhase::unavailable;
    slot.nextAttemptHostTime = recovery.earliestOpenHostTime;
    RecoveryLog::attempt(slot, "unavailable", timings, slot.episodeReason);
    publishUnavailable_(slot);
    return true;
}

}  // namespace talmeric
