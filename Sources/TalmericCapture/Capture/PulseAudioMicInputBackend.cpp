#include "TalmericCapture/Capture/PulseAudioMicInputBackend.hpp"

#include <atomic>
#include <stdexcept>

#include "TalmericCapture/Capture/MicError.hpp"

namespace talmeric {

namespace {

constexpr AudioObjectPropertyAddress defaultInputAddress{AudioSelector::defaultInputDevice,
                                                         AudioScope::global, AudioElement::main};

// The source the server connected differs from the one asked for.
class DeviceBindingError : public std::runtime_error {
  public:
    explicit DeviceBindingError(AudioObjectID reported)
        : std::runtime_error("PulseAudio stream reported device " + std::to_string(reported)) {}
};

// The stream's blocks hand the tap what they hold: a whole block, or, where a new run of the
// stream began before the old one ended, the part of it after that end.
AudioHardware::IOBlock streamBlock(const PulseAudioMicInputBackend::TapBlock& tapBlock,
                                   std::uint32_t channels) {
    // The tap block is copied into the closure, so the stream's callback does not depend on
    // `tap_`. Frames come from the first buffer's bytes: with 2 channels a frame is 8 bytes, so
    // 8192 bytes are 1024 frames.
    return [tapBlock, frameBytes = channels * static_cast<std::uint32_t>(sizeof(float))](
               const AudioBufferList& buffers, const AudioTimeStamp& time) {
        const std::uint32_t bytes = buffers.buffers.empty() ? 0 : buffers.buffers[0].dataByteSize;
        // A channel count of zero reports 0 frames instead of dividing by zero.
        tapBlock(buffers, frameBytes == 0 ? 0 : bytes / frameBytes, time);
    };
}

}  // namespace

// Shared by the backend, the stream's event callback and the default-source listener, so a task
// still queued can finish after the backend is gone.
struct PulseAudioMicInputBackend::Observation {
    Mutex lock;
    ConfigurationChangeHandler handler TALMERIC_GUARDED_BY(lock);
    // Raised under the lock but read without it when an event is posted, hence atomic.
    std::atomic<std::uint64_t> generation{0};

    // Any thread: posts the event; it reaches the handler only if none was set since.
    static void post(const std::shared_ptr<Observation>& observation, SerialQueue& queue) {
        // Sampled when the event is posted, not when the task runs: an event posted at generation
        // 3 finds 4 if a handler was set in between, and is dropped.
        const std::uint64_t generation = observation->generation.load();
        queue.async([observation, generation] {
            ConfigurationChangeHandler handler;
            {
                MutexLock guard(observation->lock);
                if (observation->generation.load() != generation) return;
                handler = observation->handler;
            }
            // Called after the guard's scope has ended, so the handler may set another handler
            // without waiting for a lock its own thread holds.
            if (handler) handler();
        });
    }
};

PulseAudioMicInputBackend::PulseAudioMicInputBackend(PulseAudioHardware& hardware)
    : hardware_(hardware),
      eventQueue_(std::make_shared<SerialQueue>("talmeric.mic-input.events")),
      observation_(std::make_shared<Observation>()),
      defaultInputListener_(makeListenerBlock(
          [observation = observation_](std::uint32_t, const AudioObjectPropertyAddress*) {
              // Already on the event queue.
              ConfigurationChangeHandler handler;
              {
                  MutexLock guard(observation->lock);
                  handler = observation->handler;
              }
              if (handler) handler();
          })) {}

PulseAudioMicInputBackend::~PulseAudioMicInputBackend() {
    MutexLock guard(lock_);
    releaseStreamLocked();
}

// Picks the source from a snapshot of the server's state; null when none fits. The result can
// point into `state`, so the caller must keep that snapshot for as long as it uses the pointer.
const PulseAudioServerState::Device* PulseAudioMicInputBackend::sourceToRecord(
    const PulseAudioServerState& state, bool voiceProcessing) const {
    // A pinned source that has left the server gives null; there is no fallback to the default.
    const PulseAudioServerState::Device* input = pinnedDevice_
                                                     ? state.deviceNamed(pinnedSourceName_, false)
                                                     : state.device(state.defaultInput);
    if (!input || !input->isAlive || input->isSink) return nullptr;
    if (voiceProcessing) {
        if (input->isEchoCanceller) return input;
        // Looks for a live echo canceller fed by the input: for an input named "mic", a source
        // whose master is "mic". The first match in iteration order wins.
        for (const auto& [id, device] : state.devices) {
            if (device.isAlive && !device.isSink && device.isEchoCanceller &&
                device.masterDevice == input->name) {
                return &device;
            }
        }
        return nullptr;
    }
    // A pinned echo canceller is recorded as asked. For the default input the master replaces it,
    // but if the master is missing or dead the canceller itself is recorded.
    if (input->isEchoCanceller && !pinnedDevice_) {
        const auto* master = state.deviceNamed(input->masterDevice, false);
        if (master && master->isAlive) return master;
    }
    return input;
}

void PulseAudioMicInputBackend::setVoiceProcessingEnabled(bool enabled) {
    MutexLock guard(lock_);
    // Checked before anything changes, so a refusal leaves the setting and an open stream as they
    // were.
    if (enabled && !sourceToRecord(hardware_.currentState(), true)) {
        throw std::runtime_error("the sound server has no echo-cancel source for the input");
    }
    if (enabled != voiceProcessingEnabled_) {
        // A stream open on the other kind of source no longer matches the setting.
        releaseStreamLocked();
    }
    voiceProcessingEnabled_ = enabled;
}

bool PulseAudioMicInputBackend::isVoiceProcessingEnabled() {
    MutexLock guard(lock_);
    const PulseAudioServerState state = hardware_.currentState();
    // An open stream answers for the source it is really connected to; the stored setting counts
    // only without one.
    if (stream_) {
        const auto name = stream_->sourceName();
        const auto* source = name ? state.deviceNamed(*name, false) : nullptr;
        return source && source->isEchoCanceller;
    }
    if (!voiceProcessingEnabled_) return false;
    const auto* source = sourceToRecord(state, true);
    return source && source->isEchoCanceller;
}

void PulseAudioMicInputBackend::setDeviceID(AudioObjectID device) {
    MutexLock guard(lock_);
    const PulseAudioServerState state = hardware_.currentState();
    const auto* source = state.device(device);
    if (!source || source->isSink || !source->isAlive) {
        throw std::runtime_error("no input device " + std::to_string(device) +
                                 " on the sound server");
    }
    // An empty pin also differs from `device`, so a stream that followed the default is released
    // even if it records this same source. The next one is opened as pinned and has its connection
    // checked.
    if (pinnedDevice_ != device) releaseStreamLocked();
    // Sources are named; the name must lead back to the same device.
    const auto* named = state.deviceNamed(source->name, false);
    // If the name of device 7 leads to device 9, the error reports 9; if it leads nowhere, it
    // reports 0.
    if (!named || named->id != device) throw DeviceBindingError(named ? named->id : 0);
    pinnedDevice_ = device;
    pinnedSourceName_ = source->name;
}

AudioStreamBasicDescription PulseAudioMicInputBackend::inputFormat() {
    MutexLock guard(lock_);
    // The open stream's configuration may come from the tap's format, so it takes precedence over
    // the source's current values.
    if (stream_) {
        const auto& configuration = stream_->configuration();
        return AudioStreamBasicDescription::float32(configuration.sampleRate,
                                                    configuration.channels, true);
    }
    const PulseAudioServerState state = hardware_.currentState();
    const auto* source = sourceToRecord(state, voiceProcessingEnabled_);
    if (!source) throw MicError::noInputDevice();
    return AudioStreamBasicDescription::float32(source->sampleRate, source->channels, true);
}

void PulseAudioMicInputBackend::installInputTap(std::uint32_t bufferFrames,
                                                const AudioStreamBasicDescription& format,
                                                TapBlock block) {
    MutexLock guard(lock_);
    // The block size is fixed when a stream is opened, so another size needs a new stream, which
    // the next prepare or start opens.
    if (stream_ && stream_->configuration().blockFrames != bufferFrames) releaseStreamLocked();
    tap_ = Tap{bufferFrames, format, std::move(block)};
    if (stream_) {
        // The channel count is the stream's own, because its blocks are laid out by that and the
        // frame count is derived from it.
        stream_->setBlock(streamBlock(tap_->block, stream_->configuration().channels));
    }
}

void PulseAudioMicInputBackend::openStreamLocked() {
    if (stream_) return;
    const PulseAudioServerState state = hardware_.currentState();
    const auto* source = sourceToRecord(state, voiceProcessingEnabled_);
    if (!source) throw MicError::noInputDevice();

    PulseAudioCaptureStream::Configuration configuration;
    configuration.sourceName = source->name;
    // Pinned, also when following the default: a change of the default is reported as a
    // configuration change instead of moving the stream silently.
    configuration.allowsMoves = false;
    configuration.sampleRate = tap_ ? tap_->format.mSampleRate : source->sampleRate;
    configuration.channels = tap_ ? tap_->format.mChannelsPerFrame : source->channels;
    configuration.blockFrames = tap_ ? tap_->bufferFrames : 1024;
    configuration.streamName = "Talmeric Microphone";

    auto result = hardware_.openCaptureStream(
        configuration,
        [observation = observation_, queue = eventQueue_](PulseAudioCaptureStream::Event event) {
            // The main loop's thread: hand the event on, nothing else.
            using Event = PulseAudioCaptureStream::Event;
            if (event == Event::moved || event == Event::failed) {
                Observation::post(observation, *queue);
            }
        });
    if (!result.stream) throw std::runtime_error(result.error);
    stream_ = std::move(result.stream);

    if (pinnedDevice_ && source->id == *pinnedDevice_) {
        const auto index = stream_->sourceIndex();
        const AudioObjectID connected =
            index ? PulseAudioServerState::sourceID(*index) : kAudioObjectUnknown;
        if (connected != *pinnedDevice_) {
            releaseStreamLocked();
            throw MicError::deviceBindingFailed(*pinnedDevice_,
                                                DeviceBindingError(connected).what());
        }
    }
    if (tap_) {
        stream_->setBlock(streamBlock(tap_->block, configuration.channels));
    }
    if (!pinnedDevice_ && !listensToDefaultInput_) {
        listensToDefaultInput_ =
            hardware_.addPropertyListener(kAudioObjectSystemObject, defaultInputAddress,
                                          *eventQueue_, defaultInputListener_) == ServerError::ok;
    }
}

// Can be called with nothing open. The pin, the setting and the tap stay, so the next open uses
// them again.
void PulseAudioMicInputBackend::releaseStreamLocked() {
    if (listensToDefaultInput_) {
        hardware_.removePropertyListener(kAudioObjectSystemObject, defaultInputAddress,
                                         *eventQueue_, defaultInputListener_);
        listensToDefaultInput_ = false;
    }
    stream_.reset();
}

void PulseAudioMicInputBackend::prepareEngine() {
    MutexLock guard(lock_);
    openStreamLocked();
}

void PulseAudioMicInputBackend::startEngine() {
    MutexLock guard(lock_);
    openStreamLocked();
    // Any non-zero result is an error. The stream stays open then, so a later call tries to start
    // the same one.
    if (const int error = stream_->start()) {
        throw std::runtime_error("the sound server refused to start the recording (error " +
                                 std::to_string(error) + ")");
    }
}

void PulseAudioMicInputBackend::stopEngine() {
    MutexLock guard(lock_);
    // Stops without closing, so a later start uses the same stream; `resetEngine` is what releases
    // it.
    if (stream_) stream_->stop();
}

void PulseAudioMicInputBackend::removeInputTap() {
    MutexLock guard(lock_);
    // Once setBlock has returned, the main loop no longer runs the old block.
    if (stream_) stream_->setBlock({});
    tap_.reset();
}

void PulseAudioMicInputBackend::resetEngine() {
    MutexLock guard(lock_);
    releaseStreamLocked();
}

void PulseAudioMicInputBackend::setConfigurationChangeHandler(ConfigurationChangeHandler handler) {
    MutexLock guard(observation_->lock);
    // Generation and handler change under one lock, and a posted task compares and copies under
    // the same lock, so an old event cannot pick up the new handler. An empty handler turns the
    // reports off.
    observation_->generation.fetch_add(1);
    observation_->handler = std::move(handler);
}

AudioObjectID PulseAudioMicInputBackend::connectedDeviceID() {
    MutexLock guard(lock_);
    if (!stream_) return kAudioObjectUnknown;
    const auto index = stream_->sourceIndex();
    // The result is unknown both without a stream and while the stream reports no source index.
    return index ? PulseAudioServerState::sourceID(*index) : kAudioObjectUnknown;
}

std::optional<PulseAudioCaptureStream::Statistics> PulseAudioMicInputBackend::streamStatistics() {
    MutexLock guard(lock_);
    if (!stream_) return std::nullopt;
    return stream_->statistics();
}

}  // namespace talmeric
