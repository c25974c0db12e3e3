#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "TalmericLogging/LogPrivacy.hpp"

namespace talmeric {

// One interpolated value of a log message together with its privacy. Made by `pub(x)` and
// `priv(x)`; an lvalue is held by reference, an rvalue is moved in, so a `LogValue` is meant
// to be consumed within the expression that builds the message.
template <typename T>
struct LogValue {
    T value;
    LogPrivacy privacy;
};

// A value that may be shown in the log as it is.
template <typename T>
LogValue<T> pub(T&& value) {
    return {std::forward<T>(value), LogPrivacy::public_};
}

// A value that is written as "<private>".
template <typename T>
LogValue<T> priv(T&& value) {
    return {std::forward<T>(value), LogPrivacy::private_};
}

namespace detail {

// Hides any enclosing `description` and `rawValue`, so that only the ones found by
// argument-dependent lookup on the value's own type are used.
void description() = delete;
void rawValue() = delete;

template <typename T>
concept LogCharArray =
    std::is_array_v<T> && std::is_same_v < std::remove_cv_t<std::remove_extent_t<T>>,
char > ;

template <typename T>
concept LogCharPointer = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// Integers other than `bool` and `char` (a `char` is text; `signed char` and `unsigned char`
// are the 8-bit integer types). The other character types have no textual form here.
template <typename T>
concept LogInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <typename T>
concept LogFloatingPoint =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, long double>;

template <typename T>
concept LogStringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept LogHasDescriptionMember = requires(const T& value) {
    { value.description() } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept LogHasDescriptionFunction = requires(const T& value) {
    { description(value) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept LogHasRawValue = std::is_enum_v<T> && requires(const T& value) {
    { rawValue(value) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept LogStreamable = requires(std::ostream& stream, const T& value) {
    stream << value;
};

template <typename>
struct LogValueType {
    using type = void;
};
template <typename T>
struct LogValueType<LogValue<T>> {
    using type = std::remove_cvref_t<T>;
};

template <typename Part>
constexpr std::size_t literalSize() {
    if constexpr (LogCharArray<Part>)
        return std::extent_v<Part> - 1;
    else
        return 0;
}

void appendSigned(std::string& text, long long value);
void appendUnsigned(std::string& text, unsigned long long value);
void appendFloatingPoint(std::string& text, double value);
void appendFloatingPoint(std::string& text, long double value);
void appendStreamed(std::string& text, const void* value,
                    void (*write)(std::ostream&, const void*));

}  // namespace detail

// A value type that a log message can interpolate.
template <typename T>
concept LogRenderable =
    std::is_same_v<T, bool> || std::is_same_v<T, char> || detail::LogInteger<T> ||
    detail::LogFloatingPoint<T> || detail::LogCharArray<T> || detail::LogCharPointer<T> ||
    detail::LogStringLike<T> || std::is_same_v<T, std::filesystem::path> ||
    detail::LogHasDescriptionMember<T> || detail::LogHasDescriptionFunction<T> ||
    detail::LogHasRawValue<T> || std::is_base_of_v<std::exception, T> || detail::LogStreamable<T>;

namespace detail {
// A literal part (a string literal) or a value made by `pub` or `priv` whose type renders.
template <typename Part>
concept LogMessagePart = LogCharArray<Part> ||(!std::is_void_v<typename LogValueType<Part>::type> &&
                                               LogRenderable<typename LogValueType<Part>::type>);
}  // namespace detail

// The text of one log line before the store adds its prefix. Redaction happens here, when
// the message is built, so every destination receives the same, already redacted wording.
//
// Written either as a plain string literal,
//     logger.notice("recording started");
// or as literal parts and values that each name their privacy,
//     logger.notice(LogMessage("teardown step=", pub(step), " device=", priv(name)));
// A value without a privacy (a bare number, std::string, …) does not compile.
struct LogMessage {
    // The builder used while an interpolated message is assembled.
    struct StringInterpolation {
        std::string text;

        // Reserves room for the literal parts and a few characters per value up front.
        explicit StringInterpolation(std::size_t literalCapacity = 0,
                                     std::size_t interpolationCount = 0);

        void appendLiteral(std::string_view literal) { text.append(literal); }

        // Renderings when public: integers in decimal; `float` (widened to double), `double`
        // and `long double` as C's "%f" in the "C" locale; `bool` as "true"/"false";
        // strings as they are; anything else by its textual description (a `description()`
        // member, a `description(x)` or, for an enumeration, a `rawValue(x)` found beside
        // the type, an exception's `what()`, else `operator<<` in the classic locale).
        // When private: "<private>".
        template <typename T>
        requires LogRenderable<std::remove_cvref_t<T>>
        void appendInterpolation(const T& value, LogPrivacy privacy) {
            if (privacy == LogPrivacy::private_) {
                text.append("<private>");
                return;
            }
            appendPublic(value);
        }

      private:
        template <typename T>
        void appendPublic(const T& value);
    };

    std::string text;

    // A plain string literal: `text` is the literal.
    template <std::size_t N>
    LogMessage(const char (&literal)[N]) : text(literalView(literal)) {}

    // Literal parts (string literals) and values made by `pub` or `priv`, in order.
    template <typename... Parts>
    requires(sizeof...(Parts) > 0 && (detail::LogMessagePart<Parts> && ...) &&
             !(sizeof...(Parts) == 1 && (detail::LogCharArray<Parts> && ...)))
        LogMessage(const Parts&... parts) {
        StringInterpolation interpolation(
            (std::size_t{0} + ... + detail::literalSize<Parts>()),
            (std::size_t{0} + ... + std::size_t{detail::LogCharArray<Parts> ? 0u : 1u}));
        (append(interpolation, parts), ...);
        text = std::move(interpolation.text);
    }

    explicit LogMessage(StringInterpolation interpolation) : text(std::move(interpolation.text)) {}

    friend bool operator==(const LogMessage&, const LogMessage&) = default;

  private:
    // A literal ends at its first NUL (the array's last element for a string literal).
    template <std::size_t N>
    static std::string_view literalView(const char (&literal)[N]) {
        return {literal, static_cast<std::size_t>(std::find(literal, literal + N, '\0') - literal)};
    }

    template <std::size_t N>
    static void append(StringInterpolation& interpolation, const char (&literal)[N]) {
        interpolation.appendLiteral(literalView(literal));
    }

    template <typename T>
    static void append(StringInterpolation& interpolation, const LogValue<T>& value) {
        interpolation.appendInterpolation(value.value, value.privacy);
    }
};

template <typename T>
void LogMessage::StringInterpolation::appendPublic(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        text.append(value ? "true" : "false");
    } else if constexpr (std::is_same_v<V, char>) {
        text.push_back(value);
    } else if constexpr (detail::LogInteger<V>) {
        if constexpr (std::is_signed_v<V>)
            detail::appendSigned(text, value);
        else
            detail::appendUnsigned(text, value);
    } else if constexpr (std::is_same_v<V, long double>) {
        detail::appendFloatingPoint(text, value);
    } else if constexpr (detail::LogFloatingPoint<V>) {
        detail::appendFloatingPoint(text, static_cast<double>(value));
    } else if constexpr (detail::LogCharArray<V>) {
        text.append(value, std::find(value, value + std::extent_v<V>, '\0'));
    } else if constexpr (detail::LogCharPointer<V>) {
        text.append(value != nullptr ? value : "(null)");
    } else if constexpr (detail::LogStringLike<V>) {
        text.append(std::string_view(value));
    } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
        text.append(value.native());
    } else if constexpr (detail::LogHasDescriptionMember<V>) {
        text.append(std::string_view(value.description()));
    } else if constexpr (detail::LogHasDescriptionFunction<V>) {
        using detail::description;
        text.append(std::string_view(description(value)));
    } else if constexpr (detail::LogHasRawValue<V>) {
        using detail::rawValue;
        text.append(std::string_view(rawValue(value)));
    } else if constexpr (std::is_base_of_v<std::exception, V>) {
        text.append(value.what());
    } else {
        detail::appendStreamed(text, &value, [](std::ostream& stream, const void* erased) {
            stream << *static_cast<const V*>(erased);
        });
    }
}

}  // namespace talmeric
