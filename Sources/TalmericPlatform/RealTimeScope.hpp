#pragma once

namespace talmeric {

// Marks the span of a real-time audio callback on the calling thread: the platform's capture
// streams open one around everything they run for a block of audio, our own code and the
// client's IO block alike. Nothing in such a span may allocate, lock, log or wait; tests
// count the allocations made while one is open (`isActive`) to hold the capture callbacks
// to that. Opening and closing cost one thread-local increment each.
class RealTimeScope {
  public:
    RealTimeScope() noexcept { ++depth(); }
    ~RealTimeScope() { --depth(); }
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;

    // Whether the calling thread runs inside a real-time callback right now.
    static bool isActive() noexcept { return depth() > 0; }

  private:
    static int& depth() noexcept {
        static thread_local int value = 0;
        return value;
    }
};

}  // namespace talmeric
