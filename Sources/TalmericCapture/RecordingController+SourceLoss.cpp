// Sources that stop by themselves: the callback every source gets, and what a stop report
// does. Until sources can be replaced during a recording, a stop ends the recording.
#include "TalmericCapture/ActiveRecording.hpp"
#include "TalmericCapture/RecordingController.hpp"
#include "TalmericCapture/StartAttempt.hpp"

namespace talmeric {

// The callback may come on any thread, including a real-time one or the platform's own; it
// only posts to the controller's queue. It keeps the queue object (not the controller) alive,
// so it never ends up releasing the controller, and with it the reporting source, from inside
// the source's own callback.
CaptureSource::UnexpectedStopHandler RecordingController::makeUnexpectedStopHandler(
    const std::weak_ptr<RecordingController>& weakSelf, std::shared_ptr<SerialQueue> queue,
    const UUID& id, RecordingSource source, std::int64_t generation,
    const std::shared_ptr<RepeatingTimer>& startupTimer) {
    return [weakSelf, queue = std::move(queue), id, source, generation,
            timer = std::weak_ptr(startupTimer)](std::exception_ptr error) {
        queue->async([weakSelf, id, source, generation, error, timer] {
            if (const auto self = weakSelf.lock()) {
                self->enqueueSourceStopped(id, source, generation, error, timer);
            }
        });
    };
}

void RecordingController::enqueueSourceStopped(const UUID& id, RecordingSource source,
                                               std::int64_t generation,
                                               const std::exception_ptr& error,
                                               const std::weak_ptr<RepeatingTimer>& startupTimer) {
    assertOnQueue();
    const auto timer = startupTimer.lock();
    if (!timer) return;  // its recording, and the start that made it, are long gone
    if (pendingStart_ && pendingStart_->timer == timer) {
        pendingStart_->earlyStops.push_back({source, generation, error});
        return;
    }
    if (!active_ || active_->timer != timer) return;
    handleSourceStopped(id, source, generation, error);
}

void RecordingController::handleSourceStopped(const UUID& id, RecordingSource source,
                                              std::int64_t generation,
                                              const std::exception_ptr& error) {
    assertOnQueue();
    if (!active_ || active_->id != id) return;
    const SourceSlot& slot = active_->slot(source);
    if (slot.generation != generation || slot.phase == SourcePhase::unavailable || !slot.source) {
        return;
    }
    handleCaptureEnded(id,
                       source == RecordingSource::microphone
                           ? RecordingError::CaptureSource::microphone
                           : RecordingError::CaptureSource::systemAudio,
                       errorText(error));
}

}  // namespace talmeric
