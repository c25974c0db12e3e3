#include "TalmericCapture/Recording/DisabledCaptureSource.hpp"

namespace talmeric {

// The handler is dropped at once: a disabled channel never stops by itself.
void DisabledCaptureSource::setUnexpectedStopHandler(UnexpectedStopHandler) {}

std::optional<CaptureSource::Chunk> DisabledCaptureSource::read(std::span<float>) {
    return std::nullopt;
}

}  // namespace talmeric
