#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talmeric::detail {

// One step of decoding UTF-8: the bytes of a well-formed scalar, or of the longest start of
// an ill-formed sequence (at least one byte), which counts as one replacement character.
struct UTF8Sequence {
    std::size_t length;
    bool wellFormed;
};

UTF8Sequence nextUTF8Sequence(std::string_view bytes, std::size_t position) noexcept;

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes);

// The largest length ≤ `limit` at which well-formed UTF-8 `text` can be cut without
// splitting a character.
std::size_t characterBoundary(std::string_view text, std::size_t limit) noexcept;

}  // namespace talmeric::detail
