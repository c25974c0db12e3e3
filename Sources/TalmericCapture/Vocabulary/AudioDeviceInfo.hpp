#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talmeric {

// What is known of one audio device; every member optional. `error` says why facts are
// missing (for example the default device could not be read).
struct AudioDeviceInfo {
    std::optional<std::uint32_t> id;
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::optional<double> nominalSampleRate;
    std::optional<bool> isAlive;
    std::optional<std::string> error;

    bool operator==(const AudioDeviceInfo&) const = default;
};

}  // namespace talmeric
