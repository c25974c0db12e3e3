/*
 * Leads from a folder to printable lines: it makes sure the path is an existing directory, then
 * reads the journal in it, summarizes the events with the host clock and formats the report.
 */
#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"

#include <system_error>

#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchJournal.hpp"

namespace talmeric {

std::vector<std::string> DeviceWatchSummary::lines(const std::filesystem::path& directory) {
    std::error_code error;
    const auto status = std::filesystem::status(directory, error);
    // A missing path can set `error` too, but its type is then not_found; it is let through to get
    // its own message from the exists check below.
    if (error && status.type() != std::filesystem::file_type::not_found) {
        throw DeviceWatchFileError(
            DeviceWatchFileError::Kind::readFailed,
            "could not read device-watch folder " + directory.string() + ": " + error.message());
    }
    if (!std::filesystem::exists(status)) {
        throw DeviceWatchFileError(DeviceWatchFileError::Kind::noSuchFile,
                                   "device-watch folder not found: " + directory.string());
    }
    if (!std::filesystem::is_directory(status)) {
        throw DeviceWatchFileError(DeviceWatchFileError::Kind::noSuchFile,
                                   "not a device-watch folder: " + directory.string());
    }
    const auto events = readEvents(directory / DeviceWatchJournal::fileName);
    return summarize(events, HostClock::secondsBetween).lines();
}

}  // namespace talmeric
