// Pause and resume of the running recording, which cut the writer's timeline.
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

std::shared_ptr<ActiveRecording> RecordingController::requireActive(const UUID& id) const {
    assertOnQueue();
    if (!active_) throw RecordingError::notRecording();
    if (active_->id != id) throw RecordingError::recordingIDMismatch(active_->id, id);
    return active_;
}

double RecordingController::pause(const UUID& id) {
    return queue_->sync([&] {
        const auto session = requireActive(id);
        try {
            // Everything captured before the pause is written.
            if (!session->isPaused) {
                drain(session->microphone, *session);
                drain(session->systemTap, *session);
            }
            const double seconds = session->writer->pause(dependencies_->hostTime());
            session->isPaused = true;
            return seconds;
        } catch (...) {
            const auto failure = std::current_exception();
            handleCaptureEnded(id, RecordingError::CaptureSource::writer, errorText(failure));
            std::rethrow_exception(failure);
        }
    });
}

double RecordingController::resume(const UUID& id) {
    return queue_->sync([&] {
        const auto session = requireActive(id);
        const bool wasPaused = session->isPaused;
        try {
            // What was captured during the pause is read and dropped.
            if (wasPaused) {
                drain(session->microphone, *session);
                drain(session->systemTap, *session);
            }
            const double seconds = session->writer->resume(dependencies_->hostTime());
            session->isPaused = false;
            // The writer starts its streams afresh after a pause; the first chunk must not
            // reset them once more.
            if (wasPaused) {
                session->microphone.streamState.lastSampleRate.reset();
                session->systemTap.streamState.lastSampleRate.reset();
            }
            return seconds;
        } catch (...) {
            const auto failure = std::current_exception();
            handleCaptureEnded(id, RecordingError::CaptureSource::writer, errorText(failure));
            std::rethrow_exception(failure);
        }
    });
}

bool RecordingController::isPaused() {
    return queue_->sync([&] { return active_ && active_->isPaused; });
}

}  // namespace talmeric
