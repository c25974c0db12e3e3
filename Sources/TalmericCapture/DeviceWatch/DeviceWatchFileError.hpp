#pragma once

#include <exception>
#include <string>

namespace talmeric {

// A file failure of the device-watch journal: writing it (the journal writer), reading it
// back (the summary), or a journal that is not consistent. `description()` is the whole
// text, naming the file or the rule broken; two errors are equal when kind and text are.
class DeviceWatchFileError : public std::exception {
  public:
    enum class Kind {
        fileExists,   // a journal is already present where a new one is to be created
        writeFailed,  // creating, writing or closing the journal failed
        noSuchFile,   // the folder or the journal is missing
        readFailed,   // the journal could not be read, or is not UTF-8 text
        corruptFile,  // the records break a rule of a journal (or there are none)
    };

    DeviceWatchFileError(Kind kind, std::string description)
        : kind_(kind), description_(std::move(description)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const DeviceWatchFileError& lhs,
                           const DeviceWatchFileError& rhs) noexcept {
        return lhs.kind_ == rhs.kind_ && lhs.description_ == rhs.description_;
    }

  private:
    Kind kind_;
    std::string description_;
};

}  // namespace talmeric
