#include "TalmericProgram/RecordingFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "TalmericLogging/PrivateDirectories.hpp"
#include "TalmericPlatform/LocalTimestamp.hpp"

namespace talmeric::RecordingFiles {

namespace {

// Far more recordings than anyone starts in one second; past it something else is wrong.
constexpr int maximumNumber = 1000;

}  // namespace

std::string fileName(std::chrono::system_clock::time_point time) {
    return localTimestamp(time) + ".m4a";
}

std::filesystem::path folder(const std::filesystem::path& homeDirectory) {
    return homeDirectory / "Talmeric";
}

std::filesystem::path claim(const std::filesystem::path& folder,
                            std::chrono::system_clock::time_point startTime) {
    PrivateDirectories::create(folder);
    const std::string stem = localTimestamp(startTime);
    for (int number = 1; number <= maximumNumber; ++number) {
        const auto path =
            folder / (stem + (number == 1 ? "" : "-" + std::to_string(number)) + ".m4a");
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            ::close(descriptor);
            return path;
        }
        if (errno != EEXIST) {
            throw std::filesystem::filesystem_error(
                "cannot create the recording", path,
                std::error_code(errno, std::generic_category()));
        }
    }
    throw std::filesystem::filesystem_error("cannot find a free name for the recording",
                                            folder / (stem + ".m4a"),
                                            std::make_error_code(std::errc::file_exists));
}

void abandon(const std::filesystem::path& path) noexcept {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    if (S_ISREG(status.st_mode) && status.st_size == 0) ::unlink(path.c_str());
}

}  // namespace talmeric::RecordingFiles
