#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

#include <utility>

namespace talmeric {

namespace {

std::string describe(const DeviceWatchJSONError::Case& value) {
    if (const auto* encoding = std::get_if<DeviceWatchJSONError::Encoding>(&value)) {
        return "device-watch record cannot be written: " + encoding->reason;
    }
    const auto& decoding = std::get<DeviceWatchJSONError::Decoding>(value);
    if (decoding.lineNumber) {
        return "device-watch journal line " + std::to_string(*decoding.lineNumber) +
               " does not decode: " + decoding.reason;
    }
    return "device-watch record does not decode: " + decoding.reason;
}

}  // namespace

DeviceWatchJSONError::DeviceWatchJSONError(Case value) : TypedError(std::move(value), &describe) {}

DeviceWatchJSONError DeviceWatchJSONError::encoding(std::string reason) {
    return DeviceWatchJSONError(Encoding{std::move(reason), std::nullopt});
}

DeviceWatchJSONError DeviceWatchJSONError::decoding(std::string reason) {
    return DeviceWatchJSONError(Decoding{std::move(reason), std::nullopt});
}

DeviceWatchJSONError DeviceWatchJSONError::atLine(std::int64_t lineNumber) const {
    if (const auto* encoding = as<Encoding>()) {
        return DeviceWatchJSONError(Encoding{encoding->reason, lineNumber});
    }
    return DeviceWatchJSONError(Decoding{as<Decoding>()->reason, lineNumber});
}

const std::string& DeviceWatchJSONError::reason() const noexcept {
    return std::visit([](const auto& error) -> const std::string& { return error.reason; },
                      value());
}

const std::optional<std::int64_t>& DeviceWatchJSONError::lineNumber() const noexcept {
    return std::visit(
        [](const auto& error) -> const std::optional<std::int64_t>& { return error.lineNumber; },
        value());
}

}  // namespace talmeric
