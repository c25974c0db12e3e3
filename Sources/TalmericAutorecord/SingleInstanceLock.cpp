#include "TalmericAutorecord/SingleInstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "TalmericLogging/PrivateDirectories.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {

namespace {

constexpr const char* lockFileName = "talmeric-autorecord.lock";

// The process ID the holder wrote into the file; absent when it has not written one yet.
std::optional<pid_t> readHolder(int descriptor) {
    char text[32] = {};
    const ssize_t count = ::pread(descriptor, text, sizeof text - 1, 0);
    if (count <= 0) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\n' || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The holder writes its ID just after it took the lock: two started together meet in that
// moment, so the loser waits a little for the note rather than name nobody.
std::optional<pid_t> holderOf(int descriptor) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (const auto holder = readHolder(descriptor)) return holder;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::system_error systemError(const std::string& what, const std::filesystem::path& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

SingleInstanceLock::AlreadyHeld::AlreadyHeld(std::optional<pid_t> holder)
    : TypedError(Held{holder}, [](const Case& value) {
          const auto& held = std::get<Held>(value);
          return "already running in this session" +
                 (held.holder ? " (process " + std::to_string(*held.holder) + ")" : std::string()) +
                 "; that one records the meetings";
      }) {}

std::filesystem::path SingleInstanceLock::defaultPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / lockFileName;
    }
    const auto folder = RotatingLogStore::defaultDirectory();
    PrivateDirectories::create(folder);
    return folder / lockFileName;
}

SingleInstanceLock::SingleInstanceLock(const std::filesystem::path& path) {
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor_ < 0) throw systemError("cannot open the lock file", path);
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int number = errno;
        const auto holder = holderOf(descriptor_);
        ::close(descriptor_);
        descriptor_ = -1;
        if (number == EWOULDBLOCK) throw AlreadyHeld(holder);
        errno = number;
        throw systemError("cannot lock", path);
    }
    // Only the holder writes, so a reader sees either nothing yet or the whole number.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(descriptor_, 0) != 0 ||
        ::pwrite(descriptor_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the note; a second instance then cannot name this one.
    }
}

SingleInstanceLock::~SingleInstanceLock() {
    // Closing the descriptor gives the lock up. The file stays: removing it could let a
    // third process lock a new file while a second still waits on the old one.
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace talmeric
