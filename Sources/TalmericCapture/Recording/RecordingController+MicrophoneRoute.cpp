// Which input the microphone is opened on, whether that input is usable, what it was opened
// on, and where it goes when it keeps failing.
#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Capture/MicrophoneSourceState.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/SetupError.hpp"

namespace talmeric {

namespace {

using EchoCancellation = RecordingOptions::EchoCancellation;

// Any failure to read the route counts as "not Bluetooth".
bool defaultOutputIsBluetooth(const RecordingDependencies& dependencies) {
    if (!dependencies.audioDeviceAPI) return false;
    try {
        const auto& api = *dependencies.audioDeviceAPI;
        const AudioObjectID output = api.defaultDevice(AudioSelector::defaultOutputDevice);
        const std::uint32_t transport = api.transportType(output);
        return transport == AudioTransport::bluetooth || transport == AudioTransport::bluetoothLE;
    } catch (...) {
        return false;
    }
}

}  // namespace

MicrophoneRoute RecordingController::initialMicrophoneRoute(
    const RecordingDependencies& dependencies) {
    const RecordingOptions& options = dependencies.options;
    if (!options.microphoneEnabled() || !options.alwaysUseBuiltInMicrophone) {
        return MicrophoneRoute::system();
    }
    switch (options.echoCancellation) {
        case EchoCancellation::enabled:
            // A voice-processing microphone cannot be bound to a device.
            return MicrophoneRoute::system();
        case EchoCancellation::auto_:
            if (!defaultOutputIsBluetooth(dependencies)) return MicrophoneRoute::system();
            break;
        case EchoCancellation::disabled:
            break;
    }
    const auto deviceID = dependencies.builtInMicrophoneDeviceID();
    return deviceID ? MicrophoneRoute::builtIn(*deviceID, true) : MicrophoneRoute::system();
}

bool RecordingController::canBindMicrophoneDevice(const RecordingDependencies& dependencies) {
    switch (dependencies.options.echoCancellation) {
        case EchoCancellation::disabled:
            return true;
        case EchoCancellation::enabled:
            return false;
        case EchoCancellation::auto_:
            return defaultOutputIsBluetooth(dependencies);
    }
    return false;
}

DefaultInputAvailability RecordingController::microphoneAvailability(
    const MicrophoneRoute& route, const RecordingDependencies& dependencies,
    const std::optional<BuiltInMicrophoneAvailability>& builtIn) {
    const auto deviceID = route.builtInDeviceID();
    if (!deviceID) return dependencies.defaultInputAvailability();
    const BuiltInMicrophoneAvailability availability =
        builtIn ? *builtIn : dependencies.builtInMicrophoneAvailability(*deviceID);
    switch (availability.kind()) {
        case BuiltInMicrophoneAvailability::Kind::available:
            return {true, deviceID, std::nullopt};
        case BuiltInMicrophoneAvailability::Kind::missing:
            return {false, deviceID, "built-in microphone missing"};
        case BuiltInMicrophoneAvailability::Kind::unavailable:
            return {false, deviceID, availability.message()};
    }
    return {false, deviceID, std::nullopt};
}

std::optional<AudioObjectID> RecordingController::checkInitialMicrophoneAvailability(
    const MicrophoneRoute& route, const RecordingDependencies& dependencies) {
    if (!dependencies.options.microphoneEnabled()) return std::nullopt;
    const DefaultInputAvailability availability = microphoneAvailability(route, dependencies);
    logger().notice(LogMessage("capture start input available=", pub(availability.isAvailable),
                               " device=", pub(availability.deviceID.value_or(0)),
                               " error=", pub(availability.error.value_or("none"))));
    if (!availability.isAvailable) {
        throw SetupError::defaultInputUnavailable(
            availability.error.value_or("default input unavailable"));
    }
    if (!availability.deviceID || *availability.deviceID == 0) return std::nullopt;
    return availability.deviceID;
}

MicrophoneInputSnapshot RecordingController::snapshotMicrophone(
    const CaptureSource& source, const MicrophoneRoute& route,
    const RecordingDependencies& dependencies) {
    MicrophoneInputSnapshot snapshot;
    snapshot.isSystemDefault = route.followsSystemDefault();
    const auto* microphone = dynamic_cast<const MicrophoneSourceState*>(&source);
    if (microphone && microphone->inputDeviceID() != 0) {
        snapshot.deviceID = microphone->inputDeviceID();
    } else {
        snapshot.deviceID = route.builtInDeviceID();
    }
    if (snapshot.deviceID && dependencies.audioDeviceAPI) {
        const auto& api = *dependencies.audioDeviceAPI;
        const auto fields = api.readDescriptionFields(*snapshot.deviceID);
        if (const auto* name = fields.name.valueIfPresent()) snapshot.name = *name;
        try {
            snapshot.transport = api.transportType(*snapshot.deviceID);
        } catch (...) {
            // An unknown transport stays absent.
        }
    }
    if (microphone) snapshot.format = microphone->preparedCaptureFormat();
    return snapshot;
}

bool RecordingController::checkMicrophoneAvailability(
    SourceSlot& slot, ActiveRecording& session,
    const std::optional<BuiltInMicrophoneAvailability>& builtIn, HostTime started,
    RecordingRecoveryTimings& timings) {
    assertOnQueue();
    const RecordingDependencies& dependencies = *dependencies_;
    const DefaultInputAvailability availability =
        microphoneAvailability(session.microphoneRoute, dependencies, builtIn);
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
    logRecoveryAttempt(slot, "unavailable", timings,
                       availability.error.value_or("default input unavailable"));
    publishUnavailableOnce(slot, session);
    return false;
}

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
    if (recovery.attempts != 3) return;
    if (route.kind() == MicrophoneRoute::Kind::system) {
        const RecordingDependencies& dependencies = *dependencies_;
        if (!canBindMicrophoneDevice(dependencies)) return;
        const auto fallback = dependencies.fallbackMicrophoneDeviceID();
        if (!fallback) return;
        session.microphoneRoute = MicrophoneRoute::builtIn(*fallback, false);
        recovery = MicrophoneRecovery{};
        logger().notice(LogMessage("switching to built-in microphone device=", pub(*fallback),
                                   " reason=", pub(reason)));
    } else if (isFallback) {
        backToSystemDefault();
    }
}

}  // namespace talmeric
