#pragma once

#include <optional>

#include "TalmericCapture/Capture/MicrophoneInputSnapshot.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/TypedCaptureSource.hpp"
#include "TalmericCapture/Vocabulary/BuiltInMicrophoneAvailability.hpp"
#include "TalmericCapture/Vocabulary/DefaultInputAvailability.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// Which input the microphone channel is taken from: a built-in microphone bound by its device
// ID (`forced` when the option chose it at the start, not a fallback), the system default
// input, or the system default input after the built-in fallback failed, which is never
// switched again. A plain value.
//
// The checks below are functions of the route and a recording's dependencies alone, callable
// on any queue.
class MicrophoneRoute {
  public:
    enum class Kind { builtIn, system, systemAfterBuiltIn };

    // The route a start opens the microphone on: the built-in microphone (forced) only with
    // the option `alwaysUseBuiltInMicrophone`, a captured microphone, and echo cancellation
    // disabled, or set to auto while the default output is a Bluetooth device.
    static MicrophoneRoute initial(const RecordingDependencies& dependencies);
    // Whether the microphone may be bound to a device under the echo-cancellation option.
    static bool canBindDevice(const RecordingDependencies& dependencies);

    static MicrophoneRoute builtIn(AudioObjectID deviceID, bool forced) {
        return MicrophoneRoute(Kind::builtIn, deviceID, forced);
    }
    static MicrophoneRoute system() { return MicrophoneRoute(Kind::system, 0, false); }
    static MicrophoneRoute systemAfterBuiltIn() {
        return MicrophoneRoute(Kind::systemAfterBuiltIn, 0, false);
    }

    Kind kind() const noexcept { return kind_; }
    // The device to bind to: present only for `builtIn`.
    std::optional<AudioObjectID> builtInDeviceID() const noexcept {
        return kind_ == Kind::builtIn ? std::optional(deviceID_) : std::nullopt;
    }
    // Whether `builtIn` was chosen by the option at the start; false for the other cases.
    bool isForced() const noexcept { return forced_; }
    // True for `system` and `systemAfterBuiltIn`.
    bool followsSystemDefault() const noexcept { return kind_ != Kind::builtIn; }

    // Whether the route's input is usable; `builtIn`, when given, is used instead of asking
    // about the built-in microphone again.
    DefaultInputAvailability availability(
        const RecordingDependencies& dependencies,
        const std::optional<BuiltInMicrophoneAvailability>& builtIn = std::nullopt) const;
    // The check a start makes before preparing the microphone; logs its outcome. Returns the
    // device to be opened when known; absent without a microphone. Throws
    // `SetupError::defaultInputUnavailable`.
    std::optional<AudioObjectID> checkInitialAvailability(
        const RecordingDependencies& dependencies) const;
    // What a prepared microphone opened on this route was opened on.
    MicrophoneInputSnapshot snapshot(const TypedCaptureSource& source,
                                     const RecordingDependencies& dependencies) const;

    bool operator==(const MicrophoneRoute&) const = default;

  private:
    MicrophoneRoute(Kind kind, AudioObjectID deviceID, bool forced)
        : kind_(kind), deviceID_(deviceID), forced_(forced) {}

    Kind kind_;
    AudioObjectID deviceID_;  // 0 unless builtIn
    bool forced_;             // false unless builtIn
};

}  // namespace talmeric
