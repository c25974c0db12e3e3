// The standby streams: a stream on the monitor of each sink that plays while a default-
// following tap records another one, so that a switch of the default output finds that sink
// rendering no further ahead than one short fragment.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/Internal/PulseAudioTapObjects.hpp"

namespace talmeric {

namespace {

// How far ahead a standby stream lets its sink render: the most a switch onto that sink loses
// of it. Each fragment wakes the main loop once.
constexpr double standbyFragmentSeconds = 0.05;
// A standby no longer wanted stays this long: the tap it stands in for may still be on its way
// back to that sink (a move the server made, then ours), and a sink left without a short
// stream at once renders far ahead again.
constexpr std::chrono::nanoseconds standbyLinger = std::chrono::seconds(1);

const Logger& standbyLogger() {
    static const Logger instance("talmeric", "sound-server");
    return instance;
}

}  // namespace

void PulseAudioHardware::scheduleStandbyUpdate(std::chrono::nanoseconds delay) {
    MutexLock guard(taps_->lock);
    if (!taps_->followQueue) return;
    taps_->followQueue->asyncAfter(delay, [this] { updateStandbyStreams(); });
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
    // With no microphone left the server's default source is the default sink's monitor, the
    // one the tap records; a microphone that comes back takes the monitor's streams along with
    // it, the tap among them, until the tap is moved back. Its sink keeps a standby meanwhile.
    // A sink whose monitor something else reads already runs at that reader's latency: a
    // standby there would only move the timing of what is recorded through it.
    const bool monitorIsDefaultSource = state.defaultInput == kAudioObjectUnknown;
    for (const AudioObjectID sink : state.playingSinks) {
        const bool isDefault = sink == state.defaultOutput;
        const bool isRead =
            std::binary_search(state.readSinks.begin(), state.readSinks.end(), sink);
        if ((!isDefault || monitorIsDefaultSource) && !isRead && state.monitorOf(sink)) {
            sinks.push_back(sink);
        }
    }
    return sinks;
}

void PulseAudioHardware::updateStandbyStreams() {
    const PulseAudioServerState state = currentState();
    const std::vector<AudioObjectID> wanted = wantedStandbySinks(state);
    const HostTime now = HostClock::now();
    std::vector<std::unique_ptr<PulseAudioCaptureStream>> released;
    std::vector<AudioObjectID> missing;
    bool lingering = false;
    {
        MainLoopLock loop(mainloop_);
        auto& standbys = taps_->standbys;
        for (auto entry = standbys.begin(); entry != standbys.end();) {
            TapObjects::Standby& standby = entry->second;
            const bool failed = !standby.stream->handleLocked();
            if (!failed && std::binary_search(wanted.begin(), wanted.end(), entry->first)) {
                standby.unwantedSince.reset();
                ++entry;
                continue;
            }
            if (!standby.unwantedSince) standby.unwantedSince = now;
            if (!failed &&
                now - *standby.unwantedSince <
                    HostClock::fromNanos(static_cast<std::uint64_t>(standbyLinger.count()))) {
                lingering = true;
                ++entry;
                continue;
            }
            standbyLogger().info(LogMessage(
                "standby stream closed sink=", pub(standby.stream->configuration().sourceName),
                " failed=", pub(failed)));
            standby.stream->release();
            released.push_back(std::move(standby.stream));
            entry = standbys.erase(entry);
        }
        for (const AudioObjectID sink : wanted) {
            if (!standbys.contains(sink)) missing.push_back(sink);
        }
    }
    released.clear();  // their ends are logged, outside the main loop's lock
    if (lingering) scheduleStandbyUpdate(standbyLinger);
    for (const AudioObjectID sink : missing) openStandbyStream(state, sink);
}

void PulseAudioHardware::openStandbyStream(const PulseAudioServerState& state, AudioObjectID sink) {
    const PulseAudioServerState::Device* monitor = state.monitorOf(sink);
    PulseAudioCaptureStream::Configuration configuration;
    configuration.sourceName = monitor->name;
    configuration.sampleRate = monitor->sampleRate;
    configuration.channels = 1;
    configuration.blockFrames = static_cast<std::uint32_t>(
        std::max(1.0, std::round(monitor->sampleRate * standbyFragmentSeconds)));
    configuration.discardsAudio = true;
    configuration.streamName = "Talmeric Standby Monitor";
    auto result = openCaptureStream(configuration, [this](PulseAudioCaptureStream::Event event) {
        if (event == PulseAudioCaptureStream::Event::failed) scheduleStandbyUpdate();
    });
    standbyLogger().info(LogMessage("standby stream opened sink=", pub(monitor->name),
                                    " failed=", pub(!result.stream)));
    // A sink that went meanwhile: the commit that says so updates the standbys again.
    if (!result.stream) return;
    result.stream->start();
    MainLoopLock loop(mainloop_);
    taps_->standbys[sink] = TapObjects::Standby{std::move(result.stream), std::nullopt};
}

}  // namespace talmeric
