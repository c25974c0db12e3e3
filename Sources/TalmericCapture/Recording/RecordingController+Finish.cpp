// Ending a recording: `stop`, the finish shared with recordings that end by themselves, and
// the events that report them.
#include <algorithm>
#include <utility>
#include <vector>

#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecoveryLog.hpp"
#include "TalmericCapture/Recording/StartAttempt.hpp"

namespace talmeric {

namespace {

// Puts "; " between parts: "a" and "b" become "a; b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text;
}

// Late frames are counted at 48000 per second, so 480 frames make 10 ms.
double lateMilliseconds(std::int64_t lateFrames) {
    return static_cast<double>(lateFrames) / 48000.0 * 1000.0;
}

}  // namespace

// Errors leave the queue block as values and are thrown only after it has returned, on the
// caller's side.
StopResult RecordingController::stop(const UUID& id) {
    auto result = queue_->sync([&]() -> FinishResult {
        // A start still pending under this ID is resolved as not recording. The checks below then
        // run as usual, so with no active recording the caller gets the same error.
        if (pendingStart_ && pendingStart_->id == id) {
            resolveStart(pendingStart_, RecordingError::notRecording());
        }
        if (!active_) return RecordingError::notRecording();
        // A mismatch leaves the running recording untouched; only the matching ID goes on to
        // detach it.
        if (active_->id != id) return RecordingError::recordingIDMismatch(active_->id, id);
        // Cleared first, so that a late tick or source callback finds no recording.
        const auto session = std::exchange(active_, nullptr);
        auto finished = finish(*session, true);
        // Idle even when finish returned an error, because the recording has already been detached
        // and cannot be resumed.
        storedState_ = RecordingState::idle();
        return finished;
    });
    if (auto* error = std::get_if<RecordingError>(&result)) throw std::move(*error);
    return std::get<StopResult>(std::move(result));
}

RecordingController::FinishResult RecordingController::finish(ActiveRecording& session,
                                                              bool drainRemaining) {
    assertOnQueue();
    const RecordingDependencies& dependencies = *dependencies_;
    // A replacement still being opened is stopped at its next step, which finds no recording.
    const HostTime now = dependencies.hostTime();
    RecoveryLog::deadlineIfNeeded(session.microphone, session.id, now, sourceStartTimeout);
    RecoveryLog::deadlineIfNeeded(session.systemTap, session.id, now, sourceStartTimeout);
    session.timer->setHandler(nullptr);
    session.timer->cancel();

    SourceSlot* const slots[] = {&session.microphone, &session.systemTap};
    for (SourceSlot* slot : slots) {
        if (slot->source) slot->source->setUnexpectedStopHandler(nullptr);
    }
    // Teardown errors never keep the file from being finished; they are reported with it.
    std::vector<std::string> teardownErrors;
    for (SourceSlot* slot : slots) {
        slot->firstBlockDeadlineHostTime.reset();
        if (!slot->source) continue;
        try {
            slot->source->stopCapture();
        } catch (...) {
            teardownErrors.push_back(errorText(std::current_exception()));
            continue;
        }
        const MicrophoneSourceState* const microphone = slot->source.microphoneState();
        if (microphone && microphone->teardownIncomplete()) {
            teardownErrors.emplace_back("microphone teardown incomplete");
        }
    }
    if (drainRemaining) {
        try {
            drain(session.microphone, session);
            drain(session.systemTap, session);
        } catch (...) {
            teardownErrors.push_back("drain: " + errorText(std::current_exception()));
        }
    }

    logger().notice(LogMessage(
        "recording ended maxDrainTickIntervalMs=",
        pub(static_cast<double>(HostClock::toNanos(session.maximumDrainTickInterval)) / 1e6)));

    // A sink's monitor stamps its audio with the time the sink will play it, which may lie
    // ahead of the clock; the writer's timeline already runs to that audio, and a stop before
    // it would be refused and the file left unfinished. So the file ends at the later of now
    // and the newest audio handed over.
    HostTime stopHostTime = dependencies.hostTime();
    if (session.newestBlockEndHostTime) {
        stopHostTime = std::max(stopHostTime, *session.newestBlockEndHostTime);
    }
    WriterReport report;
    try {
        report = session.writer->finish(stopHostTime);
    } catch (...) {
        const std::string teardown =
            teardownErrors.empty() ? std::string() : joined(teardownErrors) + "; ";
        return RecordingError::finalizationFailed(teardown + errorText(std::current_exception()));
    }

    const std::int64_t microphoneOverflows = session.microphone.overflowTotal();
    const std::int64_t systemOverflows = session.systemTap.overflowTotal();
    logger().notice(LogMessage("capture loss leftLateFrames=", pub(report.leftLateFrames),
                               " leftLateMs=", pub(lateMilliseconds(report.leftLateFrames)),
                               " rightLateFrames=", pub(report.rightLateFrames),
                               " rightLateMs=", pub(lateMilliseconds(report.rightLateFrames)),
                               " micOverflows=", pub(microphoneOverflows),
                               " systemOverflows=", pub(systemOverflows)));

    CaptureStatistics statistics;
    statistics.leftPeakDBFS = report.leftPeakDBFS;
    statistics.rightPeakDBFS = report.rightPeakDBFS;
    statistics.leftFrames = report.leftFrames;
    statistics.rightFrames = report.rightFrames;
    statistics.leftLateFrames = report.leftLateFrames;
    statistics.rightLateFrames = report.rightLateFrames;
    statistics.microphoneOverflowCount = microphoneOverflows;
    statistics.systemOverflowCount = systemOverflows;
    if (!teardownErrors.empty()) statistics.lifecycleError = joined(teardownErrors);
    return StopResult{session.path, report.durationSeconds, true, std::move(statistics)};
}

void RecordingController::handleCaptureEnded(const UUID& id, RecordingError::CaptureSource source,
                                             const std::string& reason) {
    assertOnQueue();
    if (!active_ || active_->id != id) return;
    logger().notice(
        LogMessage("capture ended source=", pub(rawValue(source)), " reason=", pub(reason)));
    const auto session = std::exchange(active_, nullptr);
    const auto interruption = RecordingError::captureInterrupted(source, reason);
    // A broken writer is not fed again.
    auto result = finish(*session, source != RecordingError::CaptureSource::writer);
    storedState_ = RecordingState::idle();

    if (const auto* failure = std::get_if<RecordingError>(&result)) {
        // A failed writer fails its finish with the very error that ended the recording
        // (a full disk, and which file holds how much): said once, not twice in one line.
        const auto* finishFailure = failure->as<RecordingError::FinalizationFailed>();
        const bool repeats = finishFailure != nullptr && finishFailure->cause == reason;
        publish(RecordingEvent::captureEnded(
            id,
            RecordingError::finalizationFailed(repeats ? interruption.description()
                                                       : interruption.description() + "; " +
                                                             failure->description()),
            std::nullopt));
        return;
    }
    auto& stopResult = std::get<StopResult>(result);
    const auto& lifecycleError = stopResult.statistics.lifecycleError;
    RecordingError error = lifecycleError ? RecordingError::captureInterrupted(
                                                source, reason + "; teardown: " + *lifecycleError)
                                          : interruption;
    publish(RecordingEvent::captureEnded(id, std::move(error), std::move(stopResult)));
}

// Reports the writer's echo-cancellation failure once per recording. The drain tick asks before
// and after moving audio, and the flag keeps a lasting failure from being published again. A
// session no longer held in `active_` publishes nothing.
void RecordingController::publishEchoFailureIfNeeded(ActiveRecording& session) {
    assertOnQueue();
    if (active_.get() != &session || session.echoFailurePublished) return;
    if (!session.writer->echoCancellationFailure()) return;
    session.echoFailurePublished = true;
    publish(RecordingEvent::sourceStatus(session.id, RecordingSource::microphone,
                                         RecordingSourceStatus::echoCancellationBypassed));
}

}  // namespace talmeric
