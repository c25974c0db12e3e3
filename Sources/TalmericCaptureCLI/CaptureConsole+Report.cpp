// The console's texts: the report of a stopped recording, its exit status and event lines.
#include <cmath>
#include <cstdio>
#include <ostream>

#include "TalmericCaptureCLI/CaptureConsole.hpp"
#include "TalmericProgram/SourceStatusLine.hpp"

namespace talmeric {

namespace {

// 48 frames make one millisecond of the 48 kHz timeline.
constexpr double framesPerMillisecond = 48.0;

// C printf formatting, so that a silent channel's peak prints as "-inf".
std::string format(const char* pattern, double value) {
    // Room for 63 characters and the terminator; snprintf cuts a longer result short. The pattern
    // must take exactly one double.
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::vector<std::string> CaptureConsole::reportLines(const StopResult& result) {
    const auto& statistics = result.statistics;
    // Positive when the left channel has more frames: 48480 against 48000 gives 480, printed as
    // deltaMs=10.000.
    const std::int64_t frameDifference = statistics.leftFrames - statistics.rightFrames;
    std::vector<std::string> lines{
        "Path: " + result.path.string(),
        format("Duration: %.3f s", result.durationSeconds),
        format("L peak: %.2f dBFS", statistics.leftPeakDBFS),
        format("R peak: %.2f dBFS", statistics.rightPeakDBFS),
        "micFrames=" + std::to_string(statistics.leftFrames) +
            " tapFrames=" + std::to_string(statistics.rightFrames) + " " +
            format("deltaMs=%.3f", static_cast<double>(frameDifference) / framesPerMillisecond),
        "micLate=" + std::to_string(statistics.leftLateFrames) +
            " micOverflow=" + std::to_string(statistics.microphoneOverflowCount) +
            " tapLate=" + std::to_string(statistics.rightLateFrames) +
            " tapOverflow=" + std::to_string(statistics.systemOverflowCount),
    };
    // Only negative infinity counts as silent. A very quiet channel with a finite peak, say -120
    // dBFS, gets no warning.
    const auto silent = [](double peak) { return std::isinf(peak) && peak < 0; };
    if (silent(statistics.rightPeakDBFS)) lines.emplace_back(rightSilentWarning);
    if (silent(statistics.leftPeakDBFS)) lines.emplace_back(leftSilentWarning);
    return lines;
}

// The first match wins: a teardown error gives 3 even for a finalized file with data loss. It
// takes no lock itself; stopAndReport holds outputMutex around the call so that the teardown line
// stays whole.
std::int32_t CaptureConsole::exitStatus(const StopResult& result, std::ostream& errors) {
    if (result.statistics.lifecycleError) {
        errors << "talmeric-capture: teardown: " << *result.statistics.lifecycleError << '\n'
               << std::flush;
        return 3;
    }
    if (!result.finalized) return 3;
    return result.statistics.hasDataLoss() ? 4 : 0;
}

std::int32_t CaptureConsole::report(const RecordingEvent& event) {
    if (const auto* status = std::get_if<RecordingEvent::SourceStatus>(&event.value)) {
        printLine(sourceStatusLine(*status));
        return 0;
    }
    const auto& ended = std::get<RecordingEvent::CaptureEnded>(event.value);
    const bool finalized = ended.result && ended.result->finalized;
    MutexLock lock(shared_->outputMutex);
    *environment_.errors << "talmeric-capture: captureEnded id=" << ended.id.uuidString()
                         << " finalized=" << (finalized ? "true" : "false") << ": "
                         << ended.error.description() << '\n'
                         << std::flush;
    return 3;
}

}  // namespace talmeric
