#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace talmeric {

// Where the programs put a new recording: a dated file in the recordings' folder, claimed
// before the recording starts so that two recordings started in the same second (by two
// programs at once, or one after the other) never meet at one name. The first takes
// "2026-03-04_09-05-07.m4a", the next "2026-03-04_09-05-07-2.m4a", then "-3", and so on; a
// name that is taken in any way (a file, a folder, a link) is passed over and never touched.
//
// Claiming makes the file, empty and private (mode 0600), in one atomic step (O_EXCL), and
// the file writer then writes into that empty file. A claim whose recording does not start
// is given up with `abandon`, so that no empty file is left behind.
namespace RecordingFiles {

// The first name claimed for a recording started at `time`: "2026-03-04_09-05-07.m4a" for that
// local time.
std::string fileName(std::chrono::system_clock::time_point time);

// The folder of the recordings: `homeDirectory`/Talmeric.
std::filesystem::path folder(const std::filesystem::path& homeDirectory);

// Makes `folder` (and what is missing above it, each private: PrivateDirectories) and claims
// the first free name for a recording started at `startTime`. Throws
// std::filesystem::filesystem_error when the folder or the file cannot be made.
std::filesystem::path claim(const std::filesystem::path& folder,
                            std::chrono::system_clock::time_point startTime);

// Removes a claimed file that is still empty; a file that holds anything, or is no longer a
// regular file, is left alone. Never fails.
void abandon(const std::filesystem::path& path) noexcept;

}  // namespace RecordingFiles
}  // namespace talmeric
