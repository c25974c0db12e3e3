#pragma once

#include <cstdint>

namespace talmeric {

// A rational media time: `value` / `timescale` seconds. A timescale of 0 marks an invalid
// (absent) time.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    static constexpr MediaTime invalid() noexcept { return MediaTime{}; }
    constexpr bool isValid() const noexcept { return timescale > 0; }
    constexpr double seconds() const noexcept {
        return isValid() ? static_cast<double>(value) / timescale : 0.0;
    }
    bool operator==(const MediaTime&) const = default;
};

}  // namespace talmeric
