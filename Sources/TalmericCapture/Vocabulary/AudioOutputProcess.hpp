#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace talmeric {

// A process currently playing audio: a client of the sound server with a playback stream.
struct AudioOutputProcess {
    std::int32_t pid = 0;
    std::string bundleID;

    bool operator==(const AudioOutputProcess&) const = default;
};

}  // namespace talmeric

// Output processes are kept in sets: equality and hashing cover both members.
template <>
struct std::hash<talmeric::AudioOutputProcess> {
    std::size_t operator()(const talmeric::AudioOutputProcess& process) const noexcept;
};
