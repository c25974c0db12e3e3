#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "TalmericPlatform/Assert.hpp"

namespace talmeric {

// Where the recording controller reads one source's chunks to: `capacity` floats, allocated
// once when the source is installed and freed with the buffer.
class ReadBuffer {
  public:
    // A capacity below 1 is a programming error (sources report at least 1 once started).
    explicit ReadBuffer(std::int64_t capacity)
        : capacity_(capacity), samples_(std::make_unique<float[]>(checked(capacity))) {}
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    std::int64_t capacity() const noexcept { return capacity_; }
    std::span<float> samples() noexcept {
        return {samples_.get(), static_cast<std::size_t>(capacity_)};
    }

  private:
    static std::size_t checked(std::int64_t capacity) {
        TALMERIC_ASSERT(capacity >= 1, "a read buffer needs room for at least one frame");
        return static_cast<std::size_t>(capacity);
    }

    const std::int64_t capacity_;
    const std::unique_ptr<float[]> samples_;
};

}  // namespace talmeric
