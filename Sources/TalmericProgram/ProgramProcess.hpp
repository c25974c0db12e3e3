#pragma once

#include <filesystem>

namespace talmeric {

// What both programs do with their own process before they record: find the user's home,
// keep the standard descriptors taken, keep the log in files when asked, and ask whether
// they may record.
namespace ProgramProcess {

// $HOME, else the home directory in the password database. Throws std::runtime_error.
std::filesystem::path homeDirectory();

// Holds a standard descriptor the caller closed with /dev/null, so that no file opened later
// takes its number.
void reserveStandardDescriptors();

// TALMERIC_LOG_FILES=on keeps the log in files as well; a failure to do so is ignored.
void enableLogFilesWhenAsked();

// Asks the sound server whether this process may record.
bool microphoneAccessGranted();

}  // namespace ProgramProcess
}  // namespace talmeric
