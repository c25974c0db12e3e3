#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

namespace talmeric {

// The facts a device-watch journal condenses to (made by `DeviceWatchSummary`). Keys of
// sources and windows are the source name, then "/" and the composition when there is one.
// All records compare equal member by member.

// How one source fared across a device switch.
struct DeviceWatchFlowSummary {
    std::string source;
    std::optional<std::string> composition;
    bool framesBefore = false;  // the source had delivered chunks before the switch
    bool framesAfter = false;   // chunks kept arriving after it
    std::optional<double> sampleRateBefore;
    std::optional<double> sampleRateAfter;

    bool operator==(const DeviceWatchFlowSummary&) const = default;
};

// What happened around one device switch.
struct DeviceWatchSwitchSummary {
    std::int64_t id = 0;  // the switch number
    // Per event of the switch, in file order: its name, source and message, joined by ":".
    std::vector<std::string> eventOrder;
    std::vector<DeviceWatchFlowSummary> flows;  // in source-key order
    std::optional<DefaultAudioDevices> devices;
    std::optional<DeviceWatchMicActivity> micActivity;

    bool operator==(const DeviceWatchSwitchSummary&) const = default;
};

// The time between two consecutive generations of a source.
struct DeviceWatchGapSummary {
    std::string source;
    std::optional<std::string> composition;
    std::int64_t fromGeneration = 0;
    std::int64_t toGeneration = 0;
    double seconds = 0;

    bool operator==(const DeviceWatchGapSummary&) const = default;
};

// The level of one source over the run. Medians cover the windows with frames only.
struct DeviceWatchLevelSummary {
    std::string source;
    std::optional<std::string> composition;
    std::int64_t windowCount = 0;
    bool hasFrames = false;
    std::optional<double> medianFrameCount;
    std::optional<double> medianChunkCount;
    std::optional<double> medianPeakDBFS;
    std::optional<double> medianRMSDBFS;
    bool isDigitalSilence = false;  // every window with frames was digital silence

    bool operator==(const DeviceWatchLevelSummary&) const = default;
};

// The rates of one system-audio source over the run, as medians.
struct DeviceWatchFrequencySummary {
    std::string source;
    std::optional<std::string> composition;
    std::optional<double> tapSampleRate;
    std::optional<double> aggregateNominalSampleRate;
    std::optional<double> selectedSampleRate;
    std::optional<double> realSampleRate;
    std::vector<SystemCaptureStream> inputStreams;  // of the latest reading
    // |selected - real| / real <= 1%; absent without both medians or with a real rate of 0.
    std::optional<bool> labelMatchesRealWithinOnePercent;

    bool operator==(const DeviceWatchFrequencySummary&) const = default;
};

struct DeviceWatchSummaryReport {
    std::optional<DefaultAudioDevices> initialDevices;         // of the first "start" event
    std::optional<DeviceWatchMicActivity> initialMicActivity;  // of the first "start" event
    std::vector<DeviceWatchSwitchSummary> switches;            // in order of first appearance
    std::map<std::string, double> lifecycleMaxMs;              // "source.step" -> longest duration
    std::optional<double> maximumDrainGapSeconds;
    std::map<std::string, std::int64_t> maximumOverflowBySource;  // by source key
    std::vector<DeviceWatchGapSummary> generationGaps;
    std::vector<DeviceWatchSourceSnapshot> sourceFinalStates;  // latest per key, key order
    std::string micMode = "unknown";
    std::vector<DeviceWatchLevelSummary> levels;           // by signal key
    std::vector<DeviceWatchFrequencySummary> frequencies;  // by signal key
    std::vector<AudioOutputProcess> outputProcesses;       // by bundleID, then pid

    bool operator==(const DeviceWatchSummaryReport&) const = default;

    // The report as terse "key=value" text lines, without line breaks, in a fixed order
    // meant for reading and for text tools. Absent numbers read "N/A".
    std::vector<std::string> lines() const;
};

}  // namespace talmeric
