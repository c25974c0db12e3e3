#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmeric {

// What a recording captures. A plain value, freely copied between threads. Brace
// initialisation without arguments gives the default options.
struct RecordingOptions {
    // How the microphone's own voice processing is chosen: whether the microphone records the
    // sound server's echo-cancelled source (PulseAudio's module-echo-cancel, PipeWire's
    // echo-cancel module) in place of the plain input. `enabled` requires that source (the
    // microphone fails to prepare without it), `disabled` records the plain input, `auto_`
    // uses it unless the default output is a Bluetooth device (MicOutputRouteMonitor). This
    // is not the writer's AEC3, which the live dependencies run on their own whenever both
    // channels are recorded (RecordingDependencies::liveEchoProcessorFactory).
    enum class EchoCancellation { auto_, enabled, disabled };
    // Which of the two channels are captured.
    enum class Sources { both, microphoneOnly, systemOnly };

    EchoCancellation echoCancellation = EchoCancellation::disabled;
    Sources sources = Sources::both;
    // Start on the computer's built-in microphone even when another input is the default.
    bool alwaysUseBuiltInMicrophone = false;
    // A source recorded instead of the default input, by its server name. It is looked up by
    // that name each time the microphone is opened, so a device that went and came back under
    // a new index is found again; while it is away, the microphone counts as unavailable.
    std::optional<std::string> microphoneDevice = std::nullopt;
    // A sink whose monitor is recorded instead of the default output's, by its server name;
    // looked up again the same way whenever the system audio is opened.
    std::optional<std::string> systemAudioDevice = std::nullopt;

    // Echo cancellation disabled, both channels, the default input.
    static RecordingOptions defaultOptions() noexcept { return {}; }

    bool microphoneEnabled() const noexcept { return sources != Sources::systemOnly; }
    bool systemAudioEnabled() const noexcept { return sources != Sources::microphoneOnly; }

    // "echo=<raw value> mic=on|off system=on|off", then " builtInMic=on" when that flag is set.
    // The devices are left out: a device's name may name its owner.
    std::string description() const;

    bool operator==(const RecordingOptions&) const = default;
};

// Enumerations with raw values: rawValue(x) gives the case name ("auto" for auto_), and
// <type>FromRawValue(text) gives the case whose raw value is exactly `text` (case-sensitive),
// or no value for any other text.
std::string_view rawValue(RecordingOptions::EchoCancellation echoCancellation) noexcept;
std::optional<RecordingOptions::EchoCancellation> echoCancellationFromRawValue(
    std::string_view text) noexcept;

}  // namespace talmeric
