#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSummaryReport.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// Turns a device-watch journal back into facts. Only reads; a failure leaves nothing behind.
class DeviceWatchSummary {
  public:
    // Seconds from `earlier` to `later`; called only with later >= earlier.
    using SecondsBetween = std::function<double(HostTime earlier, HostTime later)>;

    DeviceWatchSummary() = delete;

    // The longest line a journal may have. A record takes a few hundred bytes; a longer line
    // means the file is not a journal, and reading on would hold all of it in memory.
    static constexpr std::size_t maximumLineBytes = 1 << 20;
    // A journal is read in pieces of this size; a line or a character may straddle two.
    static constexpr std::size_t readPieceBytes = 1 << 18;

    // Reads "events.jsonl" in `directory`, summarizes it on the host clock's tick length and
    // returns the report's lines. Throws DeviceWatchFileError (`noSuchFile` for a missing
    // folder or journal, `readFailed` when the journal cannot be read, is not UTF-8 or has a
    // line longer than `maximumLineBytes`, as soon as that much of the line is read,
    // `corruptFile` when it breaks a rule of a journal) or DeviceWatchJSONError naming the
    // first line that is not a valid record.
    static std::vector<std::string> lines(const std::filesystem::path& directory);

    // Splits journal text into lines at every line-break character (LF, VT, FF, CR, CR LF,
    // U+0085, U+2028, U+2029), drops empty lines and decodes the rest. Throws
    // DeviceWatchFileError (`readFailed`) when the text is not UTF-8 or has a line longer
    // than `maximumLineBytes`, and DeviceWatchJSONError
    // with the line number (counting empty lines) of the first line that does not decode.
    static std::vector<DeviceWatchEvent> decodeEvents(std::string_view text);

    // Validates the events (DeviceWatchFileError `corruptFile` names the first broken rule,
    // by the record's sequence number) and condenses them. `secondsBetween` measures the gaps
    // between generations of a source.
    static DeviceWatchSummaryReport summarize(const std::vector<DeviceWatchEvent>& events,
                                              const SecondsBetween& secondsBetween);

  private:
    // Reads and decodes the file piece by piece, as `decodeEvents` does with text; never
    // holds the whole file. Throws DeviceWatchFileError `noSuchFile` or `readFailed`, with
    // the path.
    static std::vector<DeviceWatchEvent> readEvents(const std::filesystem::path& file);
    static void validate(const std::vector<DeviceWatchEvent>& events);
};

}  // namespace talmeric
