// What the tap streams tell on the main loop: a failed or moved stream, a lost connection,
// and following the default sink.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <optional>
#include <string>
#include <vector>

#include "TalmericPlatform/Internal/PulseAudioTapObjects.hpp"

namespace talmeric {

// --- Main-loop thread ------------------------------------------------------------------------

void PulseAudioHardware::tapsConnectionReady() {}

// Aggregates are flagged in one pass under the lock and their listeners told in a second pass
// without it, so notifying never nests inside taps_->lock. The entries themselves stay in the
// table until destroyAggregateDevice erases them.
void PulseAudioHardware::tapsConnectionLost() {
    // Every stream of the connection is gone with it.
    taps_->failureChecks.clear();
    std::vector<AudioObjectID> stopped;
    {
        MutexLock guard(taps_->lock);
        for (auto& [id, aggregate] : taps_->aggregates) {
            // An aggregate that already reported its stop is skipped, so a lost connection
            // following a stream failure does not announce the same stop twice.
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

// Looks the aggregate up by ID because a server reply can arrive after destroyAggregateDevice has
// erased it. Testing and setting the flag under one lock makes the first report win; later ones
// for the same aggregate return silently. Once flagged, the aggregate is refused by startDevice.
void PulseAudioHardware::reportStoppedAbnormally(AudioObjectID aggregate) {
    {
        MutexLock guard(taps_->lock);
        const auto found = taps_->aggregates.find(aggregate);
        if (found == taps_->aggregates.end() || found->second.stoppedAbnormally) return;
        found->second.stoppedAbnormally = true;
        found->second.isRunning = false;
    }
    listeners_.notify(
        {AudioPropertyChange{aggregate, globalAddress(AudioSelector::ioStoppedAbnormally)}});
}

// Decides what a stream event means for its aggregate. A failure of a pinned stream leads to a
// question about its sink, and a move of a default-following stream to a check of the new source.
// Server answers come in later callbacks, so these carry the aggregate's ID and look it up again
// instead of keeping a reference into the table.
void PulseAudioHardware::handleTapStreamEvent(AudioObjectID aggregateID,
                                              PulseAudioCaptureStream::Event event) {
    using Event = PulseAudioCaptureStream::Event;
    // Both values are taken out under the lock and used after it is released, because
    // reportStoppedAbnormally and takeBack lock taps_->lock themselves.
    std::string sinkName;
    pa_stream* stream = nullptr;
    {
        MutexLock guard(taps_->lock);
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
        // The address of this entry goes to libpulse as userdata, so the container must keep
        // elements in place while others are added or removed.
        auto& check =
            taps_->failureChecks.emplace_back(TapObjects::FailureCheck{this, aggregateID, false});
        pa_operation* operation = pa_context_get_sink_info_by_name(
            context_, sinkName.c_str(),
            [](pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
                auto* pending = static_cast<TapObjects::FailureCheck*>(userdata);
                // libpulse calls once with 0 for the sink it found and then once more with a
                // nonzero value to finish. For an unknown sink only the finishing call comes, so
                // sinkExists stays false and no stop is reported here.
                if (endOfList == 0) {
                    if (info) pending->sinkExists = true;
                    return;
                }
                // The fields are copied out first, since remove_if destroys the entry that pending
                // points to.
                PulseAudioHardware* hardware = pending->hardware;
                const AudioObjectID aggregate = pending->aggregate;
                const bool sinkExists = pending->sinkExists;
                // Entries are matched by address, not by aggregate, so another check pending for
                // the same aggregate is left alone.
                hardware->taps_->failureChecks.remove_if(
                    [pending](const TapObjects::FailureCheck& entry) { return &entry == pending; });
                if (sinkExists) hardware->reportStoppedAbnormally(aggregate);
            },
            &check);
        // Without an operation the callback will never run, so the entry just added is removed
        // here and the stop is reported without knowing about the sink. Dropping the reference to
        // a real operation does not cancel it.
        if (operation) {
            pa_operation_unref(operation);
        } else {
            taps_->failureChecks.pop_back();
            reportStoppedAbnormally(aggregateID);
        }
        return;
    }
    // Only default-following streams are examined; a pinned one, with a sinkName, is left as it
    // is.
    if (event == Event::moved && sinkName.empty() && stream) {
        // A default-following stream is moved to the new default's monitor; when its sink
        // goes away the server may rescue it onto a microphone instead, which is not
        // system audio.
        const char* source = pa_stream_get_device_name(stream);
        if (!source) return;
        // Has three outcomes: true leaves the stream where it is, false means a microphone and
        // takes it back, and empty means the cached state does not know the source yet. The answer
        // is copied out so that stateLock_ is free again before takeBack locks it.
        std::optional<bool> isMonitor;
        {
            MutexLock guard(stateLock_);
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
                    // A source that monitors no sink has PA_INVALID_INDEX here, which marks it as
                    // a real input.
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
        // If the question could not be sent, only the unused entry is dropped and the stream stays
        // on its present source.
        if (operation) {
            pa_operation_unref(operation);
        } else {
            taps_->moveChecks.pop_back();
        }
    }
}

// Tries to move the recording from a microphone back to the monitor of the default sink, and falls
// through to refuse when that cannot even be requested. Once the request is sent the function
// returns, and the callback decides by the server's answer.
void PulseAudioHardware::TapObjects::takeBack(PulseAudioHardware& hardware,
                                              AudioObjectID aggregate) {
    // Stays empty when the cached state has no monitor for the default output; the recording is
    // then refused below.
    std::string monitorName;
    {
        MutexLock guard(hardware.stateLock_);
        if (const auto* monitor = hardware.state_.monitorOf(hardware.state_.defaultOutput)) {
            monitorName = monitor->name;
        }
    }
    pa_stream* stream = nullptr;
    {
        MutexLock guard(hardware.taps_->lock);
        const auto found = hardware.taps_->aggregates.find(aggregate);
        if (found == hardware.taps_->aggregates.end() || found->second.stoppedAbnormally ||
            !found->second.capture) {
            return;
        }
        stream = found->second.capture->handleLocked();
    }
    if (stream && !monitorName.empty() && hardware.context_ &&
        pa_context_get_state(hardware.context_) == PA_CONTEXT_READY) {
        // This entry only carries the hardware and the aggregate's ID to the callback; its
        // isMicrophone is not read here.
        auto& move = hardware.taps_->moveChecks.emplace_back(MoveCheck{&hardware, aggregate});
        pa_operation* operation = pa_context_move_source_output_by_name(
            hardware.context_, pa_stream_get_index(stream), monitorName.c_str(),
            [](pa_context*, int success, void* userdata) {
                auto* pending = static_cast<MoveCheck*>(userdata);
                PulseAudioHardware* owner = pending->hardware;
                const AudioObjectID moved = pending->aggregate;
                owner->taps_->moveChecks.remove_if(
                    [pending](const MoveCheck& entry) { return &entry == pending; });
                // Zero means the server did not make the move, so the stream is still on the wrong
                // source and has to be silenced.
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

// Ends a recording that could not be returned to system audio: the stream is paused, then the
// aggregate is reported as stopped abnormally.
void PulseAudioHardware::TapObjects::refuse(PulseAudioHardware& hardware, AudioObjectID aggregate) {
    {
        MutexLock guard(hardware.taps_->lock);
        const auto found = hardware.taps_->aggregates.find(aggregate);
        if (found == hardware.taps_->aggregates.end() || found->second.stoppedAbnormally ||
            !found->second.capture) {
            return;
        }
        if (pa_stream* stream = found->second.capture->handleLocked()) {
            // The 1 asks the server to pause the stream. No callback is given, so the result is
            // not awaited.
            if (pa_operation* cork = pa_stream_cork(stream, 1, nullptr, nullptr)) {
                pa_operation_unref(cork);
            }
        }
    }
    // Called after the scope above has released taps_->lock, which the report takes again.
    hardware.reportStoppedAbnormally(aggregate);
}

void PulseAudioHardware::followDefaultSink() {
    // The sink left behind gets its standby stream before the tap leaves it (it would render
    // far ahead again at once); the new default's lingers until the tap is surely there.
    updateStandbyStreams();
    moveTapsToDefaultSink();
}

void PulseAudioHardware::moveTapsToDefaultSink() {
    const PulseAudioServerState state = currentState();
    const PulseAudioServerState::Device* monitor = state.monitorOf(state.defaultOutput);
    if (!monitor) return;
    MainLoopLock loop(mainloop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
    MutexLock guard(taps_->lock);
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
