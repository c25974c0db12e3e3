// The drain tick: moving every pending chunk from the sources into the writer.
#include <algorithm>
#include <cmath>

#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Writing/WriterError.hpp"
#include "TalmericPlatform/PCMBuffer.hpp"

namespace talmeric {

namespace {

// Nanoseconds rounded to the nearest integer, halves away from zero, as host time.
HostTime roundedHostTime(double nanos) {
    return HostClock::fromNanos(static_cast<std::uint64_t>(std::llround(nanos)));
}

}  // namespace

void RecordingController::drain(const UUID& id) {
    assertOnQueue();
    if (!active_ || active_->id != id) return;
    // Held here: ending the recording below releases `active_`.
    const auto session = active_;
    const RecordingDependencies& dependencies = *dependencies_;

    const HostTime now = dependencies.hostTime();
    if (session->lastDrainTickHostTime && now >= *session->lastDrainTickHostTime) {
        session->maximumDrainTickInterval =
            std::max(session->maximumDrainTickInterval, now - *session->lastDrainTickHostTime);
    }
    session->lastDrainTickHostTime = now;

    try {
        session->writer->checkHealth();
        publishEchoFailureIfNeeded(*session);
        drain(session->microphone, *session);
        drain(session->systemTap, *session);
    } catch (...) {
        handleCaptureEnded(id, RecordingError::CaptureSource::writer,
                           errorText(std::current_exception()));
        return;
    }
    // Failures while a lost source is handled end the recording as a drain failure.
    try {
        retryRecoveryIfNeeded(session->microphone, *session, now);
        retryRecoveryIfNeeded(session->systemTap, *session, now);
    } catch (...) {
        handleCaptureEnded(id, RecordingError::CaptureSource::drain,
                           errorText(std::current_exception()));
        return;
    }
    if (active_ != session) return;
    try {
        // A source opened just now is read in this same tick.
        drain(session->microphone, *session);
        drain(session->systemTap, *session);
        // While paused, the time that passes takes no room in the file; a lost source's
        // stretch becomes silence because the timeline moves on without it.
        if (!session->isPaused) session->writer->advanceTimeline(dependencies.hostTime());
        session->writer->checkHealth();
        publishEchoFailureIfNeeded(*session);
    } catch (...) {
        handleCaptureEnded(id, RecordingError::CaptureSource::writer,
                           errorText(std::current_exception()));
    }
}

void RecordingController::drain(SourceSlot& slot, ActiveRecording& session) {
    assertOnQueue();
    if (!slot.source) return;
    // The buffer is asked for its samples each time: a chunk at a new rate replaces them.
    while (const auto chunk = slot.source->read(slot.buffer->samples())) {
        if (chunk->frameCount <= 0) continue;
        TALMERIC_ASSERT(chunk->frameCount <= slot.buffer->capacity(),
                        "a source delivered a chunk above its frame capacity");
        // A rate that makes no format cannot be timed either; the source broke its contract.
        const auto format = AudioFormat::makeFloat(chunk->sampleRate, 1, false);
        if (!format) throw WriterError::invalidFormat();

        const double frames = static_cast<double>(chunk->frameCount);
        const HostTime endHostTime =
            chunk->hostTime + roundedHostTime(frames / chunk->sampleRate * 1e9);

        // While paused, chunks are read and dropped, but still count for continuity.
        if (!session.isPaused) {
            const bool isMicrophone = slot.kind == RecordingSource::microphone;
            if (slot.streamState.lastSampleRate &&
                *slot.streamState.lastSampleRate != chunk->sampleRate) {
                if (isMicrophone) {
                    session.writer->resetLeftStream();
                } else {
                    session.writer->resetRightStream();
                }
            }
            const PCMBuffer& buffer = slot.buffer->chunk(chunk->sampleRate, chunk->frameCount);
            if (isMicrophone) {
                session.writer->appendLeft(buffer, chunk->hostTime);
            } else {
                session.writer->appendRight(buffer, chunk->hostTime);
            }
            slot.streamState.lastSampleRate = chunk->sampleRate;
            session.newestBlockEndHostTime =
                std::max(session.newestBlockEndHostTime.value_or(endHostTime), endHostTime);
        }

        trackMicrophoneContinuity(slot, session, chunk->hostTime, endHostTime, chunk->sampleRate);
        slot.lastBlockEndHostTime = endHostTime;
        // Also while paused, but never for a recording already being finished: a replacement
        // is reported recovered only while its recording runs.
        if (slot.phase == SourcePhase::awaitingFirstBlock && active_.get() == &session) {
            publishRecovered(slot, session, chunk->hostTime);
        }
    }
}

// A microphone that has delivered without gaps for `microphoneStableInterval` counts as
// stable again, and its retry schedule starts over.
void RecordingController::trackMicrophoneContinuity(SourceSlot& slot, ActiveRecording& session,
                                                    HostTime hostTime, HostTime endHostTime,
                                                    double sampleRate) {
    if (slot.kind != RecordingSource::microphone) return;
    MicrophoneRecovery& recovery = session.microphoneRecovery;
    const HostTime oneFrame = roundedHostTime(1.0 / sampleRate * 1e9);
    if (slot.lastBlockEndHostTime) {
        const HostTime last = *slot.lastBlockEndHostTime;
        const HostTime distance = last > hostTime ? last - hostTime : hostTime - last;
        if (distance > oneFrame) recovery.continuousStart.reset();
    }
    if (!recovery.continuousStart) recovery.continuousStart = hostTime;
    if (endHostTime >= *recovery.continuousStart &&
        endHostTime - *recovery.continuousStart >= microphoneStableInterval) {
        recovery.attempts = 0;
        recovery.rareRetryIndex.reset();
        recovery.earliestOpenHostTime.reset();
    }
}

}  // namespace talmeric
