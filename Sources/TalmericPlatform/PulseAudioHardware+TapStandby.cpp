// The standby streams: a stream on the monitor of each sink that plays while a default-
// following tap records another one, so that a switch of the default output finds that sink
// rendering no further ahead than one short fragment.
#include <algorithm>
#include <cmath>
#include <vector>

#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/Internal/PulseAudioTapObjects.hpp"

namespace talmeric {

namespace {

// How far ahead a standby stream lets its sink render: the most a switch onto that sink loses
// of it. Each fragment wakes the main loop once.
constexpr double standbyFragmentSeconds = 0.05;

const Logger& standbyLogger() {
    static const Logger instance("talmeric", "sound-server");
    return instance;
}

}  // namespace

void PulseAudioHardware::scheduleStandbyUpdate() {
    MutexLock guard(taps_->lock);
    if (!taps_->followQueue) return;
    taps_->followQueue->async([this] { updateStandbyStreams(true, true); });
}

std::vector<AudioObjectID> PulseAudioHardware::wantedStandbySinks(
    const PulseAudioServerState& state) const {
    bool following = false;
    {
        MutexLock guard(taps_->lock);
        for (const auto& [id, aggregate] : taps_->aggregates) {
            following = following || (aggregate.sinkName.empty() && aggregate.isRunning &&
                                      !aggregate.stoppedAbnormally);
        }
    }
    std::vector<AudioObjectID> sinks;
    if (!following || !state.isConnected) return sinks;
    for (const AudioObjectID sink : state.playingSinks) {
        if (sink != state.defaultOutput && state.monitorOf(sink)) sinks.push_back(sink);
    }
    return sinks;
}

void PulseAudioHardware::updateStandbyStreams(bool opens, bool closes) {
    const PulseAudioServerState state = currentState();
    const std::vector<AudioObjectID> wanted = wantedStandbySinks(state);
    std::vector<std::unique_ptr<PulseAudioCaptureStream>> released;
    std::vector<AudioObjectID> missing;
    {
        MainLoopLock loop(mainloop_);
        auto& standbys = taps_->standbys;
        for (auto entry = standbys.begin(); entry != standbys.end();) {
            const bool failed = !entry->second->handleLocked();
            const bool isWanted = std::binary_search(wanted.begin(), wanted.end(), entry->first);
            if (closes && (failed || !isWanted)) {
                standbyLogger().info(LogMessage(
                    "standby stream closed sink=", pub(entry->second->configuration().sourceName),
                    " failed=", pub(failed)));
                entry->second->release();
                released.push_back(std::move(entry->second));
                entry = standbys.erase(entry);
            } else {
                ++entry;
            }
        }
        for (const AudioObjectID sink : wanted) {
            if (!standbys.contains(sink)) missing.push_back(sink);
        }
    }
    released.clear();  // their ends are logged, outside the main loop's lock
    if (!opens) return;
    for (const AudioObjectID sink : missing) {
        const PulseAudioServerState::Device* monitor = state.monitorOf(sink);
        PulseAudioCaptureStream::Configuration configuration;
        configuration.sourceName = monitor->name;
        configuration.sampleRate = monitor->sampleRate;
        configuration.channels = 1;
        configuration.blockFrames = static_cast<std::uint32_t>(
            std::max(1.0, std::round(monitor->sampleRate * standbyFragmentSeconds)));
        configuration.discardsAudio = true;
        configuration.streamName = "Talmeric Standby Monitor";
        auto result =
            openCaptureStream(configuration, [this](PulseAudioCaptureStream::Event event) {
                if (event == PulseAudioCaptureStream::Event::failed) scheduleStandbyUpdate();
            });
        standbyLogger().info(LogMessage("standby stream opened sink=", pub(monitor->name),
                                 " failed=", pub(!result.stream)));
        // A sink that went meanwhile: the commit that says so updates the standbys again.
        if (!result.stream) continue;
        result.stream->start();
        MainLoopLock loop(mainloop_);
        taps_->standbys[sink] = std::move(result.stream);
    }
}

}  // namespace talmeric
