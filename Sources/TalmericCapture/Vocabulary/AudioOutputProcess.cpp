#include "TalmericCapture/Vocabulary/AudioOutputProcess.hpp"

std::size_t std::hash<talmeric::AudioOutputProcess>::operator()(
    const talmeric::AudioOutputProcess& process) const noexcept {
    const std::size_t pidHash = std::hash<std::int32_t>{}(process.pid);
    const std::size_t bundleHash = std::hash<std::string>{}(process.bundleID);
    // The boost combination: spreads the pid's bits so equal identifiers with different pids
    // land in different buckets.
    return bundleHash ^ (pidHash + 0x9e3779b97f4a7c15ULL + (bundleHash << 6) + (bundleHash >> 2));
}
