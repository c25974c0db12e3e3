#include "TalmericLogging/Internal/UTF8.hpp"

namespace talmeric::detail {

UTF8Sequence nextUTF8Sequence(std::string_view bytes, std::size_t position) noexcept {
    const auto byte = [&](std::size_t index) {
        return static_cast<unsigned char>(bytes[position + index]);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};

    // Well-formed sequences as tabulated by Unicode: the second byte's range depends on the
    // lead byte (which rules out overlong forms, surrogates and values past U+10FFFF).
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return {1, false};
    }

    const std::size_t available = bytes.size() - position;
    for (std::size_t index = 1; index < length; ++index) {
        if (index >= available) return {index, false};
        const unsigned char low = index == 1 ? secondLow : 0x80;
        const unsigned char high = index == 1 ? secondHigh : 0xBF;
        if (byte(index) < low || byte(index) > high) return {index, false};
    }
    return {length, true};
}

std::string repairedUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t position = 0; position < bytes.size();) {
        const UTF8Sequence sequence = nextUTF8Sequence(bytes, position);
        if (sequence.wellFormed)
            text.append(bytes.substr(position, sequence.length));
        else
            text.append(replacementCharacter);
        position += sequence.length;
    }
    return text;
}

std::size_t characterBoundary(std::string_view text, std::size_t limit) noexcept {
    if (limit >= text.size()) return text.size();
    std::size_t cut = limit;
    // A character takes at most four bytes, so its first byte is at most three steps back.
    for (int step = 0; step < 3 && cut > 0; ++step) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
        --cut;
    }
    return cut;
}

}  // namespace talmeric::detail
