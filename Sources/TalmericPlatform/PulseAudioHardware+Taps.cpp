// The tap-object table of the sound server: process taps and aggregate devices made and
// released, their IO, and the recording streams on sinks' monitors that carry them, on the
// connection's main loop, with IDs from PulseAudioServerState::firstTapObjectID up.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <optional>

#include "TalmericPlatform/Internal/PulseAudioTapObjects.hpp"

namespace talmeric {

// TapObjects is only declared in the class header. Creating it here, where the type is complete,
// also gives the shared_ptr the right deleter, so other files need not know the type.
std::shared_ptr<PulseAudioHardware::TapObjects> PulseAudioHardware::makeTapObjects() {
    return std::make_shared<TapObjects>();
}

void PulseAudioHardware::releaseTaps() {
    std::unique_ptr<SerialQueue> followQueue;
    {
        MutexLock guard(taps_->lock);
        if (taps_->followListener) {
            listeners_.remove(kAudioObjectSystemObject,
                              globalAddress(AudioSelector::defaultOutputDevice),
                              *taps_->followQueue, taps_->followListener);
        }
        followQueue = std::move(taps_->followQueue);
    }
    followQueue.reset();  // waits for a follow-up already under way
    std::vector<std::unique_ptr<PulseAudioCaptureStream>> streams;
    {
        MainLoopLock loop(mainloop_);
        for (auto& [sink, standby] : taps_->standbys) {
            standby.stream->release();
            streams.push_back(std::move(standby.stream));
        }
        taps_->standbys.clear();
        MutexLock guard(taps_->lock);
        for (auto& [id, aggregate] : taps_->aggregates) {
            if (aggregate.capture) {
                aggregate.capture->release();
                streams.push_back(std::move(aggregate.capture));
            }
        }
        // Pending failure checks stay: their replies may still come until the connection
        // is released, and they live as long as the hardware does.
    }
}

// --- Taps and aggregates ---------------------------------------------------------------------

ServerErrorCode PulseAudioHardware::createProcessTap(const TapDescription& description,
                                                     AudioObjectID& outTap) {
    if (!currentState().isConnected) return ServerError::connectionRefused;
    MutexLock guard(taps_->lock);
    const AudioObjectID id = taps_->nextID++;
    taps_->taps[id] = TapObjects::Tap{description};
    outTap = id;
    return ServerError::ok;
}

ServerErrorCode PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
    MutexLock guard(taps_->lock);
    return taps_->taps.erase(tap) == 1 ? ServerError::ok : ServerError::noEntity;
}

ServerErrorCode PulseAudioHardware::createAggregateDevice(
    const AggregateDeviceDescription& description, AudioObjectID& outDevice) {
    const PulseAudioServerState state = currentState();
    if (!state.isConnected) return ServerError::connectionRefused;
    // The tap it holds.
    std::optional<TapObjects::Tap> tap;
    AudioObjectID tapID = kAudioObjectUnknown;
    {
        MutexLock guard(taps_->lock);
        const auto* entries = description.array("taps");
        const std::string* uid =
            entries && !entries->empty() ? entries->front().string("uid") : nullptr;
        for (const auto& [id, candidate] : taps_->taps) {
            if (uid && candidate.description.uuid == *uid) {
                tap = candidate;
                tapID = id;
            }
        }
    }
    if (!tap) return ServerError::badState;

    // The sink whose monitor it records: the sub-device (the master, by its UID), or the
    // default sink.
    const auto* subdevices = description.array("subdevices");
    const std::string* sinkUID =
        subdevices && !subdevices->empty() ? subdevices->front().string("uid") : nullptr;
    if (!sinkUID) sinkUID = description.string("master");
    const PulseAudioServerState::Device* sink =
        sinkUID ? state.deviceNamed(*sinkUID, true) : state.device(state.defaultOutput);
    const PulseAudioServerState::Device* monitor = sink ? state.monitorOf(sink->id) : nullptr;
    if (!monitor) return ServerError::noEntity;

    PulseAudioCaptureStream::Configuration configuration;
    configuration.sourceName = monitor->name;
    configuration.allowsMoves = sinkUID == nullptr;
    configuration.sampleRate = monitor->sampleRate;
    configuration.channels = tap->description.isMono ? 1 : 2;
    configuration.blockFrames = tapBlockFrames;
    configuration.fragmentFrames = tapBlockFrames;
    configuration.streamName =
        tap->description.name.empty() ? "Talmeric System Audio" : tap->description.name;

    AudioObjectID id = kAudioObjectUnknown;
    {
        MutexLock guard(taps_->lock);
        id = taps_->nextID++;
    }
    auto result = openCaptureStream(
        configuration,
        [this, id](PulseAudioCaptureStream::Event event) { handleTapStreamEvent(id, event); });
    if (!result.stream) return ServerError::unknown;

    TapObjects::Aggregate aggregate;
    aggregate.description = description;
    aggregate.tap = tapID;
    aggregate.sinkName = sinkUID ? *sinkUID : std::string();
    aggregate.format = AudioStreamBasicDescription::float32(configuration.sampleRate,
                                                            configuration.channels, true);
    aggregate.capture = std::move(result.stream);
    const bool failedAlready = aggregate.capture->hasFailed();
    {
        MutexLock guard(taps_->lock);
        aggregate.stream = taps_->nextID++;
        taps_->aggregates[id] = std::move(aggregate);
    }
    // A failure before the aggregate was listed found nobody to tell.
    if (failedAlready) {
        MainLoopLock loop(mainloop_);
        reportStoppedAbnormally(id);
    }
    if (!sinkUID) {
        // The first default-following recording starts the listener that moves them along.
        MutexLock guard(taps_->lock);
        if (!taps_->followListener) {
            taps_->followQueue = std::make_unique<SerialQueue>("talmeric.pulse.tap-follow");
            taps_->followListener = makeListenerBlock(
                [this](std::uint32_t, const AudioObjectPropertyAddress*) { followDefaultSink(); });
            listeners_.add(kAudioObjectSystemObject,
                           globalAddress(AudioSelector::defaultOutputDevice), *taps_->followQueue,
                           taps_->followListener);
        }
    }
    outDevice = id;
    return ServerError::ok;
}

ServerErrorCode PulseAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    std::unique_ptr<PulseAudioCaptureStream> released;
    {
        MainLoopLock loop(mainloop_);
        MutexLock guard(taps_->lock);
        const auto found = taps_->aggregates.find(device);
        if (found == taps_->aggregates.end()) return ServerError::noEntity;
        released = std::move(found->second.capture);
        if (released) released->release();
        taps_->aggregates.erase(found);
    }
    scheduleStandbyUpdate();
    return ServerError::ok;
}

// --- IO ----------------------------------------------------------------------------------------

ServerErrorCode PulseAudioHardware::createIOProcID(AudioObjectID device, IOBlock block,
                                                   AudioDeviceIOProcID& outProcID) {
    if (!block) return ServerError::badState;
    MainLoopLock loop(mainloop_);
    MutexLock guard(taps_->lock);
    const auto found = taps_->aggregates.find(device);
    if (found == taps_->aggregates.end()) return ServerError::noEntity;
    auto& aggregate = found->second;
    // One IO callback per aggregate: the recording has one reader.
    if (aggregate.ioProc != 0 || !aggregate.capture) return ServerError::badState;
    aggregate.capture->setBlockLocked(std::move(block));
    aggregate.ioProc = taps_->nextID++;
    outProcID = aggregate.ioProc;
    return ServerError::ok;
}

template <typename Body>
ServerErrorCode PulseAudioHardware::withIOProc(AudioObjectID device, AudioDeviceIOProcID procID,
                                               Body&& body) {
    MainLoopLock loop(mainloop_);
    MutexLock guard(taps_->lock);
    const auto found = taps_->aggregates.find(device);
    if (found == taps_->aggregates.end()) return ServerError::noEntity;
    auto& aggregate = found->second;
    if (procID == 0 || aggregate.ioProc != procID) return ServerError::badState;
    return body(aggregate);
}

ServerErrorCode PulseAudioHardware::destroyIOProcID(AudioObjectID device,
                                                    AudioDeviceIOProcID procID) {
    return withIOProc(device, procID, [](auto& aggregate) {
        if (aggregate.capture) aggregate.capture->setBlockLocked({});
        aggregate.ioProc = 0;
        return ServerError::ok;
    });
}

ServerErrorCode PulseAudioHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    const ServerErrorCode status = withIOProc(device, procID, [](auto& aggregate) {
        if (aggregate.stoppedAbnormally || !aggregate.capture) return ServerError::noEntity;
        if (aggregate.capture->startLocked() != 0) return ServerError::unknown;
        aggregate.isRunning = true;
        return ServerError::ok;
    });
    scheduleStandbyUpdate();
    return status;
}

ServerErrorCode PulseAudioHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    const ServerErrorCode status = withIOProc(device, procID, [](auto& aggregate) {
        if (aggregate.capture) aggregate.capture->stopLocked();
        aggregate.isRunning = false;
        return ServerError::ok;
    });
    scheduleStandbyUpdate();
    return status;
}

// --- Capture streams -----------------------------------------------------------------------

PulseAudioHardware::CaptureStreamResult PulseAudioHardware::openCaptureStream(
    PulseAudioCaptureStream::Configuration configuration,
    PulseAudioCaptureStream::EventHandler eventHandler) {
    CaptureStreamResult result;
    // Declared before the lock on purpose: on an early return, locals are destroyed in reverse
    // order, so the lock is released before the unused stream is destroyed.
    std::unique_ptr<PulseAudioCaptureStream> stream(
        new PulseAudioCaptureStream(mainloop_, std::move(configuration), std::move(eventHandler)));
    MainLoopLock loop(mainloop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        result.error = pa_strerror(PA_ERR_CONNECTIONTERMINATED);
        return result;
    }
    // Zero means the connection request was accepted. Any other value is a libpulse error code,
    // returned as text with a null stream.
    if (const int error = stream->connect(context_); error != 0) {
        result.error = pa_strerror(error);
        return result;
    }
    result.stream = std::move(stream);
    return result;
}

}  // namespace talmeric
