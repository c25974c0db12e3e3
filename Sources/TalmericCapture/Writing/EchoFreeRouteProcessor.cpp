/*
 * Each frame goes through the wrapped canceller first, and while pass-through is on its output is
 * then overwritten with the microphone, delayed to match. The echo estimate and the route are
 * polled from inside the frame call, so a mode change takes effect in the very frame that finds
 * it. The delay line is refreshed in both modes, so a switch finds the right past samples waiting.
 */
#include "TalmericCapture/Writing/EchoFreeRouteProcessor.hpp"

#include <algorithm>
#include <utility>

#include "TalmericLogging/Logger.hpp"

namespace talmeric {

namespace {

const Logger& logger() {
    static const Logger instance("talmeric", "echo-canceller");
    return instance;
}

}  // namespace

// The canceller must not be null: its delay is read here, once, to size the line. The read goes
// through the member, which is declared before delayLine_ and so already holds the moved pointer.
EchoFreeRouteProcessor::EchoFreeRouteProcessor(std::unique_ptr<AEC3Processing> canceller,
                                               EchoFound echoFound, Route route)
    : canceller_(std::move(canceller)),
      echoFound_(std::move(echoFound)),
      route_(std::move(route)),
      delayLine_(static_cast<std::size_t>(canceller_->outputDelayFrames()), 0.0f) {}

std::int64_t EchoFreeRouteProcessor::outputDelayFrames() const {
    return canceller_->outputDelayFrames();
}

void EchoFreeRouteProcessor::process(std::span<const float> microphone,
                                     std::span<const float> reference, std::span<float> output) {
    canceller_->process(microphone, reference, output);
    // The counter starts at 0, so the first frame is checked. It then restarts at 9 and falls by
    // one a frame, which puts the next checks at frames 10, 20 and so on.
    if (framesUntilCheck_-- <= 0) {
        check();
        framesUntilCheck_ = routeCheckFrames - 1;
    }

    // The microphone, `outputDelayFrames` later: the delay line's samples, then the frame's
    // own; the line keeps the frame's last ones.
    const std::size_t delay = delayLine_.size();
    const std::size_t length = microphone.size();
    // With a delay of 3 and a frame of 5, the output is the three stored samples, then the frame's
    // first two. This has to read the line before the code below overwrites it.
    if (passingThrough_) {
        for (std::size_t i = 0; i < length; ++i) {
            output[i] = i < delay ? delayLine_[i] : microphone[i - delay];
        }
    }
    if (delay <= length) {
        std::copy(microphone.end() - static_cast<std::ptrdiff_t>(delay), microphone.end(),
                  delayLine_.begin());
    } else {
        // The frame is shorter than the delay, so the line shifts left and takes the whole frame
        // at its end: a b c d e followed by the frame m n becomes c d e m n.
        std::copy(delayLine_.begin() + static_cast<std::ptrdiff_t>(length), delayLine_.end(),
                  delayLine_.begin());
        std::copy(microphone.begin(), microphone.end(),
                  delayLine_.end() - static_cast<std::ptrdiff_t>(length));
    }
}

void EchoFreeRouteProcessor::check() {
    if (!echoFoundOnce_ && echoFound_()) {
        echoFoundOnce_ = true;
        if (passingThrough_) {
            logger().notice(LogMessage(
                "echo found on a route without echo: cancelling from now on, no longer passing "
                "the microphone through"));
        }
    }
    // Once an echo was found the route is no longer asked, and the empty value forces cancelling.
    const auto route = echoFoundOnce_ ? std::nullopt : route_();
    const bool passThrough = route.has_value();
    if (passThrough == passingThrough_) return;
    passingThrough_ = passThrough;
    if (passThrough) {
        logger().notice(LogMessage("echo canceller passes the microphone through: ", pub(*route),
                                   "; no echo path found"));
    } else if (!echoFoundOnce_) {
        // Logged only when the route caused the change; a change caused by a found echo was
        // already logged above.
        logger().notice(LogMessage(
            "echo canceller cancels again: the devices no longer show a route without echo"));
    }
}

}  // namespace talmeric
