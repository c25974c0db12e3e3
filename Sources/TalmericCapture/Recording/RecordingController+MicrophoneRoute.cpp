// The microphone's input during recovery: whether it is usable, and where the route goes when
// the microphone keeps failing.
#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

bool RecordingController::checkMicrophoneAvailability(
    SourceSlot& slot, ActiveRecording& session,
    const std::optional<BuiltInMicrophoneAvailability>& builtIn, HostTime started,
    RecordingRecoveryTimings& timings) {
    assertOnQueue();
    const RecordingDependencies& dependencies = *dependencies_;
    const DefaultInputAvailability availability =
        session.microphoneRoute.availability(dependencies, builtIn);
    timings.d6Ms = millisecondsBetween(started, dependencies.hostTime());
    logger().notice(LogMessage("source recovery D6 available=", pub(availability.isAvailable),
                               " device=", pub(availability.deviceID.value_or(0)),
                               " durationMs=", pub(timings.d6Ms),
                               " error=", pub(availability.error.value_or("none"))));
    if (availability.isAvailable) return true;

    MicrophoneRecovery& recovery = *slot.microphoneRecovery;
    if (builtIn && builtIn->kind() == BuiltInMicrophoneAvailability::Kind::missing) {
        session.microphoneRoute = MicrophoneRoute::systemAfterBuiltIn();
        publish(RecordingEvent::sourceStatus(session.id, RecordingSource::microphone,
                                             RecordingSourceStatus::systemMicrophoneSelected));
        recovery.enterSlowSchedule();
    }
    const HostTime delay = recovery.nextDelay(true);
    slot.phase = SourcePhase::unavailable;
    slot.nextAttemptHostTime = dependencies.hostTime() + delay;
    // The system's input may come back before then; a pinned built-in microphone waits for
    // the schedule.
    if (!session.microphoneRoute.builtInDeviceID()) {
        recovery.inputPollHostTime = dependencies.hostTime() + microphoneInputPollInterval;
    }
    logRecoveryAttempt(slot, "unavailable", timings,
                       availability.error.value_or("default input unavailable"));
    publishUnavailableOnce(slot, session);
    return false;
}

// Moves the route on after a failure: from the system input to a fallback device, and from there
// back to the system input for good. A forced built-in microphone and systemAfterBuiltIn match no
// branch and keep their route.
void RecordingController::updateMicrophoneRouteAfterFailure(SourceSlot& slot,
                                                            ActiveRecording& session,
                                                            const std::string& reason) {
    assertOnQueue();
    if (!slot.microphoneRecovery) return;
    MicrophoneRecovery& recovery = *slot.microphoneRecovery;
    const MicrophoneRoute route = session.microphoneRoute;
    const auto backToSystemDefault = [&] {
        session.microphoneRoute = MicrophoneRoute::systemAfterBuiltIn();
        publish(RecordingEvent::sourceStatus(session.id, RecordingSource::microphone,
                                             RecordingSourceStatus::systemMicrophoneSelected));
        recovery.enterSlowSchedule();
    };
    const bool isFallback = route.kind() == MicrophoneRoute::Kind::builtIn && !route.isForced();
    // The fallback microphone cannot be bound under voice processing: no use retrying it.
    if (isFallback && reason == MicError::explicitDeviceWithVoiceProcessing().description()) {
        backToSystemDefault();
        return;
    }
    // An exact match, so the switch is considered at the third replacement and not again at the
    // fourth or later. If no device can be bound at that point, the system route stays until the
    // count starts over.
    if (recovery.attempts != 3) return;
    if (route.kind() == MicrophoneRoute::Kind::system) {
        const RecordingDependencies& dependencies = *dependencies_;
        if (!MicrophoneRoute::canBindDevice(dependencies)) return;
        const auto fallback = dependencies.fallbackMicrophoneDeviceID();
        if (!fallback) return;
        session.microphoneRoute = MicrophoneRoute::builtIn(*fallback, false);
        // The fallback starts with a count of 0 and its own fast schedule. Without this the count
        // would stay at 3, and its next failure would not get a full three replacements before the
        // route returns to the system input.
        recovery = MicrophoneRecovery{};
        logger().notice(LogMessage("switching to built-in microphone device=", pub(*fallback),
                                   " reason=", pub(reason)));
    } else if (isFallback) {
        backToSystemDefault();
    }
}

}  // namespace talmeric

namespace talmeric {

bool RecordingController::microphoneInputReturned(SourceSlot& slot, ActiveRecording& session,
                                                  HostTime now) {
    assertOnQueue();
    if (!slot.microphoneRecovery) return false;
    std::optional<HostTime>& poll = slot.microphoneRecovery->inputPollHostTime;
    if (!poll || now < *poll) return false;
    // A pinned built-in microphone waits for the schedule.
    if (session.microphoneRoute.builtInDeviceID()) {
        poll.reset();
        return false;
    }
    if (!dependencies_->defaultInputAvailability().isAvailable) {
        *poll = now + microphoneInputPollInterval;
        return false;
    }
    poll.reset();
    return true;
}

}  // namespace talmeric
