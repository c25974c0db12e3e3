#include "TalmericProgram/ProgramProcess.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "TalmericLogging/RotatingLogStore.hpp"
#include "TalmericPlatform/MicrophoneAuthorization.hpp"

namespace talmeric::ProgramProcess {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    throw std::runtime_error("cannot find the home directory: HOME is not set");
}

// A standard descriptor the caller closed (`>&-`) would be handed to the next file or socket
// the process opens, and lines meant for standard output would land there. Holding it with
// /dev/null opened for reading keeps it taken, and writes to it still fail (EBADF), as they
// would on the closed descriptor.
void reserveStandardDescriptors() {
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        const int placeholder = ::open("/dev/null", O_RDONLY);
        if (placeholder >= 0 && placeholder != descriptor) {
            ::dup2(placeholder, descriptor);
            ::close(placeholder);
        }
    }
}

// TALMERIC_LOG_FILES=on keeps the log in files as well (RotatingLogStore::defaultDirectory()),
// for a desktop without a journal and for whoever needs the diagnostic lines of one run.
void enableLogFilesWhenAsked() {
    const char* setting = std::getenv("TALMERIC_LOG_FILES");
    if (setting == nullptr || std::string_view(setting) != "on") return;
    try {
        RotatingLogStore::shared()->enableFile();
    } catch (const std::exception&) {
        // A log that cannot be kept in files never stops a recording.
    }
}

bool microphoneAccessGranted() {
    return MicrophoneAuthorization::status() == MicrophoneAuthorization::Status::authorized;
}

}  // namespace talmeric::ProgramProcess
