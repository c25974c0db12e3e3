#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// One property value as a hardware implementation holds it, with the copy rules callers
// of `AudioHardware` rely on: fixed-size values need room for the whole value, lists are
// cut to the whole elements that fit, texts are only read as texts.
class AudioPropertyValue {
  public:
    // Bytes handed out as they are (a test's malformed value); cut to the buffer's size.
    struct RawBytes {
        std::vector<std::byte> bytes;
        bool operator==(const RawBytes&) const = default;
    };
    using Storage = std::variant<std::uint32_t, std::int32_t, double, std::vector<AudioObjectID>,
                                 std::optional<std::string>, AudioStreamBasicDescription, RawBytes>;

    AudioPropertyValue() : storage_(std::uint32_t{0}) {}
    static AudioPropertyValue uint32(std::uint32_t value) { return AudioPropertyValue(value); }
    static AudioPropertyValue int32(std::int32_t value) { return AudioPropertyValue(value); }
    static AudioPropertyValue float64(double value) { return AudioPropertyValue(value); }
    static AudioPropertyValue objectList(std::vector<AudioObjectID> ids) {
        return AudioPropertyValue(std::move(ids));
    }
    // Out of line: GCC's uninitialized-use analysis misreads an inlined empty optional
    // string moved into the variant.
    static AudioPropertyValue string(std::optional<std::string> text);
    // The layer's null string: a successful read that yields no text.
    static AudioPropertyValue nullString();
    static AudioPropertyValue streamDescription(const AudioStreamBasicDescription& description) {
        return AudioPropertyValue(description);
    }
    static AudioPropertyValue rawBytes(std::vector<std::byte> bytes) {
        return AudioPropertyValue(RawBytes{std::move(bytes)});
    }

    const Storage& storage() const noexcept { return storage_; }
    bool isString() const noexcept;

    // The value's size in bytes; a text counts as one pointer, as the platform's string
    // references do.
    std::uint32_t byteSize() const noexcept;
    // The `getPropertyData` rules; a text is `notImplemented` (read it with `copyString`).
    ServerErrorCode copyData(std::uint32_t& ioSize, void* data) const noexcept;
    // The `getPropertyString` rules; anything but a text is `notImplemented`.
    ServerErrorCode copyString(std::optional<std::string>& out) const;

    bool operator==(const AudioPropertyValue&) const = default;

  private:
    template <typename T>
    explicit AudioPropertyValue(T value) : storage_(std::move(value)) {}

    Storage storage_;
};

}  // namespace talmeric
