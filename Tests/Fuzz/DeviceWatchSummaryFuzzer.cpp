// libFuzzer target: arbitrary bytes as a device-watch journal, through the reader, the
// summarizer and the report text. Any input must end in a report or in one of the reader's
// typed errors; anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"

namespace {

using namespace talmeric;

[[noreturn]] void finding() {
    std::abort();
}

double ticksAsSeconds(HostTime earlier, HostTime later) {
    return static_cast<double>(later - earlier) / 1e9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<DeviceWatchEvent> events;
    try {
        events = DeviceWatchSummary::decodeEvents(text);
    } catch (const DeviceWatchFileError& error) {
        if (error.kind() != DeviceWatchFileError::Kind::readFailed) finding();
        return 0;
    } catch (const DeviceWatchJSONError& error) {
        if (!error.lineNumber()) finding();
        return 0;
    }

    // Whatever the reader accepts, the writer writes back to a line that reads back equal.
    for (const auto& event : events) {
        if (DeviceWatchEvent::fromJSONLine(event.jsonLine()) != event) finding();
    }

    try {
        const auto lines = DeviceWatchSummary::summarize(events, ticksAsSeconds).lines();
        for (const auto& line : lines) {
            if (line.find_first_of("\n\r") != std::string_view::npos) finding();
        }
    } catch (const DeviceWatchFileError& error) {
        if (error.kind() != DeviceWatchFileError::Kind::corruptFile) finding();
    }
    return 0;
}
