/*
 * Formats recording options as one line of text and converts the echo cancellation mode to and
 * from its name, with parsing done by comparing against rawValue's own output.
 */
#include "TalmericCapture/Recording/RecordingOptions.hpp"

namespace talmeric {

std::string RecordingOptions::description() const {
    std::string text = "echo=";
    text += rawValue(echoCancellation);
    text += microphoneEnabled() ? " mic=on" : " mic=off";
    text += systemAudioEnabled() ? " system=on" : " system=off";
    // Appended only when set, so the default options give exactly "echo=disabled mic=on
    // system=on".
    if (alwaysUseBuiltInMicrophone) text += " builtInMic=on";
    return text;
}

std::string_view rawValue(RecordingOptions::EchoCancellation echoCancellation) noexcept {
    using EchoCancellation = RecordingOptions::EchoCancellation;
    switch (echoCancellation) {
        case EchoCancellation::auto_:
            return "auto";
        case EchoCancellation::enabled:
            return "enabled";
        case EchoCancellation::disabled:
            return "disabled";
    }
    return "disabled";
}

std::optional<RecordingOptions::EchoCancellation> echoCancellationFromRawValue(
    std::string_view text) noexcept {
    using EchoCancellation = RecordingOptions::EchoCancellation;
    // A mode has to be listed here as well as in rawValue, or its own name would parse to no
    // value.
    for (auto value :
         {EchoCancellation::auto_, EchoCancellation::enabled, EchoCancellation::disabled}) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

}  // namespace talmeric
