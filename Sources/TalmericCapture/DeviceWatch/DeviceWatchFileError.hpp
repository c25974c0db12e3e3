#pragma once

#include <string>
#include <utility>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The cases of `DeviceWatchFileError`, in the order of its `Kind`; each carries the whole
// text.
struct DeviceWatchFileErrorCases {
    struct FileExists {
        std::string text;
        bool operator==(const FileExists&) const = default;
    };
    struct WriteFailed {
        std::string text;
        bool operator==(const WriteFailed&) const = default;
    };
    struct NoSuchFile {
        std::string text;
        bool operator==(const NoSuchFile&) const = default;
    };
    struct ReadFailed {
        std::string text;
        bool operator==(const ReadFailed&) const = default;
    };
    struct CorruptFile {
        std::string text;
        bool operator==(const CorruptFile&) const = default;
    };
    using Case = std::variant<FileExists, WriteFailed, NoSuchFile, ReadFailed, CorruptFile>;
};

// A file failure of the device-watch journal: writing it (the journal writer), reading it
// back (the summary), or a journal that is not consistent. `description()` is the whole
// text, naming the file or the rule broken; two errors are equal when kind and text are.
class DeviceWatchFileError : public TypedError<DeviceWatchFileError, DeviceWatchFileErrorCases> {
  public:
    // In the order of the cases.
    enum class Kind {
        fileExists,   // a journal is already present where a new one is to be created
        writeFailed,  // creating, writing or closing the journal failed
        noSuchFile,   // the folder or the journal is missing
        readFailed,   // the journal could not be read, or is not UTF-8 text
        corruptFile,  // the records break a rule of a journal (or there are none)
    };

    DeviceWatchFileError(Kind kind, std::string description)
        : TypedError(caseOf(kind, std::move(description)), &describe) {}

    Kind kind() const noexcept { return static_cast<Kind>(value().index()); }

  private:
    static Case caseOf(Kind kind, std::string text) {
        switch (kind) {
            case Kind::fileExists:
                return FileExists{std::move(text)};
            case Kind::writeFailed:
                return WriteFailed{std::move(text)};
            case Kind::noSuchFile:
                return NoSuchFile{std::move(text)};
            case Kind::readFailed:
                return ReadFailed{std::move(text)};
            case Kind::corruptFile:
                break;
        }
        return CorruptFile{std::move(text)};
    }
    static std::string describe(const Case& value) {
        return std::visit([](const auto& error) { return error.text; }, value);
    }
};

}  // namespace talmeric
