#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "TalmericLogging/LogMessage.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"
#include "TalmericLogging/SystemLog.hpp"

namespace talmeric {

// Sends each message to two places: the system log under a subsystem and a category, and a
// rotating log store as one line carrying the category. Both receive the same text: escaped,
// length-bounded, and already redacted by the `LogMessage`.
//
// Immutable once made; any thread may use one instance at the same time. The level
// operations never fail and hold no lock of their own; the store orders the lines.
class Logger {
  public:
    // Logs into `RotatingLogStore::shared()`.
    Logger(std::string subsystem, std::string category);
    Logger(std::string subsystem, std::string category, std::shared_ptr<RotatingLogStore> store);
    // Every part given; `store` must not be null. Tests pass a system log of their own here.
    Logger(SystemLog systemLogger, std::string category, std::shared_ptr<RotatingLogStore> store);

    // Level word in the store line / type in the system log:
    void notice(const LogMessage& message) const noexcept;   // "notice"  / default
    void info(const LogMessage& message) const noexcept;     // "info"    / info
    void warning(const LogMessage& message) const noexcept;  // "warning" / error
    void error(const LogMessage& message) const noexcept;    // "error"   / error

    const std::string& category() const noexcept { return category_; }
    const std::shared_ptr<RotatingLogStore>& store() const noexcept { return store_; }

  private:
    void log(std::string_view level, SystemLog::Type type,
             const LogMessage& message) const noexcept;

    SystemLog systemLogger_;
    std::string category_;
    std::shared_ptr<RotatingLogStore> store_;
};

}  // namespace talmeric
