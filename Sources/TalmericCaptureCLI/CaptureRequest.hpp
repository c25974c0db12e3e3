#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talmeric {

// What the command line asks of one recording. Every member absent is the recording with no
// arguments: into ~/Talmeric, following the default input and output.
struct CaptureRequest {
    // A file, or a folder to hold the file under its usual dated name.
    std::optional<std::filesystem::path> output = std::nullopt;
    // A source, by its server name or its description, recorded instead of the default input.
    std::optional<std::string> microphoneDevice = std::nullopt;
    // A sink, by its server name or its description (or its monitor's name), whose monitor is
    // recorded instead of the default output's.
    std::optional<std::string> systemDevice = std::nullopt;

    bool operator==(const CaptureRequest&) const = default;
};

}  // namespace talmeric
