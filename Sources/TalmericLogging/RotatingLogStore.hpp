#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalmericLogging/LogFileError.hpp"
#include "TalmericLogging/LogFileState.hpp"
#include "TalmericLogging/LogUpdates.hpp"
#include "TalmericLogging/SystemLog.hpp"

namespace talmeric {

// The process-wide sink behind every `Logger`. It turns a message into one bounded line,
// keeps the newest lines in a fixed ring in memory and, once `enableFile()` has been
// called, appends every line to "talmeric.log" in `directory()`, which is renamed to
// "talmeric.1.log" (replacing the previous one) when the next line would grow it past
// `maximumFileBytes()`. Both files are kept at mode 0600, and a folder the store has to make
// is made at 0700 (PrivateDirectories).
//
// Any thread may call any operation. File failures never reach a logging caller: they turn
// `fileState()` to `unavailable`, and each new failure text is reported once to the system
// log (subsystem "talmeric", category "logging"); every later line tries the file again.
// Only `readForReport()` throws.
//
// Held by `std::shared_ptr` (make one with `create`): subscriptions made by `updates()` hold
// the store weakly.
class RotatingLogStore : public std::enable_shared_from_this<RotatingLogStore> {
  public:
    // A line ready for `append` and the part of it that follows the prefix.
    struct PreparedLine {
        std::string message;  // the escaped, possibly cut message text
        std::string line;     // time stamp, level, process id, category, message, "\n"
    };

    // The marker that ends a cut line; 15 bytes in UTF-8.
    static constexpr std::string_view truncationMarker = " \u2026[truncated]";

    // Nothing is touched on disk. Limits below their minimum are raised to it: a file of at
    // least 1 byte, a line of at least 16 bytes (newline included), a ring of at least 1 line.
    // `internalLogger` receives the reports of file failures.
    RotatingLogStore(std::filesystem::path directory, std::int64_t maximumFileBytes,
                     std::int64_t maximumLineBytes, std::int64_t bufferCapacity,
                     SystemLog internalLogger = SystemLog::live("talmeric", "logging"));
    static std::shared_ptr<RotatingLogStore> create(
        std::filesystem::path directory, std::int64_t maximumFileBytes,
        std::int64_t maximumLineBytes, std::int64_t bufferCapacity,
        SystemLog internalLogger = SystemLog::live("talmeric", "logging"));
    // Finishes every open `updates()` stream.
    ~RotatingLogStore();
    RotatingLogStore(const RotatingLogStore&) = delete;
    RotatingLogStore& operator=(const RotatingLogStore&) = delete;

    // The process-wide store, made on first use: `defaultDirectory()`, files of 1 MiB, lines
    // of 16 KiB, a ring of 512 lines. It lives until the process ends.
    static const std::shared_ptr<RotatingLogStore>& shared();
    // "$XDG_STATE_HOME/talmeric" when that variable holds an absolute path, else
    // "~/.local/state/talmeric".
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::int64_t maximumFileBytes() const noexcept { return maximumFileBytes_; }
    std::int64_t maximumLineBytes() const noexcept { return maximumLineBytes_; }
    std::int64_t bufferCapacity() const noexcept { return bufferCapacity_; }

    // Builds the line for a message: "<UTC time stamp> <level> <pid> <category> <text>\n",
    // with carriage returns and line feeds in `category` and `text` written as "\r" and
    // "\n", ill-formed UTF-8 replaced by U+FFFD, and the line cut to `maximumLineBytes()`.
    PreparedLine prepare(std::string_view text, std::string_view level,
                         std::string_view category) const;
    // Stores one prepared line (ending in its newline): into the ring, and into the current
    // file while file output is on. Notifies every subscriber.
    void append(std::string_view line);
    // Switches file output on for good, creating the folder and the current file. Notifies
    // the subscribers when the file state changes.
    void enableFile();

    LogFileState fileState() const;
    // Up to `limit` of the newest lines in the ring (without their newline), oldest first.
    std::vector<std::string> tail(std::int64_t limit) const;
    // A subscription that receives one notification at once and one after every change.
    LogUpdates updates();
    // The previous file followed by the current one; a missing file reads as empty.
    // Throws LogFileError ("read talmeric.log: …").
    std::string readForReport() const;

    // `text` unchanged when it has at most `limit` bytes; else the longest run of whole
    // characters that leaves room for `truncationMarker`, followed by the marker.
    static std::string bounded(std::string_view text, std::int64_t limit);

    std::size_t subscriberCountForTesting() const;

  private:
    friend class LogUpdates;

    // Who to tell about a change of the file state, and the failure to report, if any.
    struct ChangeReport {
        std::vector<std::shared_ptr<LogUpdates::Channel>> subscribers;
        std::optional<LogFileError> error;
    };

    ChangeReport changedState(const LogFileState& previous) const;                 // lock_ held
    std::vector<std::shared_ptr<LogUpdates::Channel>> subscriberSnapshot() const;  // lock_ held
    void reportFailure(const LogFileError& error) const noexcept;
    void removeSubscriber(std::uint64_t key) noexcept;

    // RotatingLogStore+Files.cpp; all run with lock_ held and throw LogFileError.
    std::filesystem::path currentFilePath() const;
    std::filesystem::path previousFilePath() const;
    void initializeFile();
    int openCurrentFile();
    void appendFile(std::string_view bytes);
    std::string readFile(const std::filesystem::path& file) const;

    // Fixed at construction.
    const std::filesystem::path directory_;
    const std::int64_t maximumFileBytes_;
    const std::int64_t maximumLineBytes_;
    const std::int64_t bufferCapacity_;
    const SystemLog internalLogger_;

    // Serializes the ring, the file state, the subscribers and all file input and output.
    mutable std::mutex lock_;
    std::vector<std::string> buffer_;  // guarded by lock_; bufferCapacity_ slots
    std::int64_t nextIndex_ = 0;       // guarded by lock_
    std::int64_t count_ = 0;           // guarded by lock_
    bool fileEnabled_ = false;         // guarded by lock_
    LogFileState storedFileState_ = LogFileState::disabled();                    // guarded by lock_
    std::map<std::uint64_t, std::shared_ptr<LogUpdates::Channel>> subscribers_;  // lock_
    std::uint64_t nextSubscriberKey_ = 0;                                        // lock_
};

}  // namespace talmeric
