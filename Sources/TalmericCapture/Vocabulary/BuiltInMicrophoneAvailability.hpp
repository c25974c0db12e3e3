#pragma once

#include <string>

namespace talmeric {

// Whether a built-in microphone is usable: available, missing (no built-in microphone
// exists), or unavailable with a message saying why. Built in means a source of the sound
// server whose device.form_factor is "internal" or whose device.bus is "pci": the laptop's own
// microphone, not a headset's or a USB one.
class BuiltInMicrophoneAvailability {
  public:
    enum class Kind { unavailable, available, missing };

    static BuiltInMicrophoneAvailability unavailable(std::string message) {
        return BuiltInMicrophoneAvailability(Kind::unavailable, std::move(message));
    }
    static BuiltInMicrophoneAvailability available() {
        return BuiltInMicrophoneAvailability(Kind::available, {});
    }
    static BuiltInMicrophoneAvailability missing() {
        return BuiltInMicrophoneAvailability(Kind::missing, {});
    }

    Kind kind() const noexcept { return kind_; }
    // The message of `unavailable`; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

    bool operator==(const BuiltInMicrophoneAvailability&) const = default;

  private:
    BuiltInMicrophoneAvailability(Kind kind, std::string message)
        : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace talmeric
