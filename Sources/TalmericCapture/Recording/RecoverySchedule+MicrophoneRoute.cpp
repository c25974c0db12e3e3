// The microphone's input during recovery: whether it is usable, and where the route goes when
// the microphone keeps failing.
#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecoveryLog.hpp"
#include "TalmericCapture/Recording/RecoverySchedule.hpp"

namespace talmeric {

namespace {

const Logger& scheduleLogger() {
    return RecordingController::logger();
}

}  // namespace

bool RecoverySchedule::checkMicrophoneAvailability(
    SourceSlot& slot, const std::optional<BuiltInMicrophoneAvailability>& builtIn, HostTime started,
    RecordingRecoveryTimings& timings) {
    ActiveRecording& session = session_;
    const RecordingDependencies& dependencies = dependencies_;
    const DefaultInputAvailability availability =
        session.microphoneRoute.availability(dependencies, builtIn);
    timings.d6Ms = RecoveryLog::millisecondsBetween(started, dependencies.hostTime());
    scheduleLogger().notice(LogMessage(
        "source recovery D6 available=", pub(availability.isAvailable),
        " device=", pub(availability.deviceID.value_or(0)), " durationMs=", pub(timings.d6Ms),
        " error=", pub(availability.error.value_or("none"))));
    if (availability.isAvailable) return true;

    MicrophoneRecovery& recovery = session.microphoneRecovery;
    if (builtIn && builtIn->kind() == BuiltInMicrophoneAvailability::Kind::missing) {
        selectSystemMicrophone(recovery);
    }
    const HostTime delay = recovery.nextDelay(true);
    slot.phase = SourcePhase::unavailable;
    slot.nextAttemptHostTime = dependencies.hostTime() + delay;
    // The system's input may come back before then; a pinned built-in microphone waits for
    // the schedule.
    if (!session.microphoneRoute.builtInDeviceID()) {
        recovery.inputPollHostTime =
            dependencies.hostTime() + RecordingController::microphoneInputPollInterval;
    }
    RecoveryLog::attempt(slot, "unavailable", timings,
                         availability.error.value_or("default input unavailable"));
    publishUnavailable_(slot);
    return false;
}

void RecoverySchedule::selectSystemMicrophone(MicrophoneRecovery& recovery) {
    session_.microphoneRoute = MicrophoneRoute::systemAfterBuiltIn();
    publish_(RecordingEvent::sourceStatus(session_.id, RecordingSource::microphone,
                                          RecordingSourceStatus::systemMicrophoneSelected));
    recovery.enterSlowSchedule();
}

void RecoverySchedule::updateMicrophoneRouteAfterFailure(SourceSlot& slot,
                                                         const std::string& reason) {
    if (slot.kind != RecordingSource::microphone) return;
    ActiveRecording& session = session_;
    MicrophoneRecovery& recovery = session.microphoneRecovery;
    const MicrophoneRoute route = session.microphoneRoute;
    const bool isFallback = route.kind() == MicrophoneRoute::Kind::builtIn && !route.isForced();
    // The fallback microphone cannot be bound under voice processing: no use retrying it.
    if (isFallback && reason == MicError::explicitDeviceWithVoiceProcessing().description()) {
        selectSystemMicrophone(recovery);
        return;
    }
    if (recovery.attempts != 3) return;
    if (route.kind() == MicrophoneRoute::Kind::system) {
        const RecordingDependencies& dependencies = dependencies_;
        if (!MicrophoneRoute::canBindDevice(dependencies)) return;
        const auto fallback = dependencies.fallbackMicrophoneDeviceID();
        if (!fallback) return;
        session.microphoneRoute = MicrophoneRoute::builtIn(*fallback, false);
        recovery = MicrophoneRecovery{};
        scheduleLogger().notice(LogMessage(
            "switching to built-in microphone device=", pub(*fallback), " reason=", pub(reason)));
    } else if (isFallback) {
        selectSystemMicrophone(recovery);
    }
}

bool RecoverySchedule::microphoneInputReturned(SourceSlot& slot, HostTime now) {
    if (slot.kind != RecordingSource::microphone) return false;
    std::optional<HostTime>& poll = session_.microphoneRecovery.inputPollHostTime;
    if (!poll || now < *poll) return false;
    // A pinned built-in microphone waits for the schedule.
    if (session_.microphoneRoute.builtInDeviceID()) {
        poll.reset();
        return false;
    }
    if (!dependencies_.defaultInputAvailability().isAvailable) {
        *poll = now + RecordingController::microphoneInputPollInterval;
        return false;
    }
    poll.reset();
    return true;
}

}  // namespace talmeric
