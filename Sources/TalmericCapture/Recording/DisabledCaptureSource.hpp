#pragma once

#include "TalmericCapture/Vocabulary/CaptureSource.hpp"

namespace talmeric {

// Stands in for a channel that the options switch off: it never fails, never delivers a chunk
// and never reports a stop, so its channel stays silent and is never reported lost. Its
// capacity is 1 frame and its overflow count 0, before and after `prepare`. Stateless; any
// thread may call it.
class DisabledCaptureSource final : public CaptureSource {
  public:
    std::int64_t frameCapacity() const override { return 1; }
    std::int64_t overflowCount() const override { return 0; }
    void setUnexpectedStopHandler(UnexpectedStopHandler handler) override;
    void prepare() override {}
    void start() override {}
    void stopCapture() override {}
    std::optional<Chunk> read(std::span<float> destination) override;
};

}  // namespace talmeric
