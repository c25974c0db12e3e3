#pragma once

#include <string>

namespace talmeric {

// Tells the person at the desktop that something happened (a recording started or stopped by
// itself). Best effort: a notification that cannot be shown is dropped without an error, and
// `notify` never blocks on the receiver. Called from one thread at a time.
class DesktopNotifier {
  public:
    virtual ~DesktopNotifier() = default;
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace talmeric
