// The microphone's retry schedule: holding a replacement back until the schedule allows it.
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

bool RecordingController::deferMicrophoneRecoveryIfNeeded(SourceSlot& slot,
                                                          ActiveRecording& session,
                                                          std::optional<HostTime> stoppedAt,
                                                          const RecordingRecoveryTimings& timings) {
    assertOnQueue();
    TALMERIC_ASSERT(slot.microphoneRecovery.has_value(), "only the microphone has a schedule");
    MicrophoneRecovery& recovery = *slot.microphoneRecovery;
    if (stoppedAt) {
        // The first attempt after a loss: a microphone that keeps failing may be moved to
        // another input first, which restarts the schedule.
        updateMicrophoneRouteAfterFailure(slot, session, slot.episodeReason);
        recovery.earliestOpenHostTime = *stoppedAt + recovery.nextDelay(false);
    }
    if (!recovery.earliestOpenHostTime ||
        dependencies_->hostTime() >= *recovery.earliestOpenHostTime) {
        return false;
    }
    slot.phase = SourcePhase::unavailable;
    slot.nextAttemptHostTime = recovery.earliestOpenHostTime;
    logRecoveryAttempt(slot, "unavailable", timings, slot.episodeReason);
    publishUnavailableOnce(slot, session);
    return true;
}

}  // namespace talmeric
