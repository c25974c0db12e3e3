/*
 * Turns messages into bounded single lines, keeps the newest in a memory ring, passes them to the
 * log file once file output is on, and tells subscribers that something changed. A line goes
 * through prepare() first and append() second. One mutex guards the ring, the file state and the
 * subscriber map, and stays held during file work. System log reports and notifications go out
 * only after it is released, from copies taken under it.
 */
#include "TalmericLogging/RotatingLogStore.hpp"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "TalmericLogging/ISO8601Timestamp.hpp"
#include "TalmericLogging/Internal/UTF8.hpp"

namespace talmeric {
namespace {

// ISO 8601 in UTC with milliseconds, for example 2026-03-01T09:15:02.345Z.
std::string timestamp() {
    return iso8601Timestamp(std::chrono::system_clock::now());
}

// Carriage returns and line feeds become "\r" and "\n", so that a message always stays on
// its one line; ill-formed UTF-8 becomes U+FFFD, so that the line can be cut between
// characters and read back as text.
void appendEscaped(std::string& line, std::string_view text) {
    // Each branch moves position past what it consumed. The three bytes of "a", line feed, "b"
    // come out as four: a, backslash, n, b.
    for (std::size_t position = 0; position < text.size();) {
        const char byte = text[position];
        if (byte == '\r') {
            line.append("\\r");
            ++position;
        } else if (byte == '\n') {
            line.append("\\n");
            ++position;
        } else {
            const detail::UTF8Sequence sequence = detail::nextUTF8Sequence(text, position);
            if (sequence.wellFormed)
                line.append(text.substr(position, sequence.length));
            else
                line.append(detail::replacementCharacter);
            position += sequence.length;
        }
    }
}

// A non-empty HOME wins over the user database; the result is an empty path when neither gives a
// home.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // sysconf returns -1 when the system states no limit, and 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> storage(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so result has to be checked too.
    // pw_dir points into storage, and the returned path copies it before storage is freed.
    if (getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

}  // namespace

// The raised limits carry later arithmetic: a ring of at least one slot keeps the modulo
// operations from dividing by zero, and a line of at least 16 bytes leaves 15 after the newline,
// exactly the size of the truncation marker. buffer_ is sized from bufferCapacity_, which is
// declared, and so initialized, before it.
RotatingLogStore::RotatingLogStore(std::filesystem::path directory, std::int64_t maximumFileBytes,
                                   std::int64_t maximumLineBytes, std::int64_t bufferCapacity,
                                   SystemLog internalLogger)
    : directory_(std::move(directory)),
      maximumFileBytes_(std::max<std::int64_t>(maximumFileBytes, 1)),
      maximumLineBytes_(std::max<std::int64_t>(maximumLineBytes, 16)),
      bufferCapacity_(std::max<std::int64_t>(bufferCapacity, 1)),
      internalLogger_(std::move(internalLogger)),
      buffer_(static_cast<std::size_t>(bufferCapacity_)) {}

std::shared_ptr<RotatingLogStore> RotatingLogStore::create(std::filesystem::path directory,
                                                           std::int64_t maximumFileBytes,
                                                           std::int64_t maximumLineBytes,
                                                           std::int64_t bufferCapacity,
                                                           SystemLog internalLogger) {
    // Shared ownership is what lets updates() obtain a working weak pointer from weak_from_this().
    return std::make_shared<RotatingLogStore>(std::move(directory), maximumFileBytes,
                                              maximumLineBytes, bufferCapacity,
                                              std::move(internalLogger));
}

RotatingLogStore::~RotatingLogStore() {
    // Subscriptions share ownership of their channels, so a reader can still see the end of its
    // stream after the store is gone.
    for (const auto& [key, channel] : subscribers_) channel->finish();
}

const std::shared_ptr<RotatingLogStore>& RotatingLogStore::shared() {
    // Never destroyed: loggers held in other static objects, and threads still logging
    // while the process exits, must not outlive it.
    static const auto* const store =
        new std::shared_ptr<RotatingLogStore>(create(defaultDirectory(), 1'048'576, 16'384, 512));
    return *store;
}

std::filesystem::path RotatingLogStore::defaultDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr) {
        std::filesystem::path folder(state);
        // A relative value is ignored, as the XDG base directory rules ask.
        if (folder.is_absolute()) return folder / "talmeric";
    }
    return homeDirectory() / ".local" / "state" / "talmeric";
}

// The prefix is built apart from the text so that its length tells where the message starts in the
// cut line. The level is added without escaping, so it must not contain line breaks.
RotatingLogStore::PreparedLine RotatingLogStore::prepare(std::string_view text,
                                                         std::string_view level,
                                                         std::string_view category) const {
    std::string prefix = timestamp();
    prefix.push_back(' ');
    prefix.append(level);
    prefix.push_back(' ');
    prefix.append(std::to_string(getpid()));
    prefix.push_back(' ');
    appendEscaped(prefix, category);
    prefix.push_back(' ');

    std::string full;
    full.reserve(prefix.size() + text.size());
    full.append(prefix);
    appendEscaped(full, text);

    PreparedLine prepared;
    // One byte of the limit is kept for the newline.
    prepared.line = bounded(full, maximumLineBytes_ - 1);
    // The message is taken from the cut line, so both carry the same cut. When the cut fell inside
    // the prefix, no message text is left and the marker stands in for it; with a limit of 16
    // bytes the whole line is just the marker and the newline.
    if (std::string_view(prepared.line).starts_with(prefix)) {
        prepared.message = prepared.line.substr(prefix.size());
    } else {
        prepared.message = truncationMarker;
    }
    prepared.line.push_back('\n');
    return prepared;
}

std::string RotatingLogStore::bounded(std::string_view text, std::int64_t limit) {
    // The sign is tested first because a negative limit converted to unsigned would be huge and
    // let any text through uncut.
    if (limit >= 0 && text.size() <= static_cast<std::uint64_t>(limit)) return std::string(text);
    // With a limit of 20 and a text of 30 bytes, keep is 20 - 15 = 5, and the result has at most
    // 20 bytes. Below a limit of 15, keep is 0 and a text that is too long becomes the marker
    // alone.
    const auto keep = static_cast<std::size_t>(
        std::max<std::int64_t>(limit - static_cast<std::int64_t>(truncationMarker.size()), 0));
    std::string result(text.substr(0, detail::characterBoundary(text, keep)));
    result.append(truncationMarker);
    return result;
}

void RotatingLogStore::append(std::string_view line) {
    std::string_view ringLine = line;
    if (ringLine.ends_with('\n')) ringLine.remove_suffix(1);
    // Built before the lock is taken; the slot's old line leaves with it after release.
    std::string entry(ringLine);

    std::vector<std::shared_ptr<LogUpdates::Channel>> subscribers;
    std::optional<LogFileError> failure;
    {
        std::lock_guard lock(lock_);
        // nextIndex_ is the slot to write next, which holds the oldest line once the ring is full.
        buffer_[static_cast<std::size_t>(nextIndex_)].swap(entry);
        nextIndex_ = (nextIndex_ + 1) % bufferCapacity_;
        count_ = std::min(bufferCapacity_, count_ + 1);

        const LogFileState previous = storedFileState_;
        if (fileEnabled_) {
            // An unavailable file is tried again on every line, so the state recovers as
            // soon as a write succeeds.
            try {
                appendFile(line);
                storedFileState_ = LogFileState::active();
            } catch (const LogFileError& error) {
                // Only a LogFileError becomes a file state; other exceptions, such as running out
                // of memory, release the lock and reach the caller.
                storedFileState_ = LogFileState::unavailable(error);
            }
        }
        // Every append notifies, since the ring has changed even if the file state has not;
        // changedState() is used here only to find a new failure.
        subscribers = subscriberSnapshot();
        failure = changedState(previous).error;
    }
    if (failure) reportFailure(*failure);
    // The copied pointers keep a channel alive if its subscription is removed after the unlock. A
    // reader woken here can call tail() without waiting for this call to let go of the lock.
    for (const auto& channel : subscribers) channel->send();
}

void RotatingLogStore::enableFile() {
    ChangeReport report;
    {
        std::lock_guard lock(lock_);
        const LogFileState previous = storedFileState_;
        // Set before the attempt, so a failed setup still leaves output on and later lines try the
        // file again. Lines already in the ring are not written to the file.
        fileEnabled_ = true;
        try {
            initializeFile();
            storedFileState_ = LogFileState::active();
        } catch (const LogFileError& error) {
            storedFileState_ = LogFileState::unavailable(error);
        }
        report = changedState(previous);
    }
    if (report.error) reportFailure(*report.error);
    for (const auto& channel : report.subscribers) channel->send();
}

LogFileState RotatingLogStore::fileState() const {
    std::lock_guard lock(lock_);
    return storedFileState_;
}

std::vector<std::string> RotatingLogStore::tail(std::int64_t limit) const {
    std::lock_guard lock(lock_);
    const std::int64_t n = std::min(std::max<std::int64_t>(limit, 0), count_);
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(n));
    const std::int64_t first = (nextIndex_ - n + bufferCapacity_) % bufferCapacity_;
    for (std::int64_t i = 0; i < n; ++i) {
        lines.push_back(buffer_[static_cast<std::size_t>((first + i) % bufferCapacity_)]);
    }
    return lines;
}

LogUpdates RotatingLogStore::updates() {
    auto channel = std::make_shared<LogUpdates::Channel>();
    std::uint64_t key = 0;
    {
        std::lock_guard lock(lock_);
        // Keys count up, so removing an old subscription cannot hit a newer one.
        key = nextSubscriberKey_++;
        subscribers_.emplace(key, channel);
    }
    // A new subscriber reads the current tail and file state at once.
    channel->send();
    return LogUpdates(std::move(channel), weak_from_this(), key);
}

std::string RotatingLogStore::readForReport() const {
    // Held across both reads, so this store cannot rotate the files in between and make lines
    // appear twice or go missing.
    std::lock_guard lock(lock_);
    std::string report = readFile(previousFilePath());
    report.append(readFile(currentFilePath()));
    return report;
}

std::size_t RotatingLogStore::subscriberCountForTesting() const {
    std::lock_guard lock(lock_);
    return subscribers_.size();
}

RotatingLogStore::ChangeReport RotatingLogStore::changedState(const LogFileState& previous) const {
    // An unchanged state gives an empty report, which keeps a lasting failure from being reported
    // again for every line.
    if (storedFileState_ == previous) return {};
    return {subscriberSnapshot(), storedFileState_.error()};
}

std::vector<std::shared_ptr<LogUpdates::Channel>> RotatingLogStore::subscriberSnapshot() const {
    std::vector<std::shared_ptr<LogUpdates::Channel>> channels;
    channels.reserve(subscribers_.size());
    for (const auto& [key, channel] : subscribers_) channels.push_back(channel);
    return channels;
}

void RotatingLogStore::reportFailure(const LogFileError& error) const noexcept {
    try {
        if (!internalLogger_.isEnabled(SystemLog::Type::error)) return;
        internalLogger_.write(SystemLog::Type::error,
                              "file journal unavailable: " + error.description());
    } catch (...) {
        // The report is a courtesy; the state already records the failure.
    }
}

// Takes lock_ itself, so it must not be called with the lock held. An unknown key does nothing.
void RotatingLogStore::removeSubscriber(std::uint64_t key) noexcept {
    std::lock_guard lock(lock_);
    subscribers_.erase(key);
}

}  // namespace talmeric
