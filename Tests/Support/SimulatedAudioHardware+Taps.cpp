// Process taps, aggregate devices and the IO cycles the test drives.
#include <cmath>
#include <numbers>

#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric::testing {

// Applies to taps created afterwards, since existing taps and streams hold their own copies of the
// format. It also sets the rate of leading streams made later and of an aggregate that has no
// input streams.
void SimulatedAudioHardware::setTapFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard guard(lock_);
    tapFormat_ = format;
}

// Changes the rate in the tap and in the copy held by each stream built on it, so that property
// reads and rendering agree. A tap used by one aggregate stream gives three changes, sent
// together: the tap's format, the stream's virtual format and the owning aggregate's nominal rate.
// An unknown tap changes nothing.
void SimulatedAudioHardware::setTapSampleRate(AudioObjectID tap, double sampleRate) {
    std::vector<AudioPropertyChange> changes;
    {
        std::lock_guard guard(lock_);
        const auto found = taps_.find(tap);
        if (found == taps_.end()) return;
        found->second.format.mSampleRate = sampleRate;
        changes.push_back(propertyChange(tap, AudioSelector::tapFormat));
        for (auto& [id, stream] : streams_) {
            if (stream.tap != tap) continue;
            stream.format.mSampleRate = sampleRate;
            changes.push_back(propertyChange(id, AudioSelector::virtualFormat));
            changes.push_back(propertyChange(stream.owner, AudioSelector::nominalSampleRate));
        }
        listeners_.notify(changes);
    }
}

// Takes effect at the next renderIO; zero or less renders silence. The phase follows from the
// total frame count, so the waveform can jump where the frequency changes.
void SimulatedAudioHardware::setTapFrequency(AudioObjectID tap, double frequency) {
    std::lock_guard guard(lock_);
    if (const auto found = taps_.find(tap); found != taps_.end())
        found->second.frequency = frequency;
}

// Read only when an aggregate is created, which keeps its own copy; existing aggregates keep their
// buffer size.
void SimulatedAudioHardware::setAggregateBufferFrameSize(std::uint32_t frames) {
    std::lock_guard guard(lock_);
    aggregateBufferFrameSize_ = frames;
}

// Counts the tapless streams that createAggregateDevice puts ahead of the tap streams; existing
// aggregates are not changed.
void SimulatedAudioHardware::setAggregateLeadingInputStreams(std::uint32_t count) {
    std::lock_guard guard(lock_);
    aggregateLeadingInputStreams_ = count;
}

// Appends a stream to a living aggregate and announces the changed input stream list. An unknown
// aggregate gives kAudioObjectUnknown and no notification.
AudioObjectID SimulatedAudioHardware::addAggregateInputStream(AudioObjectID aggregate) {
    AudioObjectID stream = kAudioObjectUnknown;
    {
        std::lock_guard guard(lock_);
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end()) return kAudioObjectUnknown;
        StreamState state{aggregate, kAudioObjectUnknown, tapFormat_};
        // The new stream copies the last one, its tap included, so it renders the same tone. In an
        // aggregate without streams it has no tap and stays silent.
        if (!found->second.inputStreams.empty()) {
            state = streams_.at(found->second.inputStreams.back());
        }
        stream = nextObjectIDLocked();
        streams_[stream] = state;
        found->second.inputStreams.push_back(stream);
        listeners_.notify({propertyChange(aggregate, AudioSelector::streams, AudioScope::input)});
    }
    return stream;
}

// Stops every IOProc of the aggregate at once without recording a stopDevice call. The IOProcs
// stay registered, so startDevice can run them again, but starting does not clear the
// abnormal-stop flag.
void SimulatedAudioHardware::stopAbnormally(AudioObjectID aggregate) {
    {
        std::lock_guard guard(lock_);
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end()) return;
        for (auto& entry : found->second.ioProcs) entry.second.isRunning = false;
        found->second.stoppedAbnormally = true;
        listeners_.notify({propertyChange(aggregate, AudioSelector::ioStoppedAbnormally)});
    }
}

std::optional<TapDescription> SimulatedAudioHardware::tapDescription(AudioObjectID tap) const {
    std::lock_guard guard(lock_);
    const auto found = taps_.find(tap);
    if (found == taps_.end()) return std::nullopt;
    return found->second.description;
}

std::optional<AggregateDeviceDescription> SimulatedAudioHardware::aggregateDescription(
    AudioObjectID aggregate) const {
    std::lock_guard guard(lock_);
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end()) return std::nullopt;
    return found->second.description;
}

std::vector<AudioObjectID> SimulatedAudioHardware::taps() const {
    std::lock_guard guard(lock_);
    std::vector<AudioObjectID> ids;
    for (const auto& entry : taps_) ids.push_back(entry.first);
    return ids;
}

std::vector<AudioObjectID> SimulatedAudioHardware::aggregates() const {
    std::lock_guard guard(lock_);
    std::vector<AudioObjectID> ids;
    for (const auto& entry : aggregates_) ids.push_back(entry.first);
    return ids;
}

std::vector<AudioObjectID> SimulatedAudioHardware::aggregateInputStreams(
    AudioObjectID aggregate) const {
    std::lock_guard guard(lock_);
    const auto found = aggregates_.find(aggregate);
    return found == aggregates_.end() ? std::vector<AudioObjectID>{} : found->second.inputStreams;
}

// One running IOProc is enough; an aggregate whose IOProcs are all stopped, or that has none,
// counts as not running.
bool SimulatedAudioHardware::isRunning(AudioObjectID aggregate) const {
    std::lock_guard guard(lock_);
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end()) return false;
    for (const auto& entry : found->second.ioProcs) {
        if (entry.second.isRunning) return true;
    }
    return false;
}

// The first tap stream decides the rate, because setTapSampleRate leaves tapless streams alone:
// with a leading stream at 48000 and a tap moved to 44100, the aggregate reports 44100. Without a
// tap stream the first stream decides, and without streams the current tap format. The caller
// holds the lock.
double SimulatedAudioHardware::aggregateRateLocked(const AggregateState& aggregate) const {
    for (AudioObjectID stream : aggregate.inputStreams) {
        const auto& state = streams_.at(stream);
        if (state.tap != kAudioObjectUnknown) return state.format.mSampleRate;
    }
    return aggregate.inputStreams.empty()
               ? tapFormat_.mSampleRate
               : streams_.at(aggregate.inputStreams.front()).format.mSampleRate;
}

ServerErrorCode SimulatedAudioHardware::lookupTapObjectLocked(
    AudioObjectID object, const AudioObjectPropertyAddress& address,
    AudioPropertyValue& out) const {
    if (const auto tap = taps_.find(object); tap != taps_.end()) {
        return AudioObjectProperties::readTap({tap->second.description.uuid, tap->second.format},
                                              address, out);
    }
    if (const auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
        const AggregateState& state = aggregate->second;
        const std::string* uid = state.description.string("uid");
        const std::string* name = state.description.string("name");
        return AudioObjectProperties::readAggregate(
            AudioObjectProperties::Aggregate{uid ? std::optional(*uid) : std::nullopt,
                                             name ? std::optional(*name) : std::nullopt,
                                             aggregateRateLocked(state), state.bufferFrameSize,
                                             state.stoppedAbnormally, state.inputStreams},
            address, out);
    }
    if (const auto stream = streams_.find(object); stream != streams_.end()) {
        return AudioObjectProperties::readStream(stream->second.format, address, out);
    }
    return ServerError::noEntity;
}

ServerErrorCode SimulatedAudioHardware::createProcessTap(const TapDescription& description,
                                                         AudioObjectID& outTap) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected =
            injectedStatusLocked(Call::createProcessTap, kAudioObjectUnknown)) {
        return injected;
    }
    outTap = nextObjectIDLocked();
    auto format = tapFormat_;
    if (description.isMono && format.mChannelsPerFrame != 1) {
        format = AudioStreamBasicDescription::float32(format.mSampleRate, 1, true);
    }
    taps_[outTap] = TapState{description, format, 440};
    recordLocked(Call::createProcessTap, outTap, ServerError::ok);
    return ServerError::ok;
}

ServerErrorCode SimulatedAudioHardware::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected = injectedStatusLocked(Call::destroyProcessTap, tap))
        return injected;
    const ServerErrorCode status = taps_.erase(tap) == 1 ? ServerError::ok : ServerError::noEntity;
    recordLocked(Call::destroyProcessTap, tap, status);
    return status;
}

ServerErrorCode SimulatedAudioHardware::createAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID& outDevice) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected =
            injectedStatusLocked(Call::createAggregateDevice, kAudioObjectUnknown)) {
        return injected;
    }
    AggregateState aggregate{description, {}, aggregateBufferFrameSize_, {}, 0, false};
    const AudioObjectID id = nextObjectIDLocked();
    for (std::uint32_t index = 0; index < aggregateLeadingInputStreams_; ++index) {
        const AudioObjectID stream = nextObjectIDLocked();
        streams_[stream] =
            StreamState{id, kAudioObjectUnknown,
                        AudioStreamBasicDescription::float32(tapFormat_.mSampleRate, 2, true)};
        aggregate.inputStreams.push_back(stream);
    }
    if (const auto* tapEntries = description.array("taps")) {
        for (const auto& entry : *tapEntries) {
            const std::string* uid = entry.string("uid");
            for (const auto& [tapID, tap] : taps_) {
                if (!uid || tap.description.uuid != *uid) continue;
                const AudioObjectID stream = nextObjectIDLocked();
                streams_[stream] = StreamState{id, tapID, tap.format};
                aggregate.inputStreams.push_back(stream);
            }
        }
    }
    aggregates_[id] = std::move(aggregate);
    outDevice = id;
    recordLocked(Call::createAggregateDevice, id, ServerError::ok);
    return ServerError::ok;
}

ServerErrorCode SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected =
            injectedStatusLocked(Call::destroyAggregateDevice, device)) {
        return injected;
    }
    const auto found = aggregates_.find(device);
    ServerErrorCode status = ServerError::noEntity;
    if (found != aggregates_.end()) {
        for (AudioObjectID stream : found->second.inputStreams) streams_.erase(stream);
        aggregates_.erase(found);
        status = ServerError::ok;
    }
    recordLocked(Call::destroyAggregateDevice, device, status);
    return status;
}

ServerErrorCode SimulatedAudioHardware::createIOProcID(AudioObjectID device, IOBlock block,
                                                       AudioDeviceIOProcID& outProcID) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected = injectedStatusLocked(Call::createIOProcID, device))
        return injected;
    const auto found = aggregates_.find(device);
    ServerErrorCode status = ServerError::noEntity;
    if (found != aggregates_.end() && block) {
        outProcID = nextObjectIDLocked();
        found->second.ioProcs[outProcID] = IOProcState{std::move(block), false};
        status = ServerError::ok;
    }
    recordLocked(Call::createIOProcID, device, status);
    return status;
}

ServerErrorCode SimulatedAudioHardware::destroyIOProcID(AudioObjectID device,
                                                        AudioDeviceIOProcID procID) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected = injectedStatusLocked(Call::destroyIOProcID, device))
        return injected;
    const auto found = aggregates_.find(device);
    ServerErrorCode status = ServerError::noEntity;
    if (found != aggregates_.end()) {
        status = found->second.ioProcs.erase(procID) == 1 ? ServerError::ok : ServerError::badState;
    }
    recordLocked(Call::destroyIOProcID, device, status);
    return status;
}

ServerErrorCode SimulatedAudioHardware::startDevice(AudioObjectID device,
                                                    AudioDeviceIOProcID procID) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected = injectedStatusLocked(Call::startDevice, device))
        return injected;
    ServerErrorCode status = ServerError::noEntity;
    if (const auto found = aggregates_.find(device); found != aggregates_.end()) {
        const auto proc = found->second.ioProcs.find(procID);
        status = ServerError::badState;
        if (proc != found->second.ioProcs.end()) {
            proc->second.isRunning = true;
            status = ServerError::ok;
        }
    }
    recordLocked(Call::startDevice, device, status);
    return status;
}

ServerErrorCode SimulatedAudioHardware::stopDevice(AudioObjectID device,
                                                   AudioDeviceIOProcID procID) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected = injectedStatusLocked(Call::stopDevice, device))
        return injected;
    ServerErrorCode status = ServerError::noEntity;
    if (const auto found = aggregates_.find(device); found != aggregates_.end()) {
        const auto proc = found->second.ioProcs.find(procID);
        status = ServerError::badState;
        if (proc != found->second.ioProcs.end()) {
            proc->second.isRunning = false;
            status = ServerError::ok;
        }
    }
    recordLocked(Call::stopDevice, device, status);
    return status;
}

// Runs one IO cycle on the calling thread: it gathers the running blocks and renders their input
// under the lock, then calls them after releasing it. Returns how many blocks were called. With an
// unknown aggregate or no running IOProc it returns 0 and the sample time does not advance.
std::size_t SimulatedAudioHardware::renderIO(AudioObjectID aggregate, HostTime hostTime,
                                             bool hostTimeValid) {
    std::vector<IOBlock> blocks;
    std::vector<std::vector<float>> storage;
    std::vector<AudioBuffer> buffers;
    AudioTimeStamp time;
    {
        std::lock_guard guard(lock_);
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end()) return 0;
        AggregateState& state = found->second;
        for (const auto& entry : state.ioProcs) {
            // The block is copied, so it stays callable even if its IOProc is destroyed before or
            // during the call.
            if (entry.second.isRunning) blocks.push_back(entry.second.block);
        }
        if (blocks.empty()) return 0;
        const std::uint32_t frames = state.bufferFrameSize;
        for (AudioObjectID streamID : state.inputStreams) {
            const StreamState& stream = streams_.at(streamID);
            const std::uint32_t channels = stream.format.mChannelsPerFrame;
            const bool nonInterleaved =
                (stream.format.mFormatFlags & AudioFormatFlags::isNonInterleaved) != 0;
            const double frequency =
                stream.tap != kAudioObjectUnknown ? taps_.at(stream.tap).frequency : 0;
            const double rate = stream.format.mSampleRate;
            // Non-interleaved audio gets one buffer per channel, interleaved audio one for all
            // channels. For 512 stereo frames that is two buffers of 512 samples (2048 bytes each)
            // or one of 1024 samples (4096 bytes).
            const std::uint32_t runs = nonInterleaved ? channels : 1;
            const std::uint32_t samplesPerRun = nonInterleaved ? frames : frames * channels;
            for (std::uint32_t run = 0; run < runs; ++run) {
                std::vector<float> samples(samplesPerRun, 0.0f);
                if (frequency > 0 && rate > 0) {
                    for (std::uint32_t frame = 0; frame < frames; ++frame) {
                        // Counting from the aggregate's first frame keeps the sine continuous
                        // across cycles. At 440 Hz and 48000 frames per second, 512 frames hold
                        // about 4.69 periods, so restarting each cycle at phase zero would make a
                        // jump at every boundary.
                        const double phase = 2 * std::numbers::pi * frequency *
                                             static_cast<double>(state.renderedFrames + frame) /
                                             rate;
                        const auto value = static_cast<float>(0.5 * std::sin(phase));
                        if (nonInterleaved) {
                            samples[frame] = value;
                        } else {
                            for (std::uint32_t c = 0; c < channels; ++c)
                                samples[frame * channels + c] = value;
                        }
                    }
                }
                // Samples and buffer are pushed as a pair, so equal indexes belong together; the
                // buffer's pointer stays null until the loop after the lock fills it in.
                storage.push_back(std::move(samples));
                buffers.push_back(AudioBuffer{
                    nonInterleaved ? 1 : channels,
                    static_cast<std::uint32_t>(samplesPerRun * sizeof(float)), nullptr});
            }
        }
        time.hostTime = hostTime;
        // Without a valid host time only the flag is left out; the hostTime field still carries
        // the value passed in, so a block has to check the flag.
        time.flags = AudioTimeStampFlags::sampleTimeValid |
                     (hostTimeValid ? AudioTimeStampFlags::hostTimeValid : 0u);
        // The time stamp names the cycle's first frame, so it is taken before the count advances:
        // with 512-frame buffers the cycles start at 0, 512, 1024.
        time.sampleTime = static_cast<double>(state.renderedFrames);
        state.renderedFrames += frames;
    }
    for (std::size_t index = 0; index < buffers.size(); ++index)
        buffers[index].data = storage[index].data();
    const AudioBufferList list{buffers};
    // The lock is free here, so a block may call back into this object, for example to stop its
    // own device. All blocks get the same list, whose samples live in `storage` and are gone once
    // this method returns.
    for (const auto& block : blocks) block(list, time);
    return blocks.size();
}

}  // namespace talmeric::testing
