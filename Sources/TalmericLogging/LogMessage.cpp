#include "TalmericLogging/LogMessage.hpp"

#include <charconv>
#include <locale>
#include <sstream>
#include <system_error>

namespace talmeric {

LogMessage::StringInterpolation::StringInterpolation(std::size_t literalCapacity,
                                                     std::size_t interpolationCount) {
    text.reserve(literalCapacity + 2 * interpolationCount);
}

namespace detail {
namespace {

template <typename Number, typename... Format>
void appendCharacters(std::string& text, Number value, Format... format) {
    // Large enough for any integer and for a double in fixed notation (309 integer digits);
    // only a huge long double needs the slow path.
    char digits[400];
    auto result = std::to_chars(digits, digits + sizeof digits, value, format...);
    if (result.ec == std::errc()) {
        text.append(digits, result.ptr);
        return;
    }
    std::string wide(5000, '\0');
    result = std::to_chars(wide.data(), wide.data() + wide.size(), value, format...);
    if (result.ec == std::errc()) text.append(wide.data(), result.ptr);
}

}  // namespace

void appendSigned(std::string& text, long long value) {
    appendCharacters(text, value);
}

void appendUnsigned(std::string& text, unsigned long long value) {
    appendCharacters(text, value);
}

// std::to_chars never consults a locale, and fixed notation with six decimals is exactly
// what "%f" prints under the "C" locale, nan and inf spellings included.
void appendFloatingPoint(std::string& text, double value) {
    appendCharacters(text, value, std::chars_format::fixed, 6);
}

void appendFloatingPoint(std::string& text, long double value) {
    appendCharacters(text, value, std::chars_format::fixed, 6);
}

void appendStreamed(std::string& text, const void* value,
                    void (*write)(std::ostream&, const void*)) {
    // The classic locale keeps numbers inside a description free of the user's separators
    // and digit grouping.
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    write(stream, value);
    text.append(std::move(stream).str());
}

}  // namespace detail
}  // namespace talmeric
