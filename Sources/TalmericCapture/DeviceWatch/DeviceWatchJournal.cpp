#include "TalmericCapture/DeviceWatch/DeviceWatchJournal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {
namespace {

std::string systemError(int number) {
    return std::strerror(number);
}

// The open journal file, shared by the write and close functions of a file-backed journal.
// Used under the journal's lock only.
class JournalFile {
  public:
    explicit JournalFile(std::filesystem::path path) : path_(std::move(path)) {
        // O_EXCL makes "already there" and "create" one step: an existing file, or a link
        // to one, is never opened and so never touched.
        descriptor_ =
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (descriptor_ < 0) {
            const int number = errno;
            if (number == EEXIST) {
                throw DeviceWatchFileError(
                    DeviceWatchFileError::Kind::fileExists,
                    "device-watch journal already exists: " + path_.string());
            }
            throw DeviceWatchFileError(DeviceWatchFileError::Kind::writeFailed,
                                       "could not create device-watch journal " + path_.string() +
                                           ": " + systemError(number));
        }
    }
    ~JournalFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    void write(std::string_view bytes) {
        if (damage_) throw *damage_;
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count =
                ::write(descriptor_, bytes.data() + written, bytes.size() - written);
            if (count > 0) {
                written += static_cast<std::size_t>(count);
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else {
                const int number = count < 0 ? errno : EIO;
                if (written > 0) removePartialLine();
                throw DeviceWatchFileError(DeviceWatchFileError::Kind::writeFailed,
                                           "could not write device-watch journal " +
                                               path_.string() + ": " + systemError(number));
            }
        }
        committedSize_ += static_cast<off_t>(bytes.size());
    }

    void close() {
        if (descriptor_ < 0) return;
        const int result = ::close(descriptor_);
        const int number = errno;
        // The descriptor is gone even when close reports an error (Linux never keeps it),
        // so it must not be closed again.
        descriptor_ = -1;
        if (result != 0 && number != EINTR) {
            throw DeviceWatchFileError(DeviceWatchFileError::Kind::writeFailed,
                                       "could not close device-watch journal " + path_.string() +
                                           ": " + systemError(number));
        }
    }

  private:
    // A line cut short (a full disk) would glue the next line onto its start and make the
    // whole journal unreadable; cut the file back to its last complete line. When even
    // that fails, every later write fails too, so nothing is appended to the broken line.
    void removePartialLine() {
        if (::ftruncate(descriptor_, committedSize_) == 0) return;
        damage_ = DeviceWatchFileError(DeviceWatchFileError::Kind::writeFailed,
                                       "device-watch journal " + path_.string() +
                                           " ends in a partly written line: " + systemError(errno));
    }

    const std::filesystem::path path_;
    int descriptor_ = -1;
    off_t committedSize_ = 0;
    std::optional<DeviceWatchFileError> damage_;
};

}  // namespace

namespace {

std::string describe(const DeviceWatchJournal::JournalError::Case& value) {
    using JournalError = DeviceWatchJournal::JournalError;
    if (const auto* regression = std::get_if<JournalError::NonMonotonicTime>(&value)) {
        return "device-watch clock regressed from " + std::to_string(regression->previous) +
               " to " + std::to_string(regression->current);
    }
    return "device-watch clock preceded the run start";
}

}  // namespace

DeviceWatchJournal::JournalError::JournalError(Case value)
    : TypedError(std::move(value), &describe) {}

std::filesystem::path DeviceWatchJournal::defaultBaseDirectory() {
    return RotatingLogStore::defaultDirectory() / "device-watch";
}

DeviceWatchJournal::DeviceWatchJournal(const std::filesystem::path& file, HostTime startHostTime)
    : DeviceWatchJournal(startHostTime, openOutput(file)) {}

DeviceWatchJournal::DeviceWatchJournal(HostTime startHostTime, Output output)
    : DeviceWatchJournal(startHostTime, HostClock::now, HostClock::secondsBetween,
                         std::move(output.write), std::move(output.close)) {}

DeviceWatchJournal::DeviceWatchJournal(HostTime startHostTime, HostTimeFunction hostTime,
                                       SecondsBetween secondsBetween, Write write, Close close)
    : startHostTime_(startHostTime),
      hostTime_(std::move(hostTime)),
      secondsBetween_(std::move(secondsBetween)),
      write_(std::move(write)),
      closeOutput_(std::move(close)) {}

DeviceWatchJournal::Output DeviceWatchJournal::openOutput(const std::filesystem::path& file) {
    auto journalFile = std::make_shared<JournalFile>(file);
    return Output{
        .write = [journalFile](std::string_view bytes) { journalFile->write(bytes); },
        .close = [journalFile] { journalFile->close(); },
    };
}

DeviceWatchEvent DeviceWatchJournal::append(const DeviceWatchEvent& event) {
    MutexLock lock(mutex_);
    if (state_.isClosed) {
        throw DeviceWatchFileError(DeviceWatchFileError::Kind::writeFailed,
                                   "device-watch journal is closed");
    }
    const HostTime now = hostTime_();
    if (now < startHostTime_) throw JournalError::invalidStartTime();
    if (state_.lastHostTime && now < *state_.lastHostTime) {
        throw JournalError::nonMonotonicTime(*state_.lastHostTime, now);
    }
    const double elapsed = secondsBetween_(startHostTime_, now);
    if (!std::isfinite(elapsed) || elapsed < 0) throw JournalError::invalidStartTime();

    DeviceWatchEvent stamped = event;
    stamped.sequence = state_.nextSequence;
    stamped.hostTime = now;
    stamped.elapsedSeconds = elapsed;
    write_(stamped.jsonLine());

    // Counted only now: a line that was not written leaves its number to the next one.
    state_.nextSequence += 1;
    state_.lastHostTime = now;
    return stamped;
}

void DeviceWatchJournal::close() {
    MutexLock lock(mutex_);
    if (state_.isClosed) return;
    closeOutput_();
    state_.isClosed = true;
}

}  // namespace talmeric
