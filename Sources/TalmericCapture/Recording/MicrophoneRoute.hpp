#pragma once

#include <optional>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// Which input the microphone channel is taken from: a built-in microphone bound by its device
// ID (`forced` when the option chose it at the start, not a fallback), the system default
// input, or the system default input after the built-in fallback failed, which is never
// switched again. A plain value.
class MicrophoneRoute {
  public:
    enum class Kind { builtIn, system, systemAfterBuiltIn };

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

    bool operator==(const MicrophoneRoute&) const = default;

  private:
    MicrophoneRoute(Kind kind, AudioObjectID deviceID, bool forced)
        : kind_(kind), deviceID_(deviceID), forced_(forced) {}

    Kind kind_;
    AudioObjectID deviceID_;  // 0 unless builtIn
    bool forced_;             // false unless builtIn
};

}  // namespace talmeric
