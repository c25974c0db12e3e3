// The listener notifications between two states of the sound server.
#include <set>

#include "TalmericPlatform/PulseAudioServerState.hpp"

namespace talmeric {

std::vector<AudioPropertyChange> PulseAudioServerState::changes(const PulseAudioServerState& old,
                                                                const PulseAudioServerState& now) {
    std::vector<AudioPropertyChange> changes;
    // A lost or regained connection changes every system read (values against `connectionRefused`).
    const bool connectionChanged = old.isConnected != now.isConnected;

    std::set<AudioObjectID> ids;
    for (const auto& entry : old.devices) ids.insert(entry.first);
    for (const auto& entry : now.devices) ids.insert(entry.first);
    for (AudioObjectID id : ids) {
        const Device* before = old.device(id);
        const Device* after = now.device(id);
        const bool wasAlive = before && before->isAlive;
        const bool isAlive = after && after->isAlive;
        if (wasAlive != isAlive)
            changes.push_back(propertyChange(id, AudioSelector::deviceIsAlive));
    }
    if (connectionChanged || old.deviceList() != now.deviceList()) {
        changes.push_back(propertyChange(kAudioObjectSystemObject, AudioSelector::devices));
    }
    if (connectionChanged || old.defaultInput != now.defaultInput) {
        changes.push_back(
            propertyChange(kAudioObjectSystemObject, AudioSelector::defaultInputDevice));
    }
    if (connectionChanged || old.defaultOutput != now.defaultOutput) {
        changes.push_back(
            propertyChange(kAudioObjectSystemObject, AudioSelector::defaultOutputDevice));
        changes.push_back(
            propertyChange(kAudioObjectSystemObject, AudioSelector::defaultSystemOutputDevice));
    }
    for (AudioObjectID id : ids) {
        const Device* before = old.device(id);
        const Device* after = now.device(id);
        if (!before || !after || !before->isAlive || !after->isAlive) continue;
        if (before->sampleRate != after->sampleRate || before->channels != after->channels) {
            changes.push_back(propertyChange(id, AudioSelector::nominalSampleRate));
            changes.push_back(propertyChange(streamID(id), AudioSelector::virtualFormat));
        }
        if (before->description != after->description) {
            changes.push_back(propertyChange(id, AudioSelector::name));
        }
    }
    return changes;
}

}  // namespace talmeric
