// Reading a journal into records: UTF-8 checking, splitting into lines, decoding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"

namespace talmeric {
namespace {

// How many bytes the UTF-8 sequence starting with `lead` claims (1 for a byte that cannot
// start one; the check below refuses it).
std::size_t claimedLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// The length of the well-formed UTF-8 sequence at `index`, or 0 when it is ill-formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t wellFormedLength(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(text[index + offset]);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    const std::size_t length = claimedLength(lead);
    if (length == 1 || length > text.size() - index) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t offset = 2; offset < length; ++offset) {
        if ((byte(offset) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The length of the line break at `index` (0 when there is none): LF, VT, FF, CR, CR LF,
// NEL (U+0085), LS (U+2028), PS (U+2029). `sequenceLength` is the UTF-8 length there.
std::size_t lineBreakLength(std::string_view text, std::size_t index, std::size_t sequenceLength) {
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(text[index + offset]);
    };
    switch (sequenceLength) {
        case 1:
            if (byte(0) == '\r') return index + 1 < text.size() && byte(1) == '\n' ? 2 : 1;
            return byte(0) == '\n' || byte(0) == '\v' || byte(0) == '\f' ? 1 : 0;
        case 2:
            return byte(0) == 0xC2 && byte(1) == 0x85 ? 2 : 0;
        case 3:
            return byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9) ? 3
                                                                                              : 0;
        default:
            return 0;
    }
}

// Turns journal text into records as it arrives, so that a file is never held whole: only
// the unfinished line waits for more bytes. The text must be UTF-8 throughout, and that
// failure takes precedence: after a line that does not decode, the rest is still checked,
// and the decoding error is reported only when the whole text is well-formed.
class JournalReader {
  public:
    void feed(std::string_view bytes) {
        pending_.append(bytes);
        scan(false);
        // Drop the lines already taken, once per feed rather than once per line.
        pending_.erase(0, lineStart_);
        scanned_ -= lineStart_;
        lineStart_ = 0;
    }

    std::vector<DeviceWatchEvent> finish() {
        scan(true);
        takeLine(pending_.size());
        if (decodingError_) throw *decodingError_;
        return std::move(events_);
    }

  private:
    void scan(bool atEnd) {
        const std::string_view text(pending_);
        while (scanned_ < text.size()) {
            const auto lead = static_cast<unsigned char>(text[scanned_]);
            // A sequence or a CR cut by the end of this piece waits for the next one.
            const std::size_t needed = lead == '\r' ? 2 : claimedLength(lead);
            if (!atEnd && text.size() - scanned_ < needed) return;
            const std::size_t length = wellFormedLength(text, scanned_);
            if (length == 0) {
                throw DeviceWatchFileError(DeviceWatchFileError::Kind::readFailed,
                                           "device-watch journal is not valid UTF-8 (line " +
                                               std::to_string(lineNumber_) + ")");
            }
            const std::size_t breakLength = lineBreakLength(text, scanned_, length);
            if (breakLength == 0) {
                scanned_ += length;
                if (scanned_ - lineStart_ > DeviceWatchSummary::maximumLineBytes) {
                    throw DeviceWatchFileError(
                        DeviceWatchFileError::Kind::readFailed,
                        "device-watch journal line " + std::to_string(lineNumber_) +
                            " is longer than 1 MiB, which no record is: this is not a journal");
                }
                continue;
            }
            takeLine(scanned_);
            scanned_ += breakLength;
            lineStart_ = scanned_;
            lineNumber_ += 1;
        }
    }

    // Decodes pending_[lineStart_, end) unless it is empty or an earlier line failed.
    void takeLine(std::size_t end) {
        if (end == lineStart_ || decodingError_) return;
        try {
            events_.push_back(DeviceWatchEvent::fromJSONLine(
                std::string_view(pending_).substr(lineStart_, end - lineStart_)));
        } catch (const DeviceWatchJSONError& error) {
            decodingError_ = error.atLine(lineNumber_);
        }
    }

    std::string pending_;        // the unfinished line and the bytes after it
    std::size_t lineStart_ = 0;  // where the unfinished line starts in pending_
    std::size_t scanned_ = 0;    // how far pending_ has been checked
    std::int64_t lineNumber_ = 1;
    std::vector<DeviceWatchEvent> events_;
    std::optional<DeviceWatchJSONError> decodingError_;
};

[[noreturn]] void readFailure(const std::filesystem::path& file, const std::string& reason) {
    throw DeviceWatchFileError(
        DeviceWatchFileError::Kind::readFailed,
        "could not read device-watch journal " + file.string() + ": " + reason);
}

// Closes the descriptor on every way out of the read.
struct Descriptor {
    int value;
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
};

}  // namespace

std::vector<DeviceWatchEvent> DeviceWatchSummary::decodeEvents(std::string_view text) {
    JournalReader reader;
    reader.feed(text);
    return reader.finish();
}

std::vector<DeviceWatchEvent> DeviceWatchSummary::readEvents(const std::filesystem::path& file) {
    // Non-blocking, so that a FIFO planted under the journal's name cannot hang the open;
    // it is refused just below. The flag does nothing to reads of a regular file.
    const Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (descriptor.value < 0) {
        const int number = errno;
        if (number == ENOENT) {
            throw DeviceWatchFileError(DeviceWatchFileError::Kind::noSuchFile,
                                       "device-watch journal not found: " + file.string());
        }
        readFailure(file, std::strerror(number));
    }
    struct stat status {};
    if (::fstat(descriptor.value, &status) != 0) readFailure(file, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) readFailure(file, std::strerror(EISDIR));
    if (!S_ISREG(status.st_mode)) readFailure(file, "not a regular file");

    JournalReader reader;
    std::vector<char> buffer(DeviceWatchSummary::readPieceBytes);
    for (;;) {
        const ssize_t count = ::read(descriptor.value, buffer.data(), buffer.size());
        if (count > 0) {
            reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        } else if (count == 0) {
            return reader.finish();
        } else if (errno != EINTR) {
            readFailure(file, std::strerror(errno));
        }
    }
}

}  // namespace talmeric
