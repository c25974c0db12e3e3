#include "TalmericPlatform/AudioPropertyValue.hpp"

#include <algorithm>
#include <cstring>

namespace talmeric {

namespace {

template <typename T>
ServerErrorCode copyFixed(const T& value, std::uint32_t& ioSize, void* data) noexcept {
    if (ioSize < sizeof(T) || data == nullptr) return ServerError::invalid;
    std::memcpy(data, &value, sizeof(T));
    ioSize = sizeof(T);
    return ServerError::ok;
}

}  // namespace

AudioPropertyValue AudioPropertyValue::string(std::optional<std::string> text) {
    return AudioPropertyValue(std::move(text));
}

AudioPropertyValue AudioPropertyValue::nullString() {
    return AudioPropertyValue(std::optional<std::string>());
}

bool AudioPropertyValue::isString() const noexcept {
    // Tests which type is held, not whether there is text, so the null string counts as a string
    // too.
    return std::holds_alternative<std::optional<std::string>>(storage_);
}

std::uint32_t AudioPropertyValue::byteSize() const noexcept {
    return std::visit(
        [](const auto& value) -> std::uint32_t {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>) {
                return static_cast<std::uint32_t>(value.size() * sizeof(AudioObjectID));
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                return sizeof(void*);
            } else if constexpr (std::is_same_v<T, RawBytes>) {
                return static_cast<std::uint32_t>(value.bytes.size());
            } else {
                return sizeof(T);
            }
        },
        storage_);
}

ServerErrorCode AudioPropertyValue::copyData(std::uint32_t& ioSize, void* data) const noexcept {
    return std::visit(
        [&](const auto& value) -> ServerErrorCode {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>) {
                const std::size_t count =
                    std::min<std::size_t>(value.size(), ioSize / sizeof(AudioObjectID));
                if (count > 0) std::memcpy(data, value.data(), count * sizeof(AudioObjectID));
                ioSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
                return ServerError::ok;
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                return ServerError::notImplemented;
            } else if constexpr (std::is_same_v<T, RawBytes>) {
                const std::size_t count = std::min<std::size_t>(value.bytes.size(), ioSize);
                if (count > 0) std::memcpy(data, value.bytes.data(), count);
                ioSize = static_cast<std::uint32_t>(count);
                return ServerError::ok;
            } else {
                return copyFixed(value, ioSize, data);
            }
        },
        storage_);
}

ServerErrorCode AudioPropertyValue::copyString(std::optional<std::string>& out) const {
    const auto* text = std::get_if<std::optional<std::string>>(&storage_);
    if (!text) return ServerError::notImplemented;
    out = *text;
    return ServerError::ok;
}

}  // namespace talmeric
