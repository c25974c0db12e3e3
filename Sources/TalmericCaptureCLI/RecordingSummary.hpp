#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericCapture/Recording/StopResult.hpp"

namespace talmeric {

// The words after the report's figures, for a person rather than a script: how long the
// recording is and how large its file, then what is missing from it and when:
//
//     Recorded 0:12 into 196 kB.
//     The microphone was away from 0:03 to 0:09: its channel is silent there.
//     Nothing else is missing.
//
// The times count from the start of the recording. A plain collector, confined to whoever
// holds it (the console guards it with a mutex).
class RecordingSummary {
  public:
    using Time = std::chrono::milliseconds;

    // A source's time away, from the status events: `to` absent while it has not come back.
    struct Absence {
        RecordingSource source = RecordingSource::microphone;
        Time from{0};
        std::optional<Time> to;
        bool operator==(const Absence&) const = default;
    };

    // A source went (`lost`) or came back at `at`. A second loss without a return in between
    // adds nothing, nor does a return without a loss.
    void note(RecordingSource source, bool lost, Time at);
    const std::vector<Absence>& absences() const noexcept { return absences_; }

    // The lines for a stopped recording whose file has `fileBytes` (absent when its size
    // could not be read).
    std::vector<std::string> lines(const StopResult& result,
                                   std::optional<std::uintmax_t> fileBytes) const;

    // "0:03", "12:05", "1:02:03": whole seconds, rounded down.
    static std::string clockText(Time time);
    // "812 bytes", "196 kB", "12.4 MB" (powers of 1000, as file managers show them).
    static std::string sizeText(std::uintmax_t bytes);

  private:
    std::vector<Absence> absences_;
};

}  // namespace talmeric
