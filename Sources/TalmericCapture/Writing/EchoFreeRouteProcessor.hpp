#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TalmericCapture/Writing/AEC3Processing.hpp"

namespace talmeric {

// An echo processor that leaves the microphone untouched where no echo can exist. The
// canceller inside runs on every frame, but its output replaces the microphone only while an
// echo is possible. Passing through takes two things at once:
//   - the devices show that no echo can reach the microphone (`route` names why: the
//     microphone and the output are one headset), read every `routeCheckFrames` frames;
//   - the canceller's own estimate has not found an echo path (`echoFound`), read as often.
// Once the estimate finds an echo, this processor cancels for the rest of its life: a headset
// that leaks into its own microphone is treated like speakers. A canceller that has learnt
// the room never hands over to a guess, either: when the route turns echo-free after echo was
// found (the output switched to the headset without a new processor), it keeps cancelling.
//
// Passed-through audio is delayed exactly as the canceller's output is (`outputDelayFrames`),
// so that the writer's placement holds either way and a change of mode moves nothing. Each
// change of mode is logged once, with the route's words.
//
// Used from one thread at a time (the stereo writer's queue). Processing a frame allocates
// nothing, except at the checks: reading the route makes its lists and its words.
class EchoFreeRouteProcessor final : public AEC3Processing {
  public:
    using Route = std::function<std::optional<std::string>()>;
    using EchoFound = std::function<bool()>;

    // 100 ms at 10 ms a frame.
    static constexpr std::int64_t routeCheckFrames = 10;

    EchoFreeRouteProcessor(std::unique_ptr<AEC3Processing> canceller, EchoFound echoFound,
                           Route route);

    std::int64_t outputDelayFrames() const override;
    void process(std::span<const float> microphone, std::span<const float> reference,
                 std::span<float> output) override;
    void setOpeningPass(OpeningPass pass) override { canceller_->setOpeningPass(pass); }

    bool isPassingThrough() const noexcept { return passingThrough_; }

  private:
    void check();

    const std::unique_ptr<AEC3Processing> canceller_;
    const EchoFound echoFound_;
    const Route route_;
    // The microphone's last `outputDelayFrames` samples, oldest first.
    std::vector<float> delayLine_;
    std::int64_t framesUntilCheck_ = 0;
    bool passingThrough_ = false;
    bool echoFoundOnce_ = false;
};

}  // namespace talmeric
