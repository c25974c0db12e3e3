/*
 * Shared helpers for the logging tests: readable failure output, a system log that records what it
 * receives, a temporary directory that cleans up after itself, and small file functions. Recorded
 * entries live in a locked state shared by the recorder and its handles, so a logger can write
 * while a test reads.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TalmericLogging/LogFileState.hpp"
#include "TalmericLogging/SystemLog.hpp"

namespace talmeric {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LogFileState. The error is read only in the unavailable case.
inline void PrintTo(const LogFileState& state, std::ostream* stream) {
    switch (state.kind()) {
        case LogFileState::Kind::unavailable:
            *stream << "unavailable(" << state.error()->description() << ")";
            break;
        case LogFileState::Kind::disabled:
            *stream << "disabled";
            break;
        case LogFileState::Kind::active:
            *stream << "active";
            break;
    }
}

}  // namespace talmeric

namespace talmeric::testing_support {

// A system log that keeps what it receives, for tests that check what reaches it.
class RecordingSystemLog {
  public:
    struct Entry {
        SystemLog::Type type;
        std::string message;
        // Lets tests compare whole entries, type and text together.
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // A handle that accepts the given types and drops the others.
    SystemLog handle(std::set<SystemLog::Type> enabled = {SystemLog::Type::default_,
                                                          SystemLog::Type::info,
                                                          SystemLog::Type::error}) const {
        // The handle owns a copy of the accepted types and a share of the state, so it stays
        // usable after the recorder is gone.
        return SystemLog{
            [enabled](SystemLog::Type type) { return enabled.count(type) > 0; },
            [state = state_](SystemLog::Type type, std::string_view message) {
                std::lock_guard lock(state->mutex);
                // The text is copied because the view need not stay valid after the call.
                state->entries.push_back({type, std::string(message)});
            },
        };
    }

    // Returns a copy made under the lock, so a caller can go through it while other threads log.
    // Later messages do not appear in it.
    std::vector<Entry> entries() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries;
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<Entry> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline void PrintTo(const RecordingSystemLog::Entry& entry, std::ostream* stream) {
    *stream << "{type " << static_cast<int>(entry.type) << ", \"" << entry.message << "\"}";
}

// A fresh directory below the test temporary folder, removed with everything in it.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        std::string pattern = ::testing::TempDir() + "talmeric-logging-XXXXXX";
        // mkdtemp replaces the six X characters in place, so the path may be taken from the string
        // only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // With copies, the first one destroyed would delete the directory under the others.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string readBytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    // Reads the raw bytes, white space included. A file that cannot be opened gives an empty
    // string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << bytes;
}

// The permission bits of `file`, for example 0600.
inline unsigned permissionBits(const std::filesystem::path& file) {
    struct stat status {};
    // A failed stat gives 0, which looks the same as a file without any permission bits.
    if (stat(file.c_str(), &status) != 0) return 0;
    // The mask removes the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100600 becomes 0600.
    return status.st_mode & 07777;
}

}  // namespace talmeric::testing_support
