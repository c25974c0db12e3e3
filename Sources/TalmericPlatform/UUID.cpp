#include "TalmericPlatform/UUID.hpp"

#include <uuid/uuid.h>

namespace talmeric {

UUID::UUID() {
    uuid_generate_random(bytes_.data());
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    // uuid_parse reads up to a terminating null, which a string_view need not have.
    const std::string terminated(text);
    std::array<std::uint8_t, 16> bytes{};
    if (uuid_parse(terminated.c_str(), bytes.data()) != 0) return std::nullopt;
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    // 36 characters and the terminating null.
    char text[37];
    uuid_unparse_upper(bytes_.data(), text);
    return std::string(text, 36);
}

}  // namespace talmeric
