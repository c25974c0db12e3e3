#include "TalmericCapture/DeviceWatch/DeviceWatchSummaryReport.hpp"

#include <cstdio>

namespace talmeric {
namespace {

// `format` takes exactly one double ("%.2f", "lifecycle max …: %.3f ms").
std::string formatted(const char* format, double value) {
    char buffer[64];
    // snprintf returns the length the full text needs, without the terminator, even when it had to
    // cut the text short. A length of 64 therefore does not fit the 64 bytes, which is why the
    // test below is `<` and not `<=`.
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, length);
    // Only huge values get here (%.0f of 1e300 has 301 digits).
    std::string text(static_cast<std::size_t>(length), '\0');
    // The terminator lands on the string's own closing null at data()[size()], hence the + 1; with
    // plain size() the last character would be cut off.
    std::snprintf(text.data(), text.size() + 1, format, value);
    return text;
}

// Rounds to a whole number: 47999.6 prints as 48000.
std::string f0(std::optional<double> value) {
    return value ? formatted("%.0f", *value) : "N/A";
}
std::string f2(std::optional<double> value) {
    return value ? formatted("%.2f", *value) : "N/A";
}

std::string trueFalse(bool value) {
    return value ? "true" : "false";
}
std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// No parts give an empty string, and a single part gets no separator.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) text += separator;
        text += parts[index];
    }
    return text;
}

// Must stay in step with sourceKey in the summarizing code: overflow lines print keys built there,
// while source and gap lines build theirs here.
std::string key(const std::string& source, const std::optional<std::string>& composition) {
    return composition ? source + "/" + *composition : source;
}

std::string device(const AudioDeviceInfo& d) {
    if (d.error) return "error(" + *d.error + ")";
    return "id:" + (d.id ? std::to_string(*d.id) : "N/A") + ",uid:" + d.uid.value_or("N/A") +
           ",name:" + d.name.value_or("N/A") + ",rate:" + f0(d.nominalSampleRate) +
           ",alive:" + (d.isAlive ? trueFalse(*d.isAlive) : "N/A");
}

std::string devices(const DefaultAudioDevices& ds) {
    return "input=" + device(ds.input) + " output=" + device(ds.output) +
           " system-output=" + device(ds.systemOutput);
}

std::string micActivity(const DeviceWatchMicActivity& activity) {
    return activity.status + " " + joined(activity.applications, ",");
}

std::string inputStream(const SystemCaptureStream& stream) {
    return (stream.isSelected ? "*" : "") + std::to_string(stream.id) + ":" +
           f0(stream.sampleRate) + "Hz/" + std::to_string(stream.channels) + "ch";
}

// The window count includes empty windows, so a source can read "frames=no windows=4" with all its
// medians N/A.
std::string levelLine(const std::string& micMode, const DeviceWatchLevelSummary& level) {
    return "K7 mic=" + micMode + " source=" + key(level.source, level.composition) +
           " frames=" + yesNo(level.hasFrames) + " windows=" + std::to_string(level.windowCount) +
           " median-frames=" + f2(level.medianFrameCount) +
           " median-chunks=" + f2(level.medianChunkCount) + " peak=" + f2(level.medianPeakDBFS) +
           "dBFS rms=" + f2(level.medianRMSDBFS) +
           "dBFS digital-silence=" + yesNo(level.isDigitalSilence);
}

// The stream count stands before the bracket: two streams read "2[3:48000Hz/1ch,*4:44100Hz/2ch]",
// none read "0[]". A match of N/A means that there was no verdict, which is not the same as "no".
std::string frequencyLine(const std::string& micMode, const DeviceWatchFrequencySummary& f) {
    std::vector<std::string> streams;
    for (const auto& stream : f.inputStreams) streams.push_back(inputStream(stream));
    const std::string match =
        f.labelMatchesRealWithinOnePercent ? yesNo(*f.labelMatchesRealWithinOnePercent) : "N/A";
    return "K0 mic=" + micMode + " source=" + key(f.source, f.composition) +
           " tap=" + f0(f.tapSampleRate) + " nominal=" + f0(f.aggregateNominalSampleRate) +
           " streams=" + std::to_string(f.inputStreams.size()) + "[" + joined(streams, ",") +
           "] label=" + f0(f.selectedSampleRate) + " real=" + f0(f.realSampleRate) +
           " match-1pct=" + match;
}

// The events line is written for each switch; devices and mic activity appear only if the switch's
// first event carried them. Two events read "switch 2 events: stop:mic -> start:mic".
void appendSwitchLines(std::vector<std::string>& lines, const DeviceWatchSwitchSummary& s) {
    const std::string prefix = "switch " + std::to_string(s.id) + " ";
    lines.push_back(prefix + "events: " + joined(s.eventOrder, " -> "));
    if (s.devices) lines.push_back(prefix + "devices: " + devices(*s.devices));
    if (s.micActivity) lines.push_back(prefix + "mic-activity: " + micActivity(*s.micActivity));
    for (const auto& flow : s.flows) {
        lines.push_back(prefix + key(flow.source, flow.composition) +
                        ": frames-before=" + trueFalse(flow.framesBefore) + " frames-after=" +
                        trueFalse(flow.framesAfter) + " rate-before=" + f0(flow.sampleRateBefore) +
                        " rate-after=" + f0(flow.sampleRateAfter));
    }
}

// Adds no line at all for a source with neither a format nor a voice-processing state.
void appendSourceLines(std::vector<std::string>& lines, const DeviceWatchSourceSnapshot& s) {
    const std::string prefix = "source " + key(s.source, s.composition) + " ";
    if (s.format) {
        lines.push_back(prefix + "format: rate=" + f0(s.format->sampleRate) +
                        " channels=" + std::to_string(s.format->channels) +
                        " callback=" + std::to_string(s.format->callbackBufferFrames) +
                        " ring=" + std::to_string(s.format->ringFrameCapacity));
    }
    if (s.voiceProcessingEnabled) {
        lines.push_back(prefix + "voice-processing: " + trueFalse(*s.voiceProcessingEnabled));
    }
}

// Names and messages come from the journal and may hold control characters; printed raw, a
// line feed would split a line in two (or forge one) and an escape would reach the
// terminal. They are shown escaped so that every line stays one line of plain text.
std::string singleLine(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Plain char may be signed. Without the cast a byte such as 0xC2 could be negative, pass
        // for a control character below and index `hex` out of range.
        const auto byte = static_cast<unsigned char>(text[index]);
        // U+0085 is the bytes C2 85; U+2028 and U+2029 are E2 80 A8 and E2 80 A9, and masking with
        // 0xFE drops the lowest bit so that one test takes both. The index checks come first, so a
        // sequence cut off at the end of the text is not read past it.
        const bool unicodeBreak = (byte == 0xC2 && index + 1 < text.size() &&
                                   static_cast<unsigned char>(text[index + 1]) == 0x85) ||
                                  (byte == 0xE2 && index + 2 < text.size() &&
                                   static_cast<unsigned char>(text[index + 1]) == 0x80 &&
                                   (static_cast<unsigned char>(text[index + 2]) & 0xFE) == 0xA8);
        if (byte == '\n') {
            result += "\\n";
        } else if (byte == '\r') {
            result += "\\r";
        } else if (byte == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            result += "\\u00";
            result.push_back(hex[byte >> 4]);
            result.push_back(hex[byte & 0xF]);
        } else if (unicodeBreak) {
            result += byte == 0xC2                                          ? "\\u0085"
                      : static_cast<unsigned char>(text[index + 2]) == 0xA8 ? "\\u2028"
                                                                            : "\\u2029";
            // Skips the remaining one or two bytes of the sequence; the loop's own ++index then
            // moves on to the next character.
            index += byte == 0xC2 ? 1 : 2;
        } else {
            result.push_back(text[index]);
        }
    }
    return result;
}

}  // namespace

// The two opening lines and the drain line are written for each report; the other sections appear
// only when the report has data for them.
std::vector<std::string> DeviceWatchSummaryReport::lines() const {
    std::vector<std::string> lines{"Device-watch facts", "late: N/A"};
    if (initialDevices) lines.push_back("start devices: " + devices(*initialDevices));
    if (initialMicActivity) {
        lines.push_back("start mic-activity: " + micActivity(*initialMicActivity));
    }
    // Written in addition to the level lines below, not in place of them.
    if (micMode == "off") lines.push_back("K7 mic=off source=microphone frames=off");
    for (const auto& level : levels) lines.push_back(levelLine(micMode, level));
    for (const auto& frequency : frequencies) lines.push_back(frequencyLine(micMode, frequency));
    if (!outputProcesses.empty()) {
        std::vector<std::string> processes;
        for (const auto& process : outputProcesses) {
            processes.push_back(process.bundleID + "(pid=" + std::to_string(process.pid) + ")");
        }
        lines.push_back("output-processes: " + joined(processes, ","));
    }
    for (const auto& summary : switches) appendSwitchLines(lines, summary);
    for (const auto& snapshot : sourceFinalStates) appendSourceLines(lines, snapshot);
    for (const auto& [name, milliseconds] : lifecycleMaxMs) {
        // The name is data, never part of a format string.
        lines.push_back("lifecycle max " + name + ": " + formatted("%.3f ms", milliseconds));
    }
    // An absent maximum still gets its line, so "no gap measured" differs from a measured 0.000000
    // s.
    lines.push_back(maximumDrainGapSeconds ? formatted("drain max: %.6f s", *maximumDrainGapSeconds)
                                           : "drain max: N/A");
    for (const auto& [name, count] : maximumOverflowBySource) {
        lines.push_back("overflow max " + name + ": " + std::to_string(count));
    }
    for (const auto& gap : generationGaps) {
        lines.push_back("generation gap " + key(gap.source, gap.composition) + " g" +
                        std::to_string(gap.fromGeneration) + "->g" +
                        std::to_string(gap.toGeneration) + ": " + formatted("%.6f s", gap.seconds));
    }
    // Has to stay last, since a line added after this loop would miss the escaping. The fixed text
    // put in above holds no control characters, so only recorded text can change here.
    for (auto& line : lines) line = singleLine(line);
    return lines;
}

}  // namespace talmeric
