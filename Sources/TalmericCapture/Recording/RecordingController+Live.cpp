// The controller wired to the live dependencies.
#include <utility>

#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/RealTimeScheduling.hpp"

namespace talmeric {

namespace {

// Below the sound-server thread that fills the rings (4): reading the server comes first,
// draining the rings into the writer next.
constexpr int drainRealTimePriority = 3;

}  // namespace

std::shared_ptr<RecordingController> RecordingController::make(
    std::function<RecordingOptions()> optionsProvider, OutputURLFor outputURLFor) {
    auto controller = make(std::move(outputURLFor), [optionsProvider = std::move(optionsProvider)] {
        return RecordingDependencies::live(optionsProvider, AudioDeviceMonitorAPI::live());
    });
    // The drain, the echo canceller and the encoder run on the controller's queue every 5 ms:
    // on a busy machine, a queue that waits its turn lets the rings fill, and a ring that
    // overflows loses the conversation. It asks for the scheduling desktops give audio
    // clients; refused, it relies on the rings and the holdback.
    controller->queue_->async([] {
        const RealTimeScheduling scheduling = requestRealTimeScheduling(drainRealTimePriority);
        logger().info(LogMessage(
            "real-time scheduling thread=talmeric.recording-controller granted=",
            pub(scheduling.granted), " by=", pub(scheduling.grantedBy),
            " priority=", pub(drainRealTimePriority), " refusal=", pub(scheduling.refusal)));
    });
    return controller;
}

}  // namespace talmeric
