// The rules a device-watch journal keeps; the first one broken makes it corrupt.
#include <cmath>
#include <limits>

#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"

namespace talmeric {
namespace {

// Never returns, so the code after a failed check may take the rule as kept.
[[noreturn]] void corrupt(const DeviceWatchEvent& event, const std::string& problem) {
    throw DeviceWatchFileError(DeviceWatchFileError::Kind::corruptFile,
                               "device-watch journal is corrupt at sequence " +
                                   std::to_string(event.sequence) + ": " + problem);
}

// Builds the same text as the keys in the summary, so a message names a source just as the report
// does.
std::string keyOf(const std::string& source, const std::optional<std::string>& composition) {
    return composition ? source + "/" + *composition : source;
}

// Zero passes. The finite test is there for infinity, which `>= 0` alone would let through; NaN
// fails both.
bool isDuration(double value) {
    return std::isfinite(value) && value >= 0;
}
// Zero is refused, unlike in isDuration: the real rate later serves as a divisor in
// frequencySummary.
bool isRate(double value) {
    return std::isfinite(value) && value > 0;
}
bool isAbsentOrRate(const std::optional<double>& value) {
    return !value || isRate(*value);
}

void validateFrequency(const DeviceWatchEvent& event, const std::string& where,
                       const SystemCaptureRates& frequency) {
    const std::pair<const char*, const std::optional<double>*> rates[] = {
        {"tapSampleRate", &frequency.tapSampleRate},
        {"aggregateNominalSampleRate", &frequency.aggregateNominalSampleRate},
        {"selectedSampleRate", &frequency.selectedSampleRate},
    };
    for (const auto& [name, rate] : rates) {
        if (!isAbsentOrRate(*rate)) corrupt(event, where + ": " + name + " is not a positive rate");
    }
    for (const auto& stream : frequency.inputStreams) {
        const std::string streamName = where + ": input stream " + std::to_string(stream.id);
        if (!isRate(stream.sampleRate)) {
            corrupt(event, streamName + " has no positive sample rate");
        }
        if (stream.channels == 0) corrupt(event, streamName + " has 0 channels");
    }
}

void validateWindow(const DeviceWatchEvent& event, const DeviceWatchSignalWindow& window) {
    const std::string where = "signal window " + keyOf(window.source, window.composition);
    if (window.frameCount < 0) corrupt(event, where + ": frameCount is negative");
    if (window.chunkCount < 0) corrupt(event, where + ": chunkCount is negative");
    // Frames and chunks are zero together or positive together: 480 frames in 0 chunks and 0
    // frames in 3 chunks are both refused. Negative counts are gone by now, so non-zero means
    // positive.
    if ((window.frameCount == 0) != (window.chunkCount == 0)) {
        corrupt(event, where + ": " + std::to_string(window.frameCount) + " frames in " +
                           std::to_string(window.chunkCount) + " chunks");
    }
    if (window.frameCount == 0 && window.isDigitalSilence) {
        corrupt(event, where + ": digital silence without frames");
    }
    // Levels must be finite in empty windows too. A NaN in a window with frames would upset the
    // sort inside median.
    if (!std::isfinite(window.peakDBFS)) corrupt(event, where + ": peakDBFS is not finite");
    if (!std::isfinite(window.rmsDBFS)) corrupt(event, where + ": rmsDBFS is not finite");
    if (!isAbsentOrRate(window.realSampleRate)) {
        corrupt(event, where + ": realSampleRate is not a positive rate");
    }
    if (window.systemFrequency) validateFrequency(event, where, *window.systemFrequency);
}

// Host times are not checked here; appendGaps compares them itself and skips pairs that are
// missing or out of order.
void validateSnapshot(const DeviceWatchEvent& event, const DeviceWatchSourceSnapshot& snapshot) {
    const std::string where = "source " + keyOf(snapshot.source, snapshot.composition);
    if (!isDuration(snapshot.maxInterblockGapSeconds)) {
        corrupt(event, where + ": maxInterblockGapSeconds is negative or not finite");
    }
    if (!isAbsentOrRate(snapshot.currentSampleRate)) {
        corrupt(event, where + ": currentSampleRate is not a positive rate");
    }
    // Zero is a valid count: flows reads a blockCount of 0 as no frames before the switch.
    if (snapshot.overflowCount < 0) corrupt(event, where + ": overflowCount is negative");
    if (snapshot.blockCount < 0) corrupt(event, where + ": blockCount is negative");
    if (snapshot.frameCount < 0) corrupt(event, where + ": frameCount is negative");
}

// The schema version comes first, so a record of another version is reported as that and not for
// some odd field value. Nested windows and snapshots follow the record's own fields, which settles
// the problem named when there are several.
void validateEvent(const DeviceWatchEvent& event) {
    if (event.schemaVersion != 1) {
        corrupt(event, "schemaVersion " + std::to_string(event.schemaVersion) + " is not 1");
    }
    if (!isDuration(event.elapsedSeconds)) {
        corrupt(event, "elapsedSeconds is negative or not finite");
    }
    // An absent duration passes. Those present must not be negative, because summarize takes their
    // maximum starting from 0.
    if (event.lifecycleDurationMs && !isDuration(*event.lifecycleDurationMs)) {
        corrupt(event, "lifecycleDurationMs is negative or not finite");
    }
    if (event.drainGapSeconds && !isDuration(*event.drainGapSeconds)) {
        corrupt(event, "drainGapSeconds is negative or not finite");
    }
    if (event.signalWindows) {
        for (const auto& window : *event.signalWindows) validateWindow(event, window);
    }
    if (event.sources) {
        for (const auto& snapshot : *event.sources) validateSnapshot(event, snapshot);
    }
}

}  // namespace

// Walks the journal once, comparing each record with the one before. A record's own values are
// checked before its place in the order, so a record that breaks both kinds of rule is reported
// for its values.
void DeviceWatchSummary::validate(const std::vector<DeviceWatchEvent>& events) {
    // Without a record there is no sequence number to name, so this case cannot go through
    // corrupt().
    if (events.empty()) {
        throw DeviceWatchFileError(DeviceWatchFileError::Kind::corruptFile,
                                   "device-watch journal is corrupt: it holds no records");
    }
    const DeviceWatchEvent* previous = nullptr;
    for (const DeviceWatchEvent& event : events) {
        validateEvent(event);
        // The first record has nothing to follow, so a journal may begin at any sequence number.
        if (previous != nullptr) {
            // The largest sequence number has no successor: the comparison below must not
            // wrap around to 0.
            if (previous->sequence == std::numeric_limits<std::uint64_t>::max() ||
                event.sequence != previous->sequence + 1) {
                // Repeats, steps back and holes all land here: 9 after 7 is reported as corrupt at
                // sequence 9, with 7 as the previous one.
                corrupt(event,
                        "the previous record has sequence " + std::to_string(previous->sequence));
            }
            // Equal host times pass; only a step back is refused.
            if (event.hostTime < previous->hostTime) {
                corrupt(event, "hostTime " + std::to_string(event.hostTime) +
                                   " is before the previous record's " +
                                   std::to_string(previous->hostTime));
            }
        }
        previous = &event;
    }
}

}  // namespace talmeric
