#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

#include <utility>

namespace talmeric {

DeviceWatchJSONError::DeviceWatchJSONError(Kind kind, std::string reason,
                                           std::optional<std::int64_t> lineNumber)
    : kind_(kind), reason_(std::move(reason)), lineNumber_(lineNumber) {
    if (kind_ == Kind::encoding) {
        description_ = "device-watch record cannot be written: " + reason_;
    } else if (lineNumber_) {
        description_ = "device-watch journal line " + std::to_string(*lineNumber_) +
                       " does not decode: " + reason_;
    } else {
        description_ = "device-watch record does not decode: " + reason_;
    }
}

DeviceWatchJSONError DeviceWatchJSONError::encoding(std::string reason) {
    return DeviceWatchJSONError(Kind::encoding, std::move(reason), std::nullopt);
}

DeviceWatchJSONError DeviceWatchJSONError::decoding(std::string reason) {
    return DeviceWatchJSONError(Kind::decoding, std::move(reason), std::nullopt);
}

DeviceWatchJSONError DeviceWatchJSONError::atLine(std::int64_t lineNumber) const {
    return DeviceWatchJSONError(kind_, reason_, lineNumber);
}

}  // namespace talmeric

