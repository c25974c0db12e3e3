#include "TalmericCapture/Recording/MicrophoneRoute.hpp"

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

MicrophoneRoute MicrophoneRoute::initial(const RecordingDependencies& dependencies) {
    const RecordingOptions& options = dependencies.options;
    if (!options.microphoneEnabled() || !options.alwaysUseBuiltInMicrophone) {
        return MicrophoneRoute::system();
    }
    switch (options.echoCancellation) {
        case EchoCancellation::enabled:
            // A voice-processing microphone cannot be bound to a device.
            return MicrophoneRoute::system();
        case EchoCancellation::auto_:
            // An output that is not Bluetooth, or cannot be read, keeps the system input under
            // auto.
            if (!defaultOutputIsBluetooth(dependencies)) return MicrophoneRoute::system();
            break;
        case EchoCancellation::disabled:
            break;
    }
    const auto deviceID = dependencies.builtInMicrophoneDeviceID();
    // Without a built-in device the start gets the plain system route, not systemAfterBuiltIn, so
    // recovery may still switch to a fallback later.
    return deviceID ? MicrophoneRoute::builtIn(*deviceID, true) : MicrophoneRoute::system();
}

bool MicrophoneRoute::canBindDevice(const RecordingDependencies& dependencies) {
    switch (dependencies.options.echoCancellation) {
        case EchoCancellation::disabled:
            return true;
        case EchoCancellation::enabled:
            return false;
        case EchoCancellation::auto_:
            return defaultOutputIsBluetooth(dependencies);
    }
    // Reached only if the option holds a value outside its enumerators; binding is then refused.
    return false;
}

DefaultInputAvailability MicrophoneRoute::availability(
    const RecordingDependencies& dependencies,
    const std::optional<BuiltInMicrophoneAvailability>& builtIn) const {
    const auto deviceID = builtInDeviceID();
    if (!deviceID) return dependencies.defaultInputAvailability();
    // A caller that has already asked passes its result in, so its own decisions and this answer
    // rest on the same reading. Routes without a bound device have returned above and ignore it.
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

std::optional<AudioObjectID> MicrophoneRoute::checkInitialAvailability(
    const RecordingDependencies& dependencies) const {
    if (!dependencies.options.microphoneEnabled()) return std::nullopt;
    const DefaultInputAvailability availability = this->availability(dependencies);
    RecordingController::logger().notice(
        LogMessage("capture start input available=", pub(availability.isAvailable),
                   " device=", pub(availability.deviceID.value_or(0)),
                   " error=", pub(availability.error.value_or("none"))));
    if (!availability.isAvailable) {
        throw SetupError::defaultInputUnavailable(
            availability.error.value_or("default input unavailable"));
    }
    if (!availability.deviceID || *availability.deviceID == 0) return std::nullopt;
    return availability.deviceID;
}

MicrophoneInputSnapshot MicrophoneRoute::snapshot(const TypedCaptureSource& source,
                                                  const RecordingDependencies& dependencies) const {
    MicrophoneInputSnapshot snapshot;
    snapshot.isSystemDefault = followsSystemDefault();
    const MicrophoneSourceState* const microphone = source.microphoneState();
    // The device the source itself reports wins over the route's. With neither, as on a system
    // route whose source reports 0, the ID stays absent and no name or transport is looked up.
    if (microphone && microphone->inputDeviceID() != 0) {
        snapshot.deviceID = microphone->inputDeviceID();
    } else {
        snapshot.deviceID = builtInDeviceID();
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

}  // namespace talmeric
