#pragma once

#include <exception>
#include <string>

namespace talmeric {

// A failure of the log files; `description()` is the whole human-readable text, for example
// "open current file: Permission denied". Two errors are equal when their texts are.
class LogFileError : public std::exception {
  public:
    explicit LogFileError(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const LogFileError& a, const LogFileError& b) noexcept {
        return a.description_ == b.description_;
    }

  private:
    std::string description_;
};

}  // namespace talmeric
