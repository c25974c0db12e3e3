#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric::testing {

// A host clock that moves only when the test moves it. `function()` gives the clock as a
// dependency; it shares the reading with this object and may outlive it. Any thread.
class ManualHostClock {
  public:
    explicit ManualHostClock(HostTime start)
        : now_(std::make_shared<std::atomic<HostTime>>(start)) {}

    HostTime now() const noexcept { return now_->load(); }
    void set(HostTime hostTime) noexcept { now_->store(hostTime); }
    void advance(HostTime delta) noexcept { now_->fetch_add(delta); }

    std::function<HostTime()> function() const {
        return [now = now_] { return now->load(); };
    }

  private:
    std::shared_ptr<std::atomic<HostTime>> now_;
};

}  // namespace talmeric::testing
