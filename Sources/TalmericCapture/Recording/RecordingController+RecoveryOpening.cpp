// Opening a replacement for a lost source: the blocking platform calls on the startup queue,
// each step checked against the controller's state through a synchronous hop, and the install
// of the replacement into its slot.
#include <utility>

#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecoveryFailure.hpp"
#include "TalmericCapture/Recording/RecoveryLog.hpp"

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

// Opening one replacement on the startup queue, in named steps: prepare it, start it, and
// commit it into its slot on the controller's queue, or abandon it and schedule the next
// attempt. Every hop to the controller's queue confirms first that this attempt is still
// the slot's recovery in flight; when it is not, the replacement is stopped and the steps
// end.
class RecordingController::ReplacementSequence {
  public:
    ReplacementSequence(const std::weak_ptr<RecordingController>& weakSelf, RecordingSource kind,
                        const UUID& id, const std::weak_ptr<RepeatingTimer>& timer,
                        std::int64_t generation, const MicrophoneRoute& route,
                        const RecordingDependencies& dependencies, RecordingRecoveryTimings timings)
        : weakSelf_(weakSelf),
          kind_(kind),
          id_(id),
          timer_(timer),
          generation_(generation),
          route_(route),
          dependencies_(dependencies),
          timings_(timings) {}

    // `prepare` and `start` return false when the attempt is no longer current, and throw
    // what failed; `abandon` then records the failure.
    bool prepare();
    bool start();
    void commit();
    void abandon(const std::exception_ptr& failure);

  private:
    bool isMicrophone() const { return kind_ == RecordingSource::microphone; }
    HostTime now() const { return dependencies_.hostTime(); }
    // Runs `work(controller, slot, session)` on the controller's queue while this attempt is
    // current; otherwise, or when `work` returns false, stops the replacement, if any, and
    // returns false.
    template <typename Work>
    bool whileCurrentRecovery(Work&& work) {
        const bool current = whileCurrent(
            weakSelf_,
            [&](RecordingController& self) {
                return self.currentRecovery(kind_, timer_.lock(), generation_);
            },
            [&](RecordingController& self, const CurrentRecovery& recovery) {
                return work(self, *recovery.slot, *recovery.session);
            });
        if (!current && replacement_) stopIgnoringErrors(&stopRecoverySource, replacement_);
        return current;
    }
    bool noteStage(RecoveryAttempt::Stage stage);

    const std::weak_ptr<RecordingController>& weakSelf_;
    const RecordingSource kind_;
    const UUID& id_;
    const std::weak_ptr<RepeatingTimer>& timer_;
    const std::int64_t generation_;
    const MicrophoneRoute& route_;
    const RecordingDependencies& dependencies_;

    RecordingRecoveryTimings timings_;
    TypedCaptureSource replacement_;
    std::int64_t capacity_ = 0;
    std::optional<MicrophoneInputSnapshot> snapshot_;
};

void RecordingController::openReplacement(const std::weak_ptr<RecordingController>& weakSelf,
                                          RecordingSource kind, const UUID& id,
                                          const std::weak_ptr<RepeatingTimer>& timer,
                                          std::int64_t generation, const MicrophoneRoute& route,
                                          const RecordingDependencies& dependencies,
                                          RecordingRecoveryTimings timings) {
    ReplacementSequence sequence(weakSelf, kind, id, timer, generation, route, dependencies,
                                 timings);
    bool current = false;
    try {
        current = sequence.prepare() && sequence.start();
    } catch (...) {
        sequence.abandon(std::current_exception());
        return;
    }
    if (current) sequence.commit();
}

bool RecordingController::ReplacementSequence::noteStage(RecoveryAttempt::Stage stage) {
    return whileCurrentRecovery([&](RecordingController&, SourceSlot& slot, ActiveRecording&) {
        RecoveryLog::deadlineIfNeeded(slot, id_, now(), sourceStartTimeout);
        slot.recoveryInFlight->stage = stage;
        return true;
    });
}

bool RecordingController::ReplacementSequence::prepare() {
    if (!noteStage(RecoveryAttempt::Stage::preparing)) return false;
    replacement_ = isMicrophone() ? dependencies_.makeMicrophone(route_.builtInDeviceID())
                                  : dependencies_.makeSystemTap();
    const MicrophoneSourceState* const microphone = replacement_.microphoneState();
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<RepeatingTimer> startupTimer;
    const bool current = whileCurrentRecovery(
        [&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
            if (microphone) {
                slot.recoveryInFlight->preparationProgress = microphone->preparationProgress();
            }
            queue = self.queue_;
            startupTimer = session.timer;
            return true;
        });
    if (!current) return false;
    replacement_->setUnexpectedStopHandler(
        makeUnexpectedStopHandler(weakSelf_, queue, id_, kind_, generation_, startupTimer));
    startupTimer.reset();

    const HostTime prepareStart = now();
    replacement_->prepare();
    timings_.prepareMs = RecoveryLog::millisecondsBetween(prepareStart, now());
    if (microphone && !microphone->isVoiceProcessingEnabled() && microphone->inputDeviceID() == 0) {
        throw MicError::noInputDevice();
    }
    if (isMicrophone()) snapshot_ = route_.snapshot(replacement_, dependencies_);
    return true;
}

bool RecordingController::ReplacementSequence::start() {
    if (!noteStage(RecoveryAttempt::Stage::starting)) return false;
    const HostTime startStart = now();
    replacement_->start();
    timings_.startMs = RecoveryLog::millisecondsBetween(startStart, now());
    capacity_ = replacement_->frameCapacity();
    if (capacity_ <= 0) throw RecoveryFailure::invalidFrameCapacity();
    return true;
}

void RecordingController::ReplacementSequence::abandon(const std::exception_ptr& failure) {
    bool stoppedCleanly = true;
    if (replacement_) {
        try {
            stopRecoverySource(replacement_);
        } catch (...) {
            stoppedCleanly = false;
        }
    }
    const auto failed = std::move(replacement_);  // stopped already, whatever happens next
    whileCurrentRecovery(
        [&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
            RecoveryLog::deadlineIfNeeded(slot, id_, now(), sourceStartTimeout);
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
            self.recoveryFailed(slot, session, errorText(failure), timings_, false);
            return true;
        });
}

void RecordingController::ReplacementSequence::commit() {
    // The writer's stream starts over for the new source. Its overflow count is added now,
    // so that it is not lost should the recording end before the install.
    std::int64_t addedOverflow = 0;
    const bool reset = whileCurrentRecovery(
        [&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
            RecoveryLog::deadlineIfNeeded(slot, id_, now(), sourceStartTimeout);
            try {
                if (isMicrophone()) {
                    session.writer->resetLeftStream();
                } else {
                    session.writer->resetRightStream();
                }
            } catch (...) {
                self.handleCaptureEnded(id_, RecordingError::CaptureSource::writer,
                                        errorText(std::current_exception()));
                return false;
            }
            addedOverflow = replacement_->overflowCount();
            slot.accumulatedOverflow += addedOverflow;
            return true;
        });
    if (!reset) return;
    whileCurrentRecovery(
        [&](RecordingController& self, SourceSlot& slot, ActiveRecording& session) {
            slot.accumulatedOverflow -= addedOverflow;
            self.installReplacement(slot, session, std::exchange(replacement_, nullptr), capacity_,
                                    std::move(snapshot_), timings_);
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
    if (slot.kind == RecordingSource::microphone) {
        session.microphoneInputSnapshot = std::move(snapshot);
    }
    slot.streamState.lastSampleRate.reset();
    slot.phase = SourcePhase::awaitingFirstBlock;
    slot.requiresTeardown = false;
    const bool isMicrophone = slot.kind == RecordingSource::microphone;
    if (isMicrophone) {
        slot.firstBlockDeadlineHostTime = dependencies_->hostTime() + sourceStartTimeout;
    }
    RecoveryLog::attempt(slot, "started", timings, std::nullopt);
    const MicrophoneRoute& route = session.microphoneRoute;
    if (isMicrophone && route.kind() == MicrophoneRoute::Kind::builtIn && !route.isForced()) {
        publish(RecordingEvent::sourceStatus(session.id, RecordingSource::microphone,
                                             RecordingSourceStatus::builtInMicrophoneFallback));
    }
    if (stop) handleSourceStopped(session.id, slot.kind, slot.generation, stop);
}

}  // namespace talmeric
