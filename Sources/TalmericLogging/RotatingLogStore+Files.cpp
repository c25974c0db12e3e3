// The log files: initialization, opening, appending with rotation, and reading them back.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "TalmericLogging/Internal/UTF8.hpp"
#include "TalmericLogging/PrivateDirectories.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {
namespace {

constexpr mode_t ownerReadWrite = 0600;

// "<step>: <the C library's text for code>".
LogFileError systemError(std::string_view step, int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return LogFileError(std::string(step) + ": " + text);
}

// Closes its descriptor when it goes out of scope, also on the failure paths.
class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return descriptor_; }
    void reset(int descriptor) noexcept {
        close();
        descriptor_ = descriptor;
    }
    void close() noexcept {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = -1;
    }

  private:
    int descriptor_;
};

}  // namespace

std::filesystem::path RotatingLogStore::currentFilePath() const {
    return directory_ / "talmeric.log";
}

std::filesystem::path RotatingLogStore::previousFilePath() const {
    return directory_ / "talmeric.1.log";
}

void RotatingLogStore::initializeFile() {
    std::error_code failure;
    PrivateDirectories::create(directory_, failure);
    if (failure) throw LogFileError("create directory: " + failure.message());

    FileDescriptor(openCurrentFile()).close();

    // A previous file left by an older run may carry a wider mode.
    const std::filesystem::path previous = previousFilePath();
    if (chmod(previous.c_str(), ownerReadWrite) != 0) {
        const int code = errno;
        if (code != ENOENT) throw systemError("set previous file permissions", code);
    }
}

int RotatingLogStore::openCurrentFile() {
    const std::filesystem::path current = currentFilePath();
    const int descriptor =
        open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, ownerReadWrite);
    if (descriptor < 0) throw systemError("open current file", errno);
    // The creation mode is narrowed by the umask and does not apply to an existing file.
    if (fchmod(descriptor, ownerReadWrite) != 0) {
        const int code = errno;
        ::close(descriptor);
        throw systemError("set current file permissions", code);
    }
    return descriptor;
}

void RotatingLogStore::appendFile(std::string_view bytes) {
    FileDescriptor file(openCurrentFile());
    struct stat status {};
    if (fstat(file.get(), &status) != 0) throw systemError("read current file size", errno);

    const auto size = static_cast<std::int64_t>(status.st_size);
    const auto count = static_cast<std::int64_t>(bytes.size());
    // A line that would carry the file past its limit starts a new one; a line written into
    // an empty file stays there, however long it is.
    if (size > 0 && size > maximumFileBytes_ - count) {
        file.close();
        const std::filesystem::path current = currentFilePath();
        const std::filesystem::path previous = previousFilePath();
        if (std::rename(current.c_str(), previous.c_str()) != 0) {
            throw systemError("rotate file", errno);
        }
        file.reset(openCurrentFile());
    }

    const ssize_t written = write(file.get(), bytes.data(), bytes.size());
    if (written < 0) throw systemError("write file", errno);
    if (written != count) {
        throw LogFileError("write file: wrote " + std::to_string(written) + " of " +
                           std::to_string(count) + " bytes");
    }
}

std::string RotatingLogStore::readFile(const std::filesystem::path& file) const {
    const auto failure = [&](int code) {
        return LogFileError("read " + file.filename().string() + ": " +
                            std::error_code(code, std::system_category()).message());
    };
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT) return {};
        throw failure(errno);
    }
    FileDescriptor guard(descriptor);

    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t count = read(descriptor, chunk, sizeof chunk);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return detail::repairedUTF8(bytes);
}

}  // namespace talmeric
