// Draining the sources every 5 ms, the signal windows and the counters of every source, and
// the periodic snapshot once a second.
#include <algorithm>

#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"

namespace talmeric {

// Both timers reach the session through a weak pointer, so they do not keep it alive, and a tick
// that comes after its end does nothing. A tick that does find the session holds it until the work
// is done.
void DeviceWatchObserveSession::installTimers() {
    if (!timersEnabled_) return;
    const std::weak_ptr<DeviceWatchObserveSession> weakSelf = weak_from_this();
    drainTimer_ = std::make_unique<RepeatingTimer>(queue_, [weakSelf] {
        if (const auto self = weakSelf.lock()) self->drainTick();
    });
    snapshotTimer_ = std::make_unique<RepeatingTimer>(queue_, [weakSelf] {
        if (const auto self = weakSelf.lock()) self->periodicSnapshot();
    });
    // Timer start times come from the real host clock, not from the injected `hostTime`. The first
    // drain is due at once, the first snapshot one full interval later, when there is something to
    // report.
    const HostTime now = HostClock::now();
    drainTimer_->schedule(now, drainInterval);
    snapshotTimer_->schedule(
        now + HostClock::fromNanos(std::chrono::nanoseconds(snapshotInterval).count()),
        snapshotInterval);
}

// Measures how late the drain timer runs, then empties the sources. Only these ticks move
// `lastDrainHostTime_`; the extra drains made by snapshots and event handlers do not. Ticks at 0,
// 5 and 25 ms therefore leave a maximum gap of 20 ms even if a device event drained at 15 ms.
void DeviceWatchObserveSession::drainTick() {
    queue_.assertCurrent();
    if (!active_) return;
    const HostTime now = dependencies_.hostTime();
    // `secondsBetween` may only be given ordered times, so a clock that stepped back adds no gap.
    // The earlier time still becomes the new baseline.
    if (lastDrainHostTime_ && now >= *lastDrainHostTime_) {
        maximumDrainGap_ =
            std::max(maximumDrainGap_, dependencies_.secondsBetween(*lastDrainHostTime_, now));
    }
    lastDrainHostTime_ = now;
    try {
        drainAll();
    } catch (...) {
        handlerFailed(std::current_exception());
    }
}

void DeviceWatchObserveSession::drainAll() {
    for (const Slot& slot : sources_) drain(*slot);
}

// Reads until the source has nothing more, reusing one buffer, so each chunk must be metered
// before the next read overwrites it. A gap is the time from one chunk's end to the next one's
// start: 480 frames at 48000 Hz starting at 0 ms end at 10 ms, and a chunk starting at 12 ms then
// gives a gap of 2 ms.
void DeviceWatchObserveSession::drain(SourceSlot& slot) {
    while (const auto chunk = slot.source->read(slot.samples)) {
        const HostTime hostTime = chunk->hostTime;
        // A chunk that starts before the previous one ended is not a gap: a stream that was
        // re-anchored may deliver overlapping times.
        if (slot.lastEndHostTime && hostTime >= *slot.lastEndHostTime) {
            slot.maxGapSeconds = std::max(
                slot.maxGapSeconds, dependencies_.secondsBetween(*slot.lastEndHostTime, hostTime));
        }
        if (!slot.firstHostTime) slot.firstHostTime = hostTime;
        slot.lastHostTime = hostTime;
        // A chunk whose end cannot be timed (no usable rate) leaves the next gap unmeasured.
        slot.lastEndHostTime =
            dependencies_.addDuration(hostTime, chunk->frameCount, chunk->sampleRate);
        slot.currentSampleRate = chunk->sampleRate;
        slot.blockCount += 1;
        slot.frameCount += chunk->frameCount;
        // An empty chunk still counts as a block and moves the times, but gives the meter nothing
        // to measure. The check also keeps a negative count away from the unsigned cast below.
        if (chunk->frameCount > 0) {
            // `first` requires a count within the span, so the chunk's own figure is capped at the
            // buffer size.
            const auto frames =
                std::min(static_cast<std::size_t>(chunk->frameCount), slot.samples.size());
            slot.signalMeter.record(std::span<const float>(slot.samples).first(frames), hostTime);
        }
    }
}

// Writes two lines per tick, the signal windows first and then the "periodic" line with the device
// state. The drain comes before both, so they cover the audio delivered up to this tick.
void DeviceWatchObserveSession::periodicSnapshot() {
    queue_.assertCurrent();
    if (!active_) return;
    try {
        drainAll();
        recordSignalWindows("signalWindow");
        periodicSnapshotCount_ += 1;
        DeviceWatchEvent event = switchEvent("periodic");
        // The count is raised before this test, so with a value of 5 the processes are read on
        // snapshots 5, 10 and so on, not on the first. The other lines leave the field unset.
        if (periodicSnapshotCount_ % outputProcessesEvery == 0) {
            event.outputProcesses = dependencies_.outputProcesses();
        }
        recordWithState(std::move(event), dependencies_.deviceMonitor->snapshot());
    } catch (...) {
        handlerFailed(std::current_exception());
    }
}

// Puts the windows of all held sources into a single line, in the order the sources were started.
// With no sources the line is still written, with an empty list.
void DeviceWatchObserveSession::recordSignalWindows(const char* name) {
    std::vector<DeviceWatchSignalWindow> windows;
    windows.reserve(sources_.size());
    for (const Slot& slot : sources_) {
        DeviceWatchSignalWindow window = slot->signalMeter.takeWindow(dependencies_.secondsBetween);
        window.source = slot->sourceName;
        window.composition = slot->composition;
        window.generation = 0;
        window.systemFrequency = systemFrequency(*slot);
        windows.push_back(std::move(window));
    }
    DeviceWatchEvent event = switchEvent(name);
    event.signalWindows = std::move(windows);
    record(std::move(event));
}

std::vector<DeviceWatchSourceSnapshot> DeviceWatchObserveSession::snapshots() {
    std::vector<DeviceWatchSourceSnapshot> result;
    result.reserve(sources_.size());
    for (const Slot& slot : sources_) result.push_back(snapshot(*slot));
    // Sorting by "source/composition" makes the order independent of which source started first:
    // "systemAudio/built-in-output" comes after a plain "systemAudio". Equal keys keep their start
    // order.
    const auto key = [](const DeviceWatchSourceSnapshot& item) {
        return item.composition ? item.source + "/" + *item.composition : item.source;
    };
    std::stable_sort(result.begin(), result.end(),
                     [&](const auto& lhs, const auto& rhs) { return key(lhs) < key(rhs); });
    return result;
}

DeviceWatchSourceSnapshot DeviceWatchObserveSession::snapshot(SourceSlot& slot) {
    DeviceWatchSourceSnapshot result;
    result.source = slot.sourceName;
    result.composition = slot.composition;
    result.generation = 0;
    if (slot.diagnostics != nullptr) {
        if (auto format = slot.diagnostics->preparedFormat()) slot.lastFormat = format;
        result.format = slot.lastFormat;
        result.voiceProcessingEnabled = slot.diagnostics->voiceProcessingEnabled();
    }
    result.systemFrequency = systemFrequency(slot);
    result.blockCount = slot.blockCount;
    result.frameCount = slot.frameCount;
    result.firstBlockHostTime = slot.firstHostTime;
    result.lastBlockHostTime = slot.lastHostTime;
    result.lastBlockEndHostTime = slot.lastEndHostTime;
    result.currentSampleRate = slot.currentSampleRate;
    result.maxInterblockGapSeconds = slot.maxGapSeconds;
    result.overflowCount = slot.source->overflowCount();
    return result;
}

std::optional<SystemCaptureRates> DeviceWatchObserveSession::systemFrequency(SourceSlot& slot) {
    if (slot.systemDiagnostics == nullptr) return std::nullopt;
    SystemCaptureRates reading = slot.systemDiagnostics->frequencyDiagnostics();
    if (!reading.error) {
        slot.lastSystemFrequency = reading;
        return reading;
    }
    // A read that fails after a good one says nothing new about the rates.
    if (slot.lastSystemFrequency) return slot.lastSystemFrequency;
    return reading;
}

}  // namespace talmeric
