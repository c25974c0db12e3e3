// Condensing validated journal records into a summary report.
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"

namespace talmeric {
namespace {

using Events = std::vector<DeviceWatchEvent>;
using Snapshots = std::vector<DeviceWatchSourceSnapshot>;
using Windows = std::vector<const DeviceWatchSignalWindow*>;

// A composition is appended after a slash, so one source recorded under two compositions counts as
// two: source "tap" with composition "a" gives "tap/a", without one just "tap". Flows, generation
// histories and overflow maxima are all grouped by this key.
std::string sourceKey(const DeviceWatchSourceSnapshot& snapshot) {
    return snapshot.composition ? snapshot.source + "/" + *snapshot.composition : snapshot.source;
}

// Same form as sourceKey, so signal windows and snapshots of a source sort alike in the report,
// though the two are grouped in separate maps.
std::string signalKey(const DeviceWatchSignalWindow& window) {
    return window.composition ? window.source + "/" + *window.composition : window.source;
}

// Sorts its own copy. With an even count the two middle values are averaged: {10, 1, 4, 3} sorts
// to {1, 3, 4, 10}, `middle` is 2, and the result is (3 + 4) / 2 = 3.5. The values must not be
// NaN, which would break the ordering std::sort needs; validate has already refused such levels
// and rates.
std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

// ---- Switches ----

// Where each switch number first appears, and the sources in effect there.
struct SwitchStart {
    std::int64_t id;
    std::size_t first;        // index of the first event with this switch number
    const Snapshots* before;  // the sources at or before `first`; null when none
    std::vector<std::string> eventOrder;
};

// Absent parts are left out together with their colon, so an event "route" with source "mic" and
// message "ok" reads "route:mic:ok", and without a source "route:ok".
std::string eventOrderEntry(const DeviceWatchEvent& event) {
    std::string entry = event.event;
    if (event.source) entry += ":" + *event.source;
    if (event.message) entry += ":" + *event.message;
    return entry;
}

// One pass over the events: switch numbers in order of first appearance, each with its
// event order and the nearest sources at or before its first event.
std::vector<SwitchStart> switchStarts(const Events& events) {
    std::vector<SwitchStart> starts;
    std::unordered_map<std::int64_t, std::size_t> positionByID;
    // Points into `events`, as does SwitchStart::before, so the events must outlive the result.
    const Snapshots* latestSources = nullptr;
    for (std::size_t index = 0; index < events.size(); ++index) {
        const DeviceWatchEvent& event = events[index];
        // Updated before the switch number is looked at: events without a number still move the
        // baseline, and a switch whose first event lists sources starts from that very list.
        if (event.sources) latestSources = &*event.sources;
        if (!event.switchID) continue;
        // The index offered here is the slot the push_back below fills. For a number already seen
        // try_emplace keeps the old slot, so an event that returns to an earlier switch number
        // still joins that switch's order.
        auto [found, isNew] = positionByID.try_emplace(*event.switchID, starts.size());
        if (isNew) starts.push_back(SwitchStart{*event.switchID, index, latestSources, {}});
        starts[found->second].eventOrder.push_back(eventOrderEntry(event));
    }
    return starts;
}

// Yields one flow per entry in `before`, sorted by key; a source that appears only in `after` gets
// none.
std::vector<DeviceWatchFlowSummary> flows(const Snapshots& before, const Snapshots& after) {
    // The writer never lists a source twice in one snapshot list; if a file does, the later
    // entry stands for the source.
    std::map<std::string, const DeviceWatchSourceSnapshot*> afterByKey;
    for (const auto& snapshot : after) afterByKey[sourceKey(snapshot)] = &snapshot;

    std::vector<std::pair<std::string, const DeviceWatchSourceSnapshot*>> ordered;
    for (const auto& snapshot : before) ordered.emplace_back(sourceKey(snapshot), &snapshot);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; });

    std::vector<DeviceWatchFlowSummary> result;
    for (const auto& [key, p] : ordered) {
        const auto found = afterByKey.find(key);
        // A source gone from `after` is compared with itself, so framesAfter is false and the rate
        // after repeats the rate before.
        const DeviceWatchSourceSnapshot& c = found != afterByKey.end() ? *found->second : *p;
        // framesBefore asks whether any block had arrived by then, framesAfter whether more
        // arrived since: block counts 120 then 150 give true and true, 120 then 120 true and
        // false, 0 then 5 false and true.
        result.push_back(DeviceWatchFlowSummary{
            .source = p->source,
            .composition = p->composition,
            .framesBefore = p->blockCount > 0,
            .framesAfter = p->blockCount < c.blockCount,
            .sampleRateBefore = p->currentSampleRate,
            .sampleRateAfter = c.currentSampleRate,
        });
    }
    return result;
}

// The switch's events run from its first event up to the next event that carries another
// switch number; events without a number in between belong to it. The ranges of different
// switches never overlap, so finding all of them reads each event once.
DeviceWatchSwitchSummary summarizeSwitch(SwitchStart start, const Events& events) {
    const Snapshots empty;
    // With no sources at or before the switch there is nothing to compare from, so the flows come
    // out empty even when later events list sources.
    const Snapshots& before = start.before != nullptr ? *start.before : empty;
    const Snapshots* after = nullptr;
    for (std::size_t index = start.first; index < events.size(); ++index) {
        const DeviceWatchEvent& event = events[index];
        if (event.switchID && *event.switchID != start.id) break;
        // The last list in the range wins. The loop begins at the first event itself, so a lone
        // list there serves as both before and after, and a source listed once in it shows no new
        // frames.
        if (event.sources) after = &*event.sources;
    }
    const DeviceWatchEvent& first = events[start.first];
    return DeviceWatchSwitchSummary{
        .id = start.id,
        .eventOrder = std::move(start.eventOrder),
        .flows = flows(before, after != nullptr ? *after : before),
        .devices = first.devices,
        .micActivity = first.micActivity,
    };
}

// ---- Levels and rates ----

std::optional<DeviceWatchLevelSummary> levelSummary(const Windows& windows) {
    if (windows.empty()) return std::nullopt;
    DeviceWatchLevelSummary summary;
    summary.source = windows.front()->source;
    summary.composition = windows.front()->composition;
    // Counts empty windows too, unlike the medians below: frame counts 0, 4800 and 5000 give a
    // windowCount of 3 and a median of 4900 over the two windows with frames.
    summary.windowCount = static_cast<std::int64_t>(windows.size());
    std::vector<double> frames, chunks, peaks, rms;
    bool allSilent = true;
    for (const auto* window : windows) {
        if (window->frameCount <= 0) continue;  // an empty window says nothing of the level
        frames.push_back(static_cast<double>(window->frameCount));
        chunks.push_back(static_cast<double>(window->chunkCount));
        peaks.push_back(window->peakDBFS);
        rms.push_back(window->rmsDBFS);
        allSilent = allSilent && window->isDigitalSilence;
    }
    // Must be read before `frames` is moved into median below.
    summary.hasFrames = !frames.empty();
    // allSilent is still true when all windows were empty, so hasFrames must hold as well.
    summary.isDigitalSilence = summary.hasFrames && allSilent;
    summary.medianFrameCount = median(std::move(frames));
    summary.medianChunkCount = median(std::move(chunks));
    summary.medianPeakDBFS = median(std::move(peaks));
    summary.medianRMSDBFS = median(std::move(rms));
    return summary;
}

std::optional<DeviceWatchFrequencySummary> frequencySummary(const Windows& windows) {
    std::vector<double> tap, nominal, selected, real;
    const SystemCaptureRates* latest = nullptr;
    for (const auto* window : windows) {
        if (window->realSampleRate) real.push_back(*window->realSampleRate);
        if (!window->systemFrequency) continue;
        latest = &*window->systemFrequency;
        if (latest->tapSampleRate) tap.push_back(*latest->tapSampleRate);
        if (latest->aggregateNominalSampleRate) {
            nominal.push_back(*latest->aggregateNominalSampleRate);
        }
        if (latest->selectedSampleRate) selected.push_back(*latest->selectedSampleRate);
    }
    if (latest == nullptr) return std::nullopt;

    DeviceWatchFrequencySummary summary;
    summary.source = windows.front()->source;
    summary.composition = windows.front()->composition;
    summary.tapSampleRate = median(std::move(tap));
    summary.aggregateNominalSampleRate = median(std::move(nominal));
    summary.selectedSampleRate = median(std::move(selected));
    summary.realSampleRate = median(std::move(real));
    summary.inputStreams = latest->inputStreams;
    if (summary.selectedSampleRate && summary.realSampleRate && *summary.realSampleRate > 0) {
        const double real = *summary.realSampleRate;
        // Exactly one percent away still counts as a match.
        summary.labelMatchesRealWithinOnePercent =
            std::abs(*summary.selectedSampleRate - real) / real <= 0.01;
    }
    return summary;
}

// ---- Generations ----

// Per source key: the latest snapshot of each generation, and the latest of all.
struct SourceHistory {
    // Ordered by generation number, so that appendGaps can compare neighbours. The pointers, like
    // `latest`, refer to the caller's events and own nothing.
    std::map<std::int64_t, const DeviceWatchSourceSnapshot*> byGeneration;
    // Latest by place in the journal, which need not be the highest generation.
    const DeviceWatchSourceSnapshot* latest = nullptr;
};

void appendGaps(std::vector<DeviceWatchGapSummary>& gaps, const SourceHistory& history,
                const DeviceWatchSummary::SecondsBetween& secondsBetween) {
    const DeviceWatchSourceSnapshot* previous = nullptr;
    for (const auto& [generation, next] : history.byGeneration) {
        // Both times must be present and in order, since secondsBetween may be called only with
        // later >= earlier. Overlapping generations yield no gap, while equal times still yield an
        // entry.
        if (previous != nullptr && previous->lastBlockEndHostTime && next->firstBlockHostTime &&
            *next->firstBlockHostTime >= *previous->lastBlockEndHostTime) {
            gaps.push_back(DeviceWatchGapSummary{
                .source = next->source,
                .composition = next->composition,
                .fromGeneration = previous->generation,
                .toGeneration = next->generation,
                .seconds =
                    secondsBetween(*previous->lastBlockEndHostTime, *next->firstBlockHostTime),
            });
        }
        // Advances even when no gap was recorded, so a gap never reaches across a recorded
        // generation: if 2 lacks its times, 1 and 3 are not compared. Numbers may skip, though: 2
        // and 4 are neighbours when 3 does not appear.
        previous = next;
    }
}

}  // namespace

DeviceWatchSummaryReport DeviceWatchSummary::summarize(const Events& events,
                                                       const SecondsBetween& secondsBetween) {
    validate(events);
    DeviceWatchSummaryReport report;

    for (auto& start : switchStarts(events)) {
        report.switches.push_back(summarizeSwitch(std::move(start), events));
    }

    std::map<std::string, SourceHistory> sources;
    std::map<std::string, Windows> windows;
    std::unordered_set<AudioOutputProcess> processes;
    const DeviceWatchEvent* start = nullptr;
    const std::string* micMode = nullptr;
    for (const DeviceWatchEvent& event : events) {
        if (event.source && event.lifecycleStep && event.lifecycleDurationMs) {
            double& longest =
                report.lifecycleMaxMs.try_emplace(*event.source + "." + *event.lifecycleStep, 0.0)
                    .first->second;
            longest = std::max(longest, *event.lifecycleDurationMs);
        }
        if (event.drainGapSeconds) {
            report.maximumDrainGapSeconds =
                std::max(report.maximumDrainGapSeconds.value_or(0.0), *event.drainGapSeconds);
        }
        if (event.sources) {
            for (const auto& snapshot : *event.sources) {
                const std::string key = sourceKey(snapshot);
                std::int64_t& overflow =
                    report.maximumOverflowBySource.try_emplace(key, 0).first->second;
                overflow = std::max(overflow, snapshot.overflowCount);
                SourceHistory& history = sources[key];
                history.byGeneration[snapshot.generation] = &snapshot;
                history.latest = &snapshot;
            }
        }
        if (event.signalWindows) {
            for (const auto& window : *event.signalWindows) {
                windows[signalKey(window)].push_back(&window);
            }
        }
        if (event.outputProcesses) {
            processes.insert(event.outputProcesses->begin(), event.outputProcesses->end());
        }
        if (start == nullptr && event.event == "start") start = &event;
        if (!micMode && event.micMode) micMode = &*event.micMode;
    }

    for (const auto& [key, keyWindows] : windows) {
        if (auto level = levelSummary(keyWindows)) report.levels.push_back(std::move(*level));
        if (auto rates = frequencySummary(keyWindows)) {
            report.frequencies.push_back(std::move(*rates));
        }
    }
    for (const auto& [key, history] : sources) {
        appendGaps(report.generationGaps, history, secondsBetween);
        report.sourceFinalStates.push_back(*history.latest);
    }
    if (micMode != nullptr) report.micMode = *micMode;
    if (start != nullptr) {
        report.initialDevices = start->devices;
        report.initialMicActivity = start->micActivity;
    }
    report.outputProcesses.assign(processes.begin(), processes.end());
    std::sort(report.outputProcesses.begin(), report.outputProcesses.end(),
              [](const AudioOutputProcess& lhs, const AudioOutputProcess& rhs) {
                  return std::tie(lhs.bundleID, lhs.pid) < std::tie(rhs.bundleID, rhs.pid);
              });
    return report;
}

}  // namespace talmeric
