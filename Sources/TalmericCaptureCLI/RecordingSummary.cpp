#include "TalmericCaptureCLI/RecordingSummary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace talmeric {

namespace {

constexpr double timelineRate = 48000;

const char* sourceName(RecordingSource source) {
    return source == RecordingSource::microphone ? "microphone" : "system audio";
}

// "12 ms" below a second, "1.5 s" above.
std::string amountOfTime(double seconds) {
    char text[32];
    if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.0f ms", std::max(seconds * 1000, 1.0));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    }
    return text;
}

std::string times(std::int64_t count) {
    if (count == 1) return "once";
    if (count == 2) return "twice";
    return std::to_string(count) + " times";
}

bool isSilent(double peakDBFS) {
    return std::isinf(peakDBFS) && peakDBFS < 0;
}

}  // namespace

void RecordingSummary::note(RecordingSource source, bool lost, Time at) {
    const auto open = std::find_if(absences_.rbegin(), absences_.rend(),
                                   [&](const Absence& a) { return a.source == source && !a.to; });
    if (lost && open == absences_.rend()) absences_.push_back({source, at, std::nullopt});
    if (!lost && open != absences_.rend()) open->to = at;
}

std::vector<std::string> RecordingSummary::lines(const StopResult& result,
                                                 std::optional<std::uintmax_t> fileBytes) const {
    const Time duration(static_cast<std::int64_t>(std::llround(result.durationSeconds * 1000)));
    std::string opening = "Recorded " + clockText(duration);
    if (fileBytes) opening += " into " + sizeText(*fileBytes);
    if (!result.finalized) {
        opening +=
            ", but the file could not be finished: it plays up to its last whole "
            "5-second fragment.";
    } else {
        opening += ".";
    }
    std::vector<std::string> lines{opening};
    const std::size_t figures = lines.size();

    auto absences = absences_;
    std::stable_sort(absences.begin(), absences.end(),
                     [](const Absence& a, const Absence& b) { return a.from < b.from; });
    for (const auto& absence : absences) {
        const Time from = std::min(absence.from, duration);
        std::string line =
            "The " + std::string(sourceName(absence.source)) + " was away from " + clockText(from);
        if (absence.to && *absence.to < duration) {
            line += " to " + clockText(*absence.to) + ": its channel is silent there.";
        } else {
            line += " to the end: its channel is silent from then on.";
        }
        lines.push_back(line);
    }

    const auto& statistics = result.statistics;
    for (const auto& [name, frames] : {std::pair{"microphone", statistics.leftLateFrames},
                                       std::pair{"system audio", statistics.rightLateFrames}}) {
        if (frames <= 0) continue;
        lines.push_back(amountOfTime(static_cast<double>(frames) / timelineRate) + " of the " +
                        name + " came too late to be placed and is missing.");
    }
    for (const auto& [name, count] : {std::pair{"microphone", statistics.microphoneOverflowCount},
                                      std::pair{"system audio", statistics.systemOverflowCount}}) {
        if (count <= 0) continue;
        lines.push_back(std::string("The ") + name + "'s buffer overflowed " + times(count) +
                        ": some of its sound is missing.");
    }
    if (isSilent(statistics.leftPeakDBFS) && isSilent(statistics.rightPeakDBFS)) {
        lines.emplace_back(
            "Nothing at all was heard: both channels are silent. `talmeric-capture "
            "--list-devices` shows which devices were recorded.");
    }
    if (lines.size() == figures) lines.emplace_back("Nothing is missing.");
    return lines;
}

std::string RecordingSummary::clockText(Time time) {
    const auto seconds = std::max<std::int64_t>(time.count() / 1000, 0);
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(
            text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

std::string RecordingSummary::sizeText(std::uintmax_t bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%ju bytes", bytes);
    } else if (bytes < 1'000'000) {
        std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
    } else if (bytes < 1'000'000'000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    }
    return text;
}

}  // namespace talmeric
