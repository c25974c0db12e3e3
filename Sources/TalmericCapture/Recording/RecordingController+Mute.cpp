// The microphone mute of the running recording, applied on the writer's timeline.
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

bool RecordingController::isMicrophoneMuted(const UUID& id) {
    return queue_->sync([&] { return active_ && active_->id == id && active_->isMicrophoneMuted; });
}

void RecordingController::setMicrophoneMuted(bool muted, const UUID& id) {
    queue_->sync([&] {
        const auto session = requireActive(id);
        const RecordingDependencies& dependencies = *dependencies_;
        if (!dependencies.options.microphoneEnabled() || session->isMicrophoneMuted == muted) {
            return;
        }
        // The writer runs the change on its own queue before returning.
        session->writer->setLeftMuted(muted, dependencies.hostTime());
        session->isMicrophoneMuted = muted;
        logger().notice(LogMessage("microphone mute ", pub(muted ? "on" : "off"), " id=", pub(id)));
    });
}

}  // namespace talmeric
