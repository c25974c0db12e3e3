/*
 * Turns each microphone error case into one line of text and builds the cases that carry a
 * payload. The factories here move their text into a case struct and pass it to the constructor,
 * which hands the case and the address of `describe` to the `TypedError` base. The factories
 * without a payload, inline in the header, end in the same constructor, so the wording of every
 * case is kept in one place.
 */
#include "TalmericCapture/Capture/MicError.hpp"

#include <utility>

#include "TalmericPlatform/Overloaded.hpp"

namespace talmeric {
namespace {

std::string describe(const MicError::Case& value) {
    using E = MicError;
    // There is no catch-all handler, so a case added to the variant does not compile until it gets
    // its own text here.
    return std::visit(
        Overloaded{
            [](const E::VoiceProcessingFailed& e) {
                return "enable microphone voice processing failed: " + e.message;
            },
            [](const E::VoiceProcessingDisableFailed& e) {
                return "disable microphone voice processing failed: " + e.message;
            },
            [](const E::DeviceBindingFailed& e) {
                // Device 42 with the message "not found" gives "bind microphone device 42 failed:
                // not found"; callers pass only the platform's text, as the id is added here.
                return "bind microphone device " + std::to_string(e.deviceID) +
                       " failed: " + e.message;
            },
            // The input is a PulseAudio recording stream here, not an audio engine.
            [](const E::EngineStartFailed& e) {
                return "start microphone PulseAudio input stream failed: " + e.message;
            },
            [](const E::VoiceProcessingNotEnabled&) {
                // The explicit std::string matters: std::visit needs one return type from all
                // handlers, and a bare literal would return a const char*.
                return std::string("microphone voice processing did not remain enabled");
            },
            [](const E::VoiceProcessingNotDisabled&) {
                return std::string("microphone voice processing did not remain disabled");
            },
            [](const E::ExplicitDeviceWithVoiceProcessing&) {
                return std::string("an explicit microphone device requires raw input");
            },
            [](const E::NoInputDevice&) {
                return std::string("microphone input device is unknown");
            },
            [](const E::NoInputChannels&) {
                return std::string("microphone input has no channels");
            },
            [](const E::UnsupportedFormat&) {
                return std::string("microphone input is not Float32 PCM");
            },
            [](const E::ConfigurationChanged&) {
                return std::string("microphone audio configuration changed");
            },
            [](const E::OutputRouteChanged&) {
                return std::string("microphone output route changed");
            },
        },
        value);
}

}  // namespace

MicError::MicError(Case value) : TypedError(std::move(value), &describe) {}

MicError MicError::voiceProcessingFailed(std::string message) {
    return MicError(VoiceProcessingFailed{std::move(message)});
}

MicError MicError::voiceProcessingDisableFailed(std::string message) {
    return MicError(VoiceProcessingDisableFailed{std::move(message)});
}

MicError MicError::deviceBindingFailed(std::uint32_t deviceID, std::string message) {
    return MicError(DeviceBindingFailed{deviceID, std::move(message)});
}

MicError MicError::engineStartFailed(std::string message) {
    return MicError(EngineStartFailed{std::move(message)});
}

}  // namespace talmeric
