#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talmeric {

// A 128-bit universally unique identifier, written in the 36-character upper-case form
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
class UUID {
  public:
    // A new random (version 4) identifier.
    UUID();
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Reads the hyphenated form in either case; absent for anything else.
    static std::optional<UUID> parse(std::string_view text);

    std::string uuidString() const;
    std::string description() const { return uuidString(); }
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    auto operator<=>(const UUID&) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_;
};

}  // namespace talmeric

template <>
struct std::hash<talmeric::UUID> {
    std::size_t operator()(const talmeric::UUID& uuid) const noexcept {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        for (int i = 0; i < 8; ++i) high = (high << 8) | uuid.bytes()[i];
        for (int i = 8; i < 16; ++i) low = (low << 8) | uuid.bytes()[i];
        return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
    }
};
