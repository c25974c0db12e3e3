#pragma once

#include <string_view>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// What the system tap's aggregate device holds besides the tap: a given output device, the
// default system output as it is at preparation, or nothing.
class AggregateComposition {
  public:
    enum class Kind { outputDevice, defaultSystemOutput, tapOnly };

    static AggregateComposition outputDevice(AudioObjectID device) {
        return AggregateComposition(Kind::outputDevice, device);
    }
    static AggregateComposition defaultSystemOutput() {
        return AggregateComposition(Kind::defaultSystemOutput, kAudioObjectUnknown);
    }
    static AggregateComposition tapOnly() {
        return AggregateComposition(Kind::tapOnly, kAudioObjectUnknown);
    }

    Kind kind() const noexcept { return kind_; }
    // The output device of `outputDevice`; 0 otherwise.
    AudioObjectID deviceID() const noexcept { return deviceID_; }
    // "built-in-output", "default-system-output" or "tap-only", as logs and journals name it.
    std::string_view logName() const noexcept {
        switch (kind_) {
            case Kind::outputDevice:
                return "built-in-output";
            case Kind::defaultSystemOutput:
                return "default-system-output";
            case Kind::tapOnly:
                return "tap-only";
        }
        return "tap-only";
    }

    bool operator==(const AggregateComposition&) const = default;

  private:
    AggregateComposition(Kind kind, AudioObjectID deviceID) : kind_(kind), deviceID_(deviceID) {}

    Kind kind_;
    AudioObjectID deviceID_;
};

}  // namespace talmeric
