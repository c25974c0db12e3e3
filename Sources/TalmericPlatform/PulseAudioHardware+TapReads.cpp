// Reads of the tap objects: what a tap, an aggregate or its stream is, in the facts the
// shared property mapping answers from.
#include <algorithm>
#include <optional>

#include "TalmericPlatform/AudioObjectProperties.hpp"
#include "TalmericPlatform/Internal/PulseAudioTapObjects.hpp"

namespace talmeric {

ServerErrorCode PulseAudioHardware::readTapObject(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  std::span<const std::byte>,
                                                  AudioPropertyValue& out) const {
    MutexLock guard(taps_->lock);
    if (const auto tap = taps_->taps.find(object); tap != taps_->taps.end()) {
        // The format of the recording that holds the tap; before there is one, what the
        // default sink's monitor would give.
        AudioObjectProperties::Tap facts{tap->second.description.uuid, {}};
        const auto holder =
            std::find_if(taps_->aggregates.begin(), taps_->aggregates.end(),
                         [object](const auto& entry) { return entry.second.tap == object; });
        if (holder != taps_->aggregates.end()) {
            facts.format = holder->second.format;
        } else if (address.mSelector == AudioSelector::tapFormat) {
            const auto state = currentState();
            const PulseAudioServerState::Device* sink = state.device(state.defaultOutput);
            if (!sink) {
                return state.isConnected ? ServerError::noEntity : ServerError::connectionRefused;
            }
            facts.format = AudioStreamBasicDescription::float32(
                sink->sampleRate, tap->second.description.isMono ? 1 : 2, true);
        }
        return AudioObjectProperties::readTap(facts, address, out);
    }
    for (const auto& [id, aggregate] : taps_->aggregates) {
        if (object == aggregate.stream) {
            return AudioObjectProperties::readStream(aggregate.format, address, out);
        }
        if (object != id) continue;
        const std::string* uid = aggregate.description.string("uid");
        const std::string* name = aggregate.description.string("name");
        AudioObjectProperties::Aggregate facts;
        facts.uid = uid ? std::optional(*uid) : std::nullopt;
        facts.name = name ? std::optional(*name) : std::nullopt;
        facts.nominalSampleRate = aggregate.format.mSampleRate;
        facts.bufferFrameSize =
            aggregate.capture ? aggregate.capture->configuration().blockFrames : tapBlockFrames;
        facts.stoppedAbnormally = aggregate.stoppedAbnormally;
        facts.inputStreams = {aggregate.stream};
        return AudioObjectProperties::readAggregate(facts, address, out);
    }
    return ServerError::noEntity;
}

}  // namespace talmeric
