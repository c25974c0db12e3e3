#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The cases of `MicError`, with their payloads.
struct MicErrorCases {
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
};

// How the microphone source failed or why its capture ended. Thrown by the microphone's
// `prepare` and `start`, and passed to its unexpected-stop handler; the recording controller
// looks for `explicitDeviceWithVoiceProcessing` (it then opens the default input instead) and
// `configurationChanged`. Messages in payloads are the text of the underlying platform error.
// A plain value with structural equality; description() and what() give the same text.
class MicError : public TypedError<MicError, MicErrorCases> {
  public:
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
};

}  // namespace talmeric
