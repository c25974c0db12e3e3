// Recovery of a lost channel on the controller's queue: when to attempt a replacement, what a
// failed attempt schedules, and what the first chunk of a replacement ends.
#include <cstdio>

#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecoveryFailure.hpp"
#include "TalmericCapture/Recording/RecoveryLog.hpp"
#include "TalmericCapture/Recording/RecoverySchedule.hpp"

namespace talmeric {

// Matches an attempt on two keys: the timer object, which tells one recording from another, and
// the generation, which submitReplacement raises for each attempt. A null timer, which a weak
// pointer yields once its recording is gone, counts as no match. The opening steps and stop
// reports ask here before touching the slot, so a late result from a superseded attempt is
// dropped.
std::optional<RecordingController::CurrentRecovery> RecordingController::currentRecovery(
    RecordingSource kind, const std::shared_ptr<RepeatingTimer>& timer, std::int64_t generation) {
    assertOnQueue();
    if (!active_ || !timer || active_->timer != timer) return std::nullopt;
    SourceSlot& slot = active_->slot(kind);
    if (!slot.recoveryInFlight || slot.recoveryInFlight->generation != generation) {
        return std::nullopt;
    }
    // The result shares ownership of the session, so the slot pointer stays valid even when the
    // caller's work ends the recording and clears `active_`.
    return CurrentRecovery{active_, &slot};
}

void RecordingController::attemptRecovery(SourceSlot& slot, ActiveRecording& session,
                                          std::optional<HostTime> stoppedAt) {
    assertOnQueue();
    if (active_.get() != &session || slot.phase != SourcePhase::unavailable) return;
    const RecordingDependencies& dependencies = *dependencies_;
    const bool isMicrophone = slot.kind == RecordingSource::microphone;
    RecordingRecoveryTimings timings;

    if (slot.source && slot.requiresTeardown) {
        const TypedCaptureSource stopped = slot.source;
        const HostTime stopStart = dependencies.hostTime();
        try {
            stopRecoverySource(stopped);
        } catch (...) {
            // The source stays in the slot; the next attempt tries to stop it again.
            timings.stopMs = RecoveryLog::millisecondsBetween(stopStart, dependencies.hostTime());
            const HostTime delay =
                isMicrophone ? session.microphoneRecovery.nextDelay(true) : sourceRetryInterval;
            slot.phase = SourcePhase::unavailable;
            slot.nextAttemptHostTime = dependencies.hostTime() + delay;
            RecoveryLog::attempt(slot, "unavailable", timings, errorText(std::current_exception()));
            publishUnavailableOnce(slot, session);
            return;
        }
        timings.stopMs = RecoveryLog::millisecondsBetween(stopStart, dependencies.hostTime());
        drainStoppedRecoverySource(stopped, slot, session);
        // The first attempt after a loss lets the schedule decide about the route instead.
        if (!stoppedAt)
            recoverySchedule(session).updateMicrophoneRouteAfterFailure(slot, slot.episodeReason);
    }

    if (isMicrophone) {
        const HostTime now = dependencies.hostTime();
        std::optional<AudioObjectID> queriedDevice = session.microphoneRoute.builtInDeviceID();
        std::optional<BuiltInMicrophoneAvailability> builtIn;
        if (queriedDevice) {
            builtIn = dependencies.builtInMicrophoneAvailability(*queriedDevice);
            if (builtIn->kind() == BuiltInMicrophoneAvailability::Kind::missing) {
                if (!recoverySchedule(session).checkMicrophoneAvailability(slot, builtIn, now,
                                                                           timings))
                    return;
                submitReplacement(slot, session, timings);
                return;
            }
        }
        if (recoverySchedule(session).deferMicrophoneRecoveryIfNeeded(slot, stoppedAt, timings))
            return;
        // The schedule may have switched the route.
        const auto device = session.microphoneRoute.builtInDeviceID();
        if (!device) {
            builtIn.reset();
        } else if (device != queriedDevice) {
            builtIn = dependencies.builtInMicrophoneAvailability(*device);
        }
        if (!recoverySchedule(session).checkMicrophoneAvailability(slot, builtIn, now, timings))
            return;
    }
    submitReplacement(slot, session, timings);
}

void RecordingController::submitReplacement(SourceSlot& slot, ActiveRecording& session,
                                            const RecordingRecoveryTimings& timings) {
    assertOnQueue();
    const RecordingDependencies& dependencies = *dependencies_;
    slot.nextAttemptHostTime.reset();
    slot.generation += 1;
    RecoveryAttempt attempt;
    attempt.generation = slot.generation;
    attempt.queuedAt = dependencies.hostTime();
    slot.recoveryInFlight = std::move(attempt);
    if (slot.kind == RecordingSource::microphone) {
        MicrophoneRecovery& recovery = session.microphoneRecovery;
        recovery.continuousStart.reset();
        recovery.earliestOpenHostTime.reset();
        recovery.inputPollHostTime.reset();
        recovery.attempts += 1;
    }
    // The task keeps the startup queue alive, not the controller (as a start does).
    startupQueue_->async([weakSelf = weak_from_this(), keepQueue = startupQueue_, kind = slot.kind,
                          id = session.id, timer = std::weak_ptr(session.timer),
                          generation = slot.generation, route = session.microphoneRoute,
                          dependencies, timings] {
        openReplacement(weakSelf, kind, id, timer, generation, route, dependencies, timings);
    });
}

void RecordingController::retryRecoveryIfNeeded(SourceSlot& slot, ActiveRecording& session,
                                                HostTime now) {
    assertOnQueue();
    if (slot.recoveryInFlight) {
        RecoveryLog::deadlineIfNeeded(slot, session.id, now, sourceStartTimeout);
        return;
    }
    if (slot.phase == SourcePhase::unavailable) {
        if ((slot.nextAttemptHostTime && now >= *slot.nextAttemptHostTime) ||
            recoverySchedule(session).microphoneInputReturned(slot, now)) {
            attemptRecovery(slot, session, std::nullopt);
        }
        return;
    }
    if (slot.phase != SourcePhase::awaitingFirstBlock || !slot.firstBlockDeadlineHostTime ||
        now < *slot.firstBlockDeadlineHostTime) {
        return;
    }
    // The replacement opened but has delivered nothing since it started.
    const HostTime deadline = *slot.firstBlockDeadlineHostTime;
    slot.phase = SourcePhase::unavailable;
    slot.requiresTeardown = true;
    slot.firstBlockDeadlineHostTime.reset();
    const RecordingDependencies& dependencies = *dependencies_;
    RecordingRecoveryTimings timings;
    if (const TypedCaptureSource stopped = slot.source) {
        const HostTime stopStart = dependencies.hostTime();
        bool stoppedCleanly = true;
        try {
            stopRecoverySource(stopped);
        } catch (...) {
            // Kept for the next attempt, which stops it again.
            stoppedCleanly = false;
        }
        timings.stopMs = RecoveryLog::millisecondsBetween(stopStart, dependencies.hostTime());
        if (stoppedCleanly) drainStoppedRecoverySource(stopped, slot, session);
    }
    const double waitedMs =
        static_cast<double>(HostClock::toNanos(now - deadline + sourceStartTimeout)) / 1e6;
    recoveryFailed(slot, session, RecoveryFailure::firstBlockTimedOut(waitedMs).description(),
                   timings, false);
}

void RecordingController::recoveryFailed(SourceSlot& slot, ActiveRecording& session,
                                         const std::string& error,
                                         const RecordingRecoveryTimings& timings,
                                         bool preflightFailed) {
    assertOnQueue();
    const bool isMicrophone = slot.kind == RecordingSource::microphone;
    if (isMicrophone && !preflightFailed)
        recoverySchedule(session).updateMicrophoneRouteAfterFailure(slot, error);
    const HostTime delay =
        isMicrophone ? session.microphoneRecovery.nextDelay(preflightFailed) : sourceRetryInterval;
    slot.phase = SourcePhase::unavailable;
    slot.nextAttemptHostTime = dependencies_->hostTime() + delay;
    RecoveryLog::attempt(slot, "unavailable", timings, error);
    publishUnavailableOnce(slot, session);
}

// Ends the loss episode. The log line needs the episode's overflow baseline and last block end, so
// the episode's fields are cleared only after it is written.
void RecordingController::publishRecovered(SourceSlot& slot, ActiveRecording& session,
                                           HostTime firstHostTime) {
    assertOnQueue();
    slot.phase = SourcePhase::active;
    slot.firstBlockDeadlineHostTime.reset();
    slot.nextAttemptHostTime.reset();
    std::string gap = "unknown";
    // Without a known end, or with one later than the new block, the gap stays "unknown" instead
    // of being computed from a reversed pair. An end at 10.000 s and a first block at 10.250 s
    // give "250.000".
    if (slot.episodeLastBlockEndHostTime && *slot.episodeLastBlockEndHostTime <= firstHostTime) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.3f",
                      static_cast<double>(
                          HostClock::toNanos(firstHostTime - *slot.episodeLastBlockEndHostTime)) /
                          1e6);
        gap = text;
    }
    logger().notice(
        LogMessage("source recovered source=", pub(rawValue(slot.kind)),
                   " generation=", pub(slot.generation), " gapMs=", pub(gap),
                   " overflowDelta=", pub(slot.overflowTotal() - slot.episodeOverflowBaseline)));
    publish(RecordingEvent::sourceStatus(session.id, slot.kind, RecordingSourceStatus::recovered));
    // Lets publishUnavailableOnce report the next loss again.
    slot.unavailablePublished = false;
    slot.episodeLastBlockEndHostTime.reset();
    slot.episodeReason.clear();
}

// Runs on either queue: retries call it on the controller's, the opening steps on the startup
// queue. It fails by throwing, either from stopCapture or because a microphone reports an
// unfinished teardown.
void RecordingController::stopRecoverySource(const TypedCaptureSource& source) {
    // Removed first, so that this deliberate stop is not reported as another loss.
    source->setUnexpectedStopHandler(nullptr);
    source->stopCapture();
    const MicrophoneSourceState* const microphone = source.microphoneState();
    if (microphone && microphone->teardownIncomplete()) {
        throw RecoveryFailure::incompleteTeardown();
    }
}

void RecordingController::drainStoppedRecoverySource(const TypedCaptureSource& source,
                                                     SourceSlot& slot, ActiveRecording& session) {
    assertOnQueue();
    drain(slot, session);
    // What the lane's converters still hold of the stopped stream is placed now, while it lies
    // within the holdback; at the replacement's commit, seconds later, it would come too late.
    // A writer that fails here keeps its error for the drain's next call.
    try {
        if (slot.kind == RecordingSource::microphone) {
            session.writer->resetLeftStream();
        } else {
            session.writer->resetRightStream();
        }
    } catch (...) {
    }
    slot.episodeLastBlockEndHostTime = slot.lastBlockEndHostTime;
    slot.accumulatedOverflow += source->overflowCount();
    slot.source.reset();
    slot.requiresTeardown = false;
}

RecoverySchedule RecordingController::recoverySchedule(ActiveRecording& session) {
    assertOnQueue();
    return RecoverySchedule(
        *dependencies_, session, [this](RecordingEvent event) { publish(std::move(event)); },
        [this, &session](SourceSlot& slot) { publishUnavailableOnce(slot, session); });
}

}  // namespace talmeric
