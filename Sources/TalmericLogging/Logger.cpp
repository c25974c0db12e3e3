/*
 * Sends each message to the system log and to the rotating store, preparing the text once so that
 * both get the same wording. The level methods only pick a level word and a system log type; log()
 * then prepares the line, writes its message part to the system log and appends the whole line to
 * the store. An exception in any of these steps ends inside log().
 */
#include "TalmericLogging/Logger.hpp"

#include <cassert>

namespace talmeric {

Logger::Logger(std::string subsystem, std::string category)
    : Logger(std::move(subsystem), std::move(category), RotatingLogStore::shared()) {}

// The category is copied, not moved, because the arguments are evaluated in no fixed order and a
// move could empty it before its other use.
Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<RotatingLogStore> store)
    : Logger(SystemLog::live(std::move(subsystem), category), category, std::move(store)) {}

Logger::Logger(SystemLog systemLogger, std::string category,
               std::shared_ptr<RotatingLogStore> store)
    : systemLogger_(std::move(systemLogger)),
      category_(std::move(category)),
      store_(std::move(store)) {
    assert(store_ != nullptr && "a Logger needs a store");
}

void Logger::notice(const LogMessage& message) const noexcept {
    log("notice", SystemLog::Type::default_, message);
}

void Logger::info(const LogMessage& message) const noexcept {
    log("info", SystemLog::Type::info, message);
}

void Logger::warning(const LogMessage& message) const noexcept {
    log("warning", SystemLog::Type::error, message);
}

void Logger::error(const LogMessage& message) const noexcept {
    log("error", SystemLog::Type::error, message);
}

void Logger::log(std::string_view level, SystemLog::Type type,
                 const LogMessage& message) const noexcept {
    RotatingLogStore::PreparedLine prepared;
    try {
        prepared = store_->prepare(message.text, level, category_);
    } catch (...) {
        return;  // Out of memory: the line is dropped rather than failing the caller.
    }
    try {
        if (systemLogger_.isEnabled(type)) systemLogger_.write(type, prepared.message);
    } catch (...) {
        // The store still receives the line.
    }
    try {
        store_->append(prepared.line);
    } catch (...) {
        // Out of memory while storing: the line is dropped.
    }
}

}  // namespace talmeric
