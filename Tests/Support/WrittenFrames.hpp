#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TalmericCapture/Recording/CaptureDependencies.hpp"

namespace talmeric::testing {

// How far a stereo writer has written, told by its aligned-block handler: for tests that wait
// until output has reached a frame.
class WrittenFrames {
  public:
    AlignedBlockHandler handler() {
        return [this](std::int64_t firstFrame, const std::vector<float>& samples) {
            std::lock_guard lock(mutex_);
            end_ = firstFrame + static_cast<std::int64_t>(samples.size() / 2);
            changed_.notify_all();
        };
    }

    // Whether output reached `frame` within `timeout`.
    bool waitFor(std::int64_t frame, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return end_ >= frame; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t end_ = 0;  // guarded by mutex_
};

}  // namespace talmeric::testing
