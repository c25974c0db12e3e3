// Process taps, aggregate devices and their IO on the sound server: recording streams on
// sinks' monitors, on the connection's main loop, with IDs from
// PulseAudioServerState::firstTapObjectID up.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>

#include "TalmericPlatform/AudioObjectProperties.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

namespace {

// The IO buffer of a tap's aggregate: the block its IO callback receives. The server is asked
// for fragments of the same size.
constexpr std::uint32_t tapBlockFrames = 512;

}  // namespace

struct PulseAudioHardware::TapObjects {
    struct Tap {
        TapDescription description;
    };
    struct Aggregate {
        AggregateDeviceDescription description;
        AudioObjectID tap = kAudioObjectUnknown;
        AudioObjectID stream = kAudioObjectUnknown;  // its one input stream
        std::string sinkName;  // the pinned sink; empty: follows the default sink
        AudioStreamBasicDescription format;
        std::unique_ptr<PulseAudioCaptureStream> capture;
        AudioDeviceIOProcID ioProc = 0;
        bool isRunning = false;
        bool stoppedAbnormally = false;
    };
    // A failed pinned stream waiting for the server to say whether its sink still exists.
    struct FailureCheck {
        PulseAudioHardware* hardware;
        AudioObjectID aggregate;
        bool sinkExists = false;
    };

    // Guarded by lock; taken after the main-loop lock, never before it.
    mutable std::mutex lock;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    AudioObjectID nextID = PulseAudioServerState::firstTapObjectID;

    // A default-following stream moved onto a source the state does not know yet, waiting
    // for the server to say whether that source is a monitor.
    struct MoveCheck {
        PulseAudioHardware* hardware;
        AudioObjectID aggregate;
        bool isMicrophone = false;
    };

    // Main-loop thread or its lock.
    std::list<FailureCheck> failureChecks;
    std::list<MoveCheck> moveChecks;

    // Main-loop thread: a default-following stream that the server moved onto a microphone
    // is moved back onto the default output's monitor. When that cannot be done it records
    // no system audio any more: it is silenced and reported stopped.
    static void takeBack(PulseAudioHardware& hardware, AudioObjectID aggregate);
    static void refuse(PulseAudioHardware& hardware, AudioObjectID aggregate);

    // The listener that moves default-following streams, made with the first of them.
    std::unique_ptr<SerialQueue> followQueue;
    ListenerBlock followListener;
};

std::shared_ptr<PulseAudioHardware::TapObjects> PulseAudioHardware::makeTapObjects() {
    return std::make_shared<TapObjects>();
}

void PulseAudioHardware::releaseTaps() {
    if (taps_->followListener) {
        listeners_.remove(kAudioObjectSystemObject,
                          globalAddress(AudioSelector::defaultOutputDevice), *taps_->followQueue,
                          taps_->followListener);
    }
    taps_->followQueue.reset();  // waits for a follow-up already under way
    std::vector<std::unique_ptr<PulseAudioCaptureStream>> streams;
    {
        MainLoopLock loop(mainloop_);
        std::lock_guard guard(taps_->lock);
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

// --- Reads -----------------------------------------------------------------------------------

OSStatus PulseAudioHardware::readTapObject(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           std::span<const std::byte>,
                                           AudioPropertyValue& out) const {
    std::lock_guard guard(taps_->lock);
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
                return state.isConnected ? AudioHardwareStatus::badDevice
                                         : AudioHardwareStatus::notRunning;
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
    return AudioHardwareStatus::badObject;
}

// --- Taps and aggregates ---------------------------------------------------------------------

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description,
                                              AudioObjectID& outTap) {
    if (!currentState().isConnected) return AudioHardwareStatus::notRunning;
    std::lock_guard guard(taps_->lock);
    const AudioObjectID id = taps_->nextID++;
    taps_->taps[id] = TapObjects::Tap{description};
    outTap = id;
    return AudioHardwareStatus::success;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard guard(taps_->lock);
    return taps_->taps.erase(tap) == 1 ? AudioHardwareStatus::success
                                       : AudioHardwareStatus::badObject;
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                   AudioObjectID& outDevice) {
    const PulseAudioServerState state = currentState();
    if (!state.isConnected) return AudioHardwareStatus::notRunning;
    // The tap it holds.
    std::optional<TapObjects::Tap> tap;
    AudioObjectID tapID = kAudioObjectUnknown;
    {
        std::lock_guard guard(taps_->lock);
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
    if (!tap) return AudioHardwareStatus::illegalOperation;

    // The sink whose monitor it records: the sub-device (the master, by its UID), or the
    // default sink.
    const auto* subdevices = description.array("subdevices");
    const std::string* sinkUID =
        subdevices && !subdevices->empty() ? subdevices->front().string("uid") : nullptr;
    if (!sinkUID) sinkUID = description.string("master");
    const PulseAudioServerState::Device* sink =
        sinkUID ? state.deviceNamed(*sinkUID, true) : state.device(state.defaultOutput);
    const PulseAudioServerState::Device* monitor = sink ? state.monitorOf(sink->id) : nullptr;
    if (!monitor) return AudioHardwareStatus::badDevice;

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
        std::lock_guard guard(taps_->lock);
        id = taps_->nextID++;
    }
    auto result = openCaptureStream(
        configuration,
        [this, id](PulseAudioCaptureStream::Event event) { handleTapStreamEvent(id, event); });
    if (!result.stream) return AudioHardwareStatus::unspecified;

    TapObjects::Aggregate aggregate;
    aggregate.description = description;
    aggregate.tap = tapID;
    aggregate.sinkName = sinkUID ? *sinkUID : std::string();
    aggregate.format = AudioStreamBasicDescription::float32(configuration.sampleRate,
                                                            configuration.channels, true);
    aggregate.capture = std::move(result.stream);
    const bool failedAlready = aggregate.capture->hasFailed();
    {
        std::lock_guard guard(taps_->lock);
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
        std::lock_guard guard(taps_->lock);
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
    return AudioHardwareStatus::success;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    std::unique_ptr<PulseAudioCaptureStream> released;
    {
        MainLoopLock loop(mainloop_);
        std::lock_guard guard(taps_->lock);
        const auto found = taps_->aggregates.find(device);
        if (found == taps_->aggregates.end()) return AudioHardwareStatus::badDevice;
        released = std::move(found->second.capture);
        if (released) released->release();
        taps_->aggregates.erase(found);
    }
    return AudioHardwareStatus::success;
}

// --- IO ----------------------------------------------------------------------------------------

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, IOBlock block,
                                            AudioDeviceIOProcID& outProcID) {
    if (!block) return AudioHardwareStatus::illegalOperation;
    MainLoopLock loop(mainloop_);
    std::lock_guard guard(taps_->lock);
    const auto found = taps_->aggregates.find(device);
    if (found == taps_->aggregates.end()) return AudioHardwareStatus::badDevice;
    auto& aggregate = found->second;
    // One IO callback per aggregate: the recording has one reader.
    if (aggregate.ioProc != 0 || !aggregate.capture) return AudioHardwareStatus::illegalOperation;
    aggregate.capture->setBlockLocked(std::move(block));
    aggregate.ioProc = taps_->nextID++;
    outProcID = aggregate.ioProc;
    return AudioHardwareStatus::success;
}

template <typename Body>
OSStatus PulseAudioHardware::withIOProc(AudioObjectID device, AudioDeviceIOProcID procID,
                                        Body&& body) {
    MainLoopLock loop(mainloop_);
    std::lock_guard guard(taps_->lock);
    const auto found = taps_->aggregates.find(device);
    if (found == taps_->aggregates.end()) return AudioHardwareStatus::badDevice;
    auto& aggregate = found->second;
    if (procID == 0 || aggregate.ioProc != procID) return AudioHardwareStatus::illegalOperation;
    return body(aggregate);
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return withIOProc(device, procID, [](auto& aggregate) {
        if (aggregate.capture) aggregate.capture->setBlockLocked({});
        aggregate.ioProc = 0;
        return AudioHardwareStatus::success;
    });
}

OSStatus PulseAudioHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    return withIOProc(device, procID, [](auto& aggregate) {
        if (aggregate.stoppedAbnormally || !aggregate.capture)
            return AudioHardwareStatus::badDevice;
        if (aggregate.capture->startLocked() != 0) return AudioHardwareStatus::unspecified;
        aggregate.isRunning = true;
        return AudioHardwareStatus::success;
    });
}

OSStatus PulseAudioHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    return withIOProc(device, procID, [](auto& aggregate) {
        if (aggregate.capture) aggregate.capture->stopLocked();
        aggregate.isRunning = false;
        return AudioHardwareStatus::success;
    });
}

// --- Capture streams -----------------------------------------------------------------------

PulseAudioHardware::CaptureStreamResult PulseAudioHardware::openCaptureStream(
    PulseAudioCaptureStream::Configuration configuration,
    PulseAudioCaptureStream::EventHandler eventHandler) {
    CaptureStreamResult result;
    std::unique_ptr<PulseAudioCaptureStream> stream(
        new PulseAudioCaptureStream(mainloop_, std::move(configuration), std::move(eventHandler)));
    MainLoopLock loop(mainloop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        result.error = pa_strerror(PA_ERR_CONNECTIONTERMINATED);
        return result;
    }
    if (const int error = stream->connect(context_); error != 0) {
        result.error = pa_strerror(error);
        return result;
    }
    result.stream = std::move(stream);
    return result;
}

// --- Main-loop thread ------------------------------------------------------------------------

void PulseAudioHardware::tapsConnectionReady() {}

void PulseAudioHardware::tapsConnectionLost() {
    // Every stream of the connection is gone with it.
    taps_->failureChecks.clear();
    std::vector<AudioObjectID> stopped;
    {
        std::lock_guard guard(taps_->lock);
        for (auto& [id, aggregate] : taps_->aggregates) {
            if (aggregate.stoppedAbnormally) continue;
            aggregate.stoppedAbnormally = true;
            aggregate.isRunning = false;
            stopped.push_back(id);
        }
    }
    for (AudioObjectID id : stopped) {
        listeners_.notify(
            {AudioPropertyChange{id, globalAddress(AudioSelector::ioStoppedAbnormally)}});
    }
}

void PulseAudioHardware::reportStoppedAbnormally(AudioObjectID aggregate) {
    {
        std::lock_guard guard(taps_->lock);
        const auto found = taps_->aggregates.find(aggregate);
        if (found == taps_->aggregates.end() || found->second.stoppedAbnormally) return;
        found->second.stoppedAbnormally = true;
        found->second.isRunning = false;
    }
    listeners_.notify(
        {AudioPropertyChange{aggregate, globalAddress(AudioSelector::ioStoppedAbnormally)}});
}

void PulseAudioHardware::handleTapStreamEvent(AudioObjectID aggregateID,
                                              PulseAudioCaptureStream::Event event) {
    using Event = PulseAudioCaptureStream::Event;
    std::string sinkName;
    pa_stream* stream = nullptr;
    {
        std::lock_guard guard(taps_->lock);
        const auto found = taps_->aggregates.find(aggregateID);
        if (found == taps_->aggregates.end() || found->second.stoppedAbnormally) return;
        sinkName = found->second.sinkName;
        stream = found->second.capture ? found->second.capture->handleLocked() : nullptr;
    }
    if (event == Event::failed) {
        // A pinned stream fails first when its sink goes away; the server's event that the
        // sink went comes later. Ask whether the sink still exists: if not, its 'livn' tells
        // the listeners, and the tap must not claim that the IO merely stopped.
        if (sinkName.empty() || !context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
            reportStoppedAbnormally(aggregateID);
            return;
        }
        auto& check =
            taps_->failureChecks.emplace_back(TapObjects::FailureCheck{this, aggregateID, false});
        pa_operation* operation = pa_context_get_sink_info_by_name(
            context_, sinkName.c_str(),
            [](pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
                auto* pending = static_cast<TapObjects::FailureCheck*>(userdata);
                if (endOfList == 0) {
                    if (info) pending->sinkExists = true;
                    return;
                }
                PulseAudioHardware* hardware = pending->hardware;
                const AudioObjectID aggregate = pending->aggregate;
                const bool sinkExists = pending->sinkExists;
                hardware->taps_->failureChecks.remove_if(
                    [pending](const TapObjects::FailureCheck& entry) { return &entry == pending; });
                if (sinkExists) hardware->reportStoppedAbnormally(aggregate);
            },
            &check);
        if (operation) {
            pa_operation_unref(operation);
        } else {
            taps_->failureChecks.pop_back();
            reportStoppedAbnormally(aggregateID);
        }
        return;
    }
    if (event == Event::moved && sinkName.empty() && stream) {
        // A default-following stream is moved to the new default's monitor; when its sink
        // goes away the server may rescue it onto a microphone instead, which is not
        // system audio.
        const char* source = pa_stream_get_device_name(stream);
        if (!source) return;
        std::optional<bool> isMonitor;
        {
            std::lock_guard guard(stateLock_);
            if (const auto* device = state_.deviceNamed(source, false)) {
                isMonitor = device->isMonitor;
            }
        }
        if (isMonitor) {
            if (!*isMonitor) TapObjects::takeBack(*this, aggregateID);
            return;
        }
        // The server is ahead of our state: a new sink's monitor, or a microphone that has
        // just come back and, as the server's default source again, took along the streams
        // of the monitor that stood in for it. Ask which.
        if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
        auto& check = taps_->moveChecks.emplace_back(TapObjects::MoveCheck{this, aggregateID});
        pa_operation* operation = pa_context_get_source_info_by_name(
            context_, source,
            [](pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
                auto* pending = static_cast<TapObjects::MoveCheck*>(userdata);
                if (endOfList == 0) {
                    if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
                        pending->isMicrophone = true;
                    }
                    return;
                }
                PulseAudioHardware* hardware = pending->hardware;
                const AudioObjectID aggregate = pending->aggregate;
                const bool isMicrophone = pending->isMicrophone;
                hardware->taps_->moveChecks.remove_if(
                    [pending](const TapObjects::MoveCheck& entry) { return &entry == pending; });
                if (isMicrophone) TapObjects::takeBack(*hardware, aggregate);
            },
            &check);
        if (operation) {
            pa_operation_unref(operation);
        } else {
            taps_->moveChecks.pop_back();
        }
    }
}

void PulseAudioHardware::TapObjects::takeBack(PulseAudioHardware& hardware,
                                              AudioObjectID aggregate) {
    std::string monitorName;
    {
        std::lock_guard guard(hardware.stateLock_);
        if (const auto* monitor = hardware.state_.monitorOf(hardware.state_.defaultOutput)) {
            monitorName = monitor->name;
        }
    }
    pa_stream* stream = nullptr;
    {
        std::lock_guard guard(hardware.taps_->lock);
        const auto found = hardware.taps_->aggregates.find(aggregate);
        if (found == hardware.taps_->aggregates.end() || found->second.stoppedAbnormally ||
            !found->second.capture) {
            return;
        }
        stream = found->second.capture->handleLocked();
    }
    if (stream && !monitorName.empty() && hardware.context_ &&
        pa_context_get_state(hardware.context_) == PA_CONTEXT_READY) {
        auto& move = hardware.taps_->moveChecks.emplace_back(MoveCheck{&hardware, aggregate});
        pa_operation* operation = pa_context_move_source_output_by_name(
            hardware.context_, pa_stream_get_index(stream), monitorName.c_str(),
            [](pa_context*, int success, void* userdata) {
                auto* pending = static_cast<MoveCheck*>(userdata);
                PulseAudioHardware* owner = pending->hardware;
                const AudioObjectID moved = pending->aggregate;
                owner->taps_->moveChecks.remove_if(
                    [pending](const MoveCheck& entry) { return &entry == pending; });
                if (!success) refuse(*owner, moved);
            },
            &move);
        if (operation) {
            pa_operation_unref(operation);
            return;
        }
        hardware.taps_->moveChecks.pop_back();
    }
    refuse(hardware, aggregate);
}

void PulseAudioHardware::TapObjects::refuse(PulseAudioHardware& hardware, AudioObjectID aggregate) {
    {
        std::lock_guard guard(hardware.taps_->lock);
        const auto found = hardware.taps_->aggregates.find(aggregate);
        if (found == hardware.taps_->aggregates.end() || found->second.stoppedAbnormally ||
            !found->second.capture) {
            return;
        }
        if (pa_stream* stream = found->second.capture->handleLocked()) {
            if (pa_operation* cork = pa_stream_cork(stream, 1, nullptr, nullptr)) {
                pa_operation_unref(cork);
            }
        }
    }
    hardware.reportStoppedAbnormally(aggregate);
}

void PulseAudioHardware::followDefaultSink() {
    const PulseAudioServerState state = currentState();
    const PulseAudioServerState::Device* monitor = state.monitorOf(state.defaultOutput);
    if (!monitor) return;
    MainLoopLock loop(mainloop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
    std::lock_guard guard(taps_->lock);
    for (auto& [id, aggregate] : taps_->aggregates) {
        if (!aggregate.sinkName.empty() || aggregate.stoppedAbnormally || !aggregate.capture)
            continue;
        pa_stream* stream = aggregate.capture->handleLocked();
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) continue;
        const char* current = pa_stream_get_device_name(stream);
        if (current && monitor->name == current) continue;
        if (pa_operation* operation = pa_context_move_source_output_by_name(
                context_, pa_stream_get_index(stream), monitor->name.c_str(), nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
    }
}

}  // namespace talmeric
