// Sources that stop by themselves: the callback every source gets, and how a stop report
// turns into the loss of a channel that recovery then works on.
#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecoveryLog.hpp"
#include "TalmericCapture/Recording/StartAttempt.hpp"

namespace talmeric {

namespace {

const Logger& microphoneLogger() {
    static const Logger instance("talmeric", "mic-input");
    return instance;
}

bool isConfigurationChange(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const MicError& micError) {
        return micError.as<MicError::ConfigurationChanged>() != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace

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
    // A replacement that stops while it is being opened is installed first; its stop is
    // handled then, as a new loss.
    if (const auto current = currentRecovery(source, timer, generation)) {
        RecoveryAttempt& attempt = *current->slot->recoveryInFlight;
        if (!attempt.stop) attempt.stop = error;
        return;
    }
    handleSourceStopped(id, source, generation, error);
}

void RecordingController::handleSourceStopped(const UUID& id, RecordingSource source,
                                              std::int64_t generation,
                                              const std::exception_ptr& error) {
    assertOnQueue();
    const bool isMicrophone = source == RecordingSource::microphone;
    if (isMicrophone && isConfigurationChange(error)) {
        microphoneLogger().notice(LogMessage("capture ended source=configurationChanged"));
    }
    if (!active_ || active_->id != id) return;
    // Held here: ending the recording below releases `active_`.
    const auto session = active_;
    SourceSlot& slot = session->slot(source);
    if (slot.generation != generation || slot.phase == SourcePhase::unavailable || !slot.source) {
        return;
    }
    const std::string reason = errorText(error);
    const RecordingDependencies& dependencies = *dependencies_;
    const std::optional<HostTime> stoppedAt =
        isMicrophone ? std::optional(dependencies.hostTime()) : std::nullopt;
    if (isMicrophone)
        RecoveryLog::microphoneStopped(slot, id, reason, session->microphoneInputSnapshot,
                                       *dependencies_);

    // A replacement that stops before delivering continues the loss it was meant to end.
    if (slot.phase == SourcePhase::active) {
        slot.unavailablePublished = false;
        slot.episodeOverflowBaseline = slot.overflowTotal();
    }
    slot.episodeReason = reason;
    slot.phase = SourcePhase::unavailable;
    slot.firstBlockDeadlineHostTime.reset();
    slot.nextAttemptHostTime.reset();

    try {
        drain(slot, *session);
    } catch (...) {
        handleCaptureEnded(id, RecordingError::CaptureSource::drain,
                           errorText(std::current_exception()));
        return;
    }
    if (isMicrophone) {
        if (const auto delay = session->microphoneRecovery.fastAttemptDelay()) {
            session->microphoneRecovery.earliestOpenHostTime = *stoppedAt + *delay;
        }
    }
    slot.episodeLastBlockEndHostTime = slot.lastBlockEndHostTime;
    slot.requiresTeardown = true;
    logger().notice(LogMessage("source recovery started source=", pub(rawValue(source)),
                               " generation=", pub(generation), " reason=", pub(reason)));
    try {
        attemptRecovery(slot, *session, stoppedAt);
    } catch (...) {
        handleCaptureEnded(id, RecordingError::CaptureSource::drain,
                           errorText(std::current_exception()));
    }
}

void RecordingController::publishUnavailableOnce(SourceSlot& slot, ActiveRecording& session) {
    assertOnQueue();
    if (slot.unavailablePublished || active_.get() != &session) return;
    slot.unavailablePublished = true;
    publish(
        RecordingEvent::sourceStatus(session.id, slot.kind, RecordingSourceStatus::unavailable));
}

}  // namespace talmeric
