#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace talmeric {

// How the microphone source failed or why its capture ended. Thrown by the microphone's
// `prepare` and `start`, and passed to its unexpected-stop handler; the recording controller
// looks for `explicitDeviceWithVoiceProcessing` (it then opens the default input instead) and
// `configurationChanged`. Messages in payloads are the text of the underlying platform error.
// A plain value with structural equality; description() and what() give the same text.
class MicError : public std::exception {
  public:
    struct VoiceProcessingFailed {
        std::string message;
        bool operator==(const VoiceProcessingFailed&) const = default;
    };
    struct VoiceProcessingDisableFailed {
        std::string message;
        bool operator==(const VoiceProcessingDisableFailed&) const = default;
    };
    struct DeviceBindingFailed {
        std::uint32_t deviceID = 0;
        std::string message;
        bool operator==(const DeviceBindingFailed&) const = default;
    };
    struct EngineStartFailed {
        std::string message;
        bool operator==(const EngineStartFailed&) const = default;
    };
    struct VoiceProcessingNotEnabled {
        bool operator==(const VoiceProcessingNotEnabled&) const = default;
    };
    struct VoiceProcessingNotDisabled {
        bool operator==(const VoiceProcessingNotDisabled&) const = default;
    };
    struct ExplicitDeviceWithVoiceProcessing {
        bool operator==(const ExplicitDeviceWithVoiceProcessing&) const = default;
    };
    struct NoInputDevice {
        bool operator==(const NoInputDevice&) const = default;
    };
    struct NoInputChannels {
        bool operator==(const NoInputChannels&) const = default;
    };
    struct UnsupportedFormat {
        bool operator==(const UnsupportedFormat&) const = default;
    };
    struct ConfigurationChanged {
        bool operator==(const ConfigurationChanged&) const = default;
    };
    struct OutputRouteChanged {
        bool operator==(const OutputRouteChanged&) const = default;
    };
    using Case =
        std::variant<VoiceProcessingFailed, VoiceProcessingDisableFailed, DeviceBindingFailed,
                     EngineStartFailed, VoiceProcessingNotEnabled, VoiceProcessingNotDisabled,
                     ExplicitDeviceWithVoiceProcessing, NoInputDevice, NoInputChannels,
                     UnsupportedFormat, ConfigurationChanged, OutputRouteChanged>;

    explicit MicError(Case value);

    static MicError voiceProcessingFailed(std::string message);
    static MicError voiceProcessingDisableFailed(std::string message);
    static MicError deviceBindingFailed(std::uint32_t deviceID, std::string message);
    static MicError engineStartFailed(std::string message);
    static MicError voiceProcessingNotEnabled() { return MicError(VoiceProcessingNotEnabled{}); }
    static MicError voiceProcessingNotDisabled() { return MicError(VoiceProcessingNotDisabled{}); }
    static MicError explicitDeviceWithVoiceProcessing() {
        return MicError(ExplicitDeviceWithVoiceProcessing{});
    }
    static MicError noInputDevice() { return MicError(NoInputDevice{}); }
    static MicError noInputChannels() { return MicError(NoInputChannels{}); }
    static MicError unsupportedFormat() { return MicError(UnsupportedFormat{}); }
    static MicError configurationChanged() { return MicError(ConfigurationChanged{}); }
    static MicError outputRouteChanged() { return MicError(OutputRouteChanged{}); }

    const Case& value() const noexcept { return value_; }
    // The payload of case `C`, or null when this error is another case.
    template <typename C>
    const C* as() const noexcept {
        return std::get_if<C>(&value_);
    }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const MicError& lhs, const MicError& rhs) noexcept {
        return lhs.value_ == rhs.value_;
    }

  private:
    Case value_;
    std::string description_;  // derived from value_ once, so that what() stays valid
};

}  // namespace talmeric
