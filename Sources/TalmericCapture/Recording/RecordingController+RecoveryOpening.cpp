// Opening a replacement for a lost source: the blocking platform calls on the startup queue,
// each step checked against the controller's state through a synchronous hop.
#include <utility>

#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecoveryFailure.hpp"

namespace talmeric {

namespace {

void stopIgnoringErrors(void (*stop)(const TypedCaptureSource&),
                        const TypedCaptureSource& source) noexcept {
    try {
        stop(source);
    } catch (...) {
        // A superseded replacement; nobody waits for its teardown.
    }
}

}  // namespace

void RecordingController::openReplacement(const std::weak_ptr<RecordingController>& weakSelf,
                                          RecordingSource kind, const UUID& id,
                                          const std::weak_ptr<RepeatingTimer>& timer,
                                          std::int64_t generation, const MicrophoneRoute& route,
                                          const RecordingDependencies& dependencies,
                                          RecordingRecoveryTimings timings) {
    const bool isMicrophone = kind == RecordingSource::microphone;
    TypedCaptureSource replacement;
    // Runs `work` on the controller's queue while this attempt is still the slot's recovery
    // in flight; otherwise stops the replacement, if any, and returns false.
    const auto onQueue = [&](auto&& work) -> bool {
        const bool current = whileCurrent(
            weakSelf,
            [&](RecordingController& self) {
                return self.currentRecovery(kind, timer.lock(), generation);
            },
            [&](RecordingController& self, const CurrentRecovery& recovery) {
                return work(self, *recovery.slot, *recovery.session);
            });
        if (!current && replacement) stopIgnoringErrors(&stopRecoverySource, replacement);
        return current;
    };
    const auto now = [&] { return dependencies.hostTime(); };
    const auto noteStage = [&](RecoveryAttempt::Stage stage) {
        return onQueue([&](RecordingController& self, SourceSlot& slot, ActiveRecording&) {
            self.logRecoveryDeadlineIfNeeded(slot, id, now());
            slot.recoveryInFlight->stage = stage;
            return true;
        });
    };

    if (!noteStage(RecoveryAttempt::Stage::preparing)) return;

    std::exception_ptr failure;
    std::int64_t capacity = 0;
    std::optional<MicrophoneInputSnapshot> snapshot;
    try {
        replacement = isMicrophone ? dependencies.makeMicrophone(route.builtInDeviceID())
                                   : dependencies.makeSystemTap();
        const MicrophoneSourceState* const microphone = replacement.microphoneState();
        std::shared_ptr<SerialQueue> queue;
        std::shared_ptr<RepeatingTimer> startupTimer;
        const bool current =
            onQueue([&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
                if (microphone) {
                    slot.recoveryInFlight->preparationProgress = microphone->preparationProgress();
                }
                queue = self.queue_;
                startupTimer = session.timer;
                return true;
            });
        if (!current) return;
        replacement->setUnexpectedStopHandler(
            makeUnexpectedStopHandler(weakSelf, queue, id, kind, generation, startupTimer));
        startupTimer.reset();

        const HostTime prepareStart = now();
        replacement->prepare();
        timings.prepareMs = millisecondsBetween(prepareStart, now());
        if (microphone && !microphone->isVoiceProcessingEnabled() &&
            microphone->inputDeviceID() == 0) {
            throw MicError::noInputDevice();
        }
        if (isMicrophone) snapshot = route.snapshot(replacement, dependencies);

        if (!noteStage(RecoveryAttempt::Stage::starting)) return;
        const HostTime startStart = now();
        replacement->start();
        timings.startMs = millisecondsBetween(startStart, now());
        capacity = replacement->frameCapacity();
        if (capacity <= 0) throw RecoveryFailure::invalidFrameCapacity();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        bool stoppedCleanly = true;
        if (replacement) {
            try {
                stopRecoverySource(replacement);
            } catch (...) {
                stoppedCleanly = false;
            }
        }
        const auto failed = std::move(replacement);  // stopped already, whatever happens next
        onQueue([&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
            self.logRecoveryDeadlineIfNeeded(slot, id, now());
            slot.recoveryInFlight.reset();
            if (failed && stoppedCleanly) {
                slot.accumulatedOverflow += failed->overflowCount();
            } else if (failed) {
                // Stopped again by the next attempt.
                slot.source = failed;
                slot.requiresTeardown = true;
                const std::int64_t failedCapacity = failed->frameCapacity();
                if (failedCapacity > 0) slot.buffer = std::make_unique<ReadBuffer>(failedCapacity);
            }
            self.recoveryFailed(slot, session, errorText(failure), timings, false);
            return true;
        });
        return;
    }

    // The writer's stream starts over for the new source. Its overflow count is added now,
    // so that it is not lost should the recording end before the install.
    std::int64_t addedOverflow = 0;
    const bool reset =
        onQueue([&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
            self.logRecoveryDeadlineIfNeeded(slot, id, now());
            try {
                if (isMicrophone) {
                    session.writer->resetLeftStream();
                } else {
                    session.writer->resetRightStream();
                }
            } catch (...) {
                self.handleCaptureEnded(id, RecordingError::CaptureSource::writer,
                                        errorText(std::current_exception()));
                return false;
            }
            addedOverflow = replacement->overflowCount();
            slot.accumulatedOverflow += addedOverflow;
            return true;
        });
    if (!reset) return;
    onQueue([&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
        slot.accumulatedOverflow -= addedOverflow;
        self.installReplacement(slot, session, std::exchange(replacement, nullptr), capacity,
                                std::move(snapshot), timings);
        return true;
    });
}

void RecordingController::installReplacement(SourceSlot& slot, ActiveRecording& session,
                                             TypedCaptureSource replacement, std::int64_t capacity,
                                             std::optional<MicrophoneInputSnapshot> snapshot,
                                             const RecordingRecoveryTimings& timings) {
    assertOnQueue();
    const std::exception_ptr stop = std::exchange(slot.recoveryInFlight, std::nullopt)->stop;
    slot.source = std::move(replacement);
    slot.buffer = std::make_unique<ReadBuffer>(capacity);
    slot.microphoneInputSnapshot = std::move(snapshot);
    slot.streamState.lastSampleRate.reset();
    slot.phase = SourcePhase::awaitingFirstBlock;
    slot.requiresTeardown = false;
    const bool isMicrophone = slot.kind == RecordingSource::microphone;
    if (isMicrophone) {
        slot.firstBlockDeadlineHostTime = dependencies_->hostTime() + sourceStartTimeout;
    }
    logRecoveryAttempt(slot, "started", timings, std::nullopt);
    const MicrophoneRoute& route = session.microphoneRoute;
    if (isMicrophone && route.kind() == MicrophoneRoute::Kind::builtIn && !route.isForced()) {
        publish(RecordingEvent::sourceStatus(session.id, RecordingSource::microphone,
                                             RecordingSourceStatus::builtInMicrophoneFallback));
    }
    if (stop) handleSourceStopped(session.id, slot.kind, slot.generation, stop);
}

}  // namespace talmeric
