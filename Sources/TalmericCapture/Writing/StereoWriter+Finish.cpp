// StereoWriter's finish: rendering to the stop frame, delivery retries, closing and the report.
#include <cmath>
#include <limits>

#include "TalmericCapture/Writing/StereoWriter.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

// Converts a linear peak to decibels relative to full scale: 1.0 gives 0 and 0.5 gives about
// -6.02. A peak of zero, from silence or from no samples at all, gives minus infinity.
double peakDBFS(float peak) {
    if (peak <= 0.0f) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak));
}

}  // namespace

// Blocks the calling thread: the work is posted to the writer's queue, and the stored result is
// then either returned or thrown here, on the caller's thread. On the writer's own queue this
// would wait for a task that cannot run until the wait ends.
StereoWriter::Report StereoWriter::finish(HostTime stopHostTime) {
    TALMERIC_ASSERT(!queue_->isCurrent(), "finish called on the writer's own queue");

    struct Slot {
        Mutex mutex;
        std::optional<FinishResult> result TALMERIC_GUARDED_BY(mutex);
        Semaphore done;
    };
    // Shared with the store callback rather than kept on the stack, so the semaphore outlives a
    // signal call that is still returning while the woken caller already leaves.
    auto slot = std::make_shared<Slot>();
    auto store = [slot](FinishResult result) {
        {
            // The lock ends before the signal, so the woken caller does not run straight into a
            // held mutex.
            MutexLock lock(slot->mutex);
            slot->result.emplace(std::move(result));
        }
        slot->done.signal();
    };
    queue_->async([weakSelf = weak_from_this(), stopHostTime, store] {
        const auto self = weakSelf.lock();
        // A result is stored even when the writer is gone; otherwise the caller would wait
        // forever.
        if (!self) {
            store(WriterError::alreadyFinished());
            return;
        }
        self->beginFinish(stopHostTime, store);
    });
    // The writer's own timeout bounds this wait.
    slot->done.wait();

    MutexLock lock(slot->mutex);
    if (!slot->result) {
        throw WriterError::assetWriterFailed("finish completed without a result");
    }
    if (auto* error = std::get_if<WriterError>(&*slot->result)) throw *error;
    return std::get<Report>(*slot->result);
}

// Settles the target frame, then starts the request. Requests that cannot start complete at once,
// and the others end in completeFinish, through the first pump, a retry, the file writer's
// completion or the timeout.
void StereoWriter::beginFinish(HostTime stopHostTime,
                               std::function<void(FinishResult)> completion) {
    assertOnQueue();
    // A second finish is turned away without disturbing the first, whose request stays in place.
    if (finished_ || finishRequest_) {
        completion(WriterError::alreadyFinished());
        return;
    }
    // Backpressure is the one earlier error after which the file can still be closed properly.
    const bool afterBackpressure =
        terminalError_ && terminalError_->as<WriterError::BackpressureExceeded>() != nullptr;
    if (terminalError_ && !afterBackpressure) {
        // The file is left as it is: a broken writer is not asked to close it.
        finished_ = true;
        alignedBlockHandler_ = nullptr;
        completion(*terminalError_);
        return;
    }

    // A stop time at the output position is accepted and renders nothing more. With 48000 frames
    // already out, a stop at frame 47000 is refused, since written audio cannot be taken back.
    std::int64_t target = frameIndex(stopHostTime);
    if (afterBackpressure) {
        // Nothing more is rendered; what is queued is still written and the file closed.
        target = nextOutputFrame_;
    } else if (target < nextOutputFrame_) {
        finished_ = true;
        alignedBlockHandler_ = nullptr;
        completion(WriterError::invalidStopTime());
        return;
    }

    // The streams have ended: what the drift's resampling still holds of them is audio too.
    left_.endStream(nextOutputFrame_);
    right_.endStream(nextOutputFrame_);

    const auto request = std::make_shared<FinishRequest>(target, std::move(completion));
    finishRequest_ = request;
    // Armed before the first pump, so the limit covers rendering, the retries and the file
    // writer's own closing. The weak references keep a pending timer from prolonging the life of
    // the writer or the request.
    queue_->asyncAfter(finishTimeout_, [weakSelf = weak_from_this(),
                                        weakRequest = std::weak_ptr<FinishRequest>(request)] {
        const auto self = weakSelf.lock();
        const auto request = weakRequest.lock();
        if (!self || !request || request->timeoutCancelled) return;
        self->completeFinish(request, WriterError::finishTimedOut());
    });

    try {
        pumpFinish();
    } catch (...) {
        completeFinish(request, finishError(std::current_exception()));
        return;
    }
    scheduleFinishRetryIfNeeded();
}

// Can be called repeatedly: an early return leaves the output position and the queued blocks as
// they are, and the next call carries on from there. The file writer is told to finish only after
// the target is reached, the echo stage is flushed and the queue is empty.
void StereoWriter::pumpFinish() {
    assertOnQueue();
    const auto request = finishRequest_;
    if (!request || request->backendFinishStarted) return;
    checkBackendStatus();
    drainPending();
    applyEchoResets();

    const auto emit = [this](AlignedBlock block) { enqueueLive(std::move(block)); };
    while (nextOutputFrame_ < request->targetFrame) {
        const std::int64_t count = alignedFrameCount(request->targetFrame);
        const std::int64_t held = framesInEchoStage();
        // Frames held in the echo stage count as well, since they will enter the queue later. With
        // a limit of 48000, 47000 queued, 480 held and a block of 960 make 48440, so the block has
        // to wait.
        if (pendingFrames_ + held + count > maximumPendingFrames_) {
            // The queue is full: wait for the file writer rather than fail the finish. Without
            // echo cancellation a block may still go straight to a ready writer.
            if (echoStage_ || !pending_.empty() || !backend_->isReadyForMoreMediaData()) return;
            enqueueLive(makeAlignedBlock(count));
        } else if (echoStage_) {
            echoStage_->append(makeAlignedBlock(count), emit);
        } else {
            enqueueLive(makeAlignedBlock(count));
        }
        advanceOutput(count);
        applyEchoResets();
        drainPending();
    }

    if (echoStage_) {
        // The stage's partial 10 ms frame joins the queue only once there is room for it.
        if (pendingFrames_ + framesInEchoStage() > maximumPendingFrames_) return;
        // A retry comes through here again if the queue did not empty, so the stage must tolerate
        // being flushed more than once.
        echoStage_->flush(emit);
    }
    drainPending();
    if (!pending_.empty()) return;

    // Set before the call, so that no later pump or retry can ask the file writer to finish a
    // second time.
    request->backendFinishStarted = true;
    // The completion comes on a thread of the file writer's choosing. The error is turned into
    // a plain value there, so that the exception object stays on the thread that made it; the
    // rest hops onto the queue, holding the writer and the request weakly.
    backend_->finish(
        [queue = queue_, weakSelf = weak_from_this(),
         weakRequest = std::weak_ptr<FinishRequest>(request)](std::exception_ptr error) {
            std::optional<WriterError> failure;
            if (error) failure = finishError(error);
            error = nullptr;
            queue->async([weakSelf, weakRequest, failure = std::move(failure)] {
                const auto self = weakSelf.lock();
                const auto request = weakRequest.lock();
                // After a timeout the request has been released, and a late completion from the
                // file writer ends here without a second result.
                if (!self || !request) return;
                if (failure) {
                    self->completeFinish(request, *failure);
                } else {
                    self->logChannelTotals();
                    self->completeFinish(request, self->makeReport());
                }
            });
        });
}

// Keeps at most one retry outstanding. Retries are needed because a pump that returns early leaves
// nothing else in this path that would call it again.
void StereoWriter::scheduleFinishRetryIfNeeded() {
    assertOnQueue();
    const auto request = finishRequest_;
    if (!request || request->backendFinishStarted || retryScheduled_ || finished_) return;
    retryScheduled_ = true;
    queue_->asyncAfter(finishRetryInterval, [weakSelf = weak_from_this(),
                                             weakRequest = std::weak_ptr<FinishRequest>(request)] {
        const auto self = weakSelf.lock();
        if (!self) return;
        // Cleared before the checks below; left set, it would make the rescheduling at the end do
        // nothing and stop the chain.
        self->retryScheduled_ = false;
        const auto request = weakRequest.lock();
        if (!request || self->finishRequest_ != request || request->backendFinishStarted ||
            self->finished_) {
            return;
        }
        try {
            self->pumpFinish();
        } catch (...) {
            self->completeFinish(request, finishError(std::current_exception()));
            return;
        }
        self->scheduleFinishRetryIfNeeded();
    });
}

// The single end of a started request, and the first result wins: a later one no longer matches
// finishRequest_ and is dropped. Callers must pass a shared pointer of their own, because passing
// finishRequest_ itself would let the reset below empty the parameter before its completion is
// read.
void StereoWriter::completeFinish(const std::shared_ptr<FinishRequest>& request,
                                  FinishResult result) {
    assertOnQueue();
    if (finishRequest_ != request) return;
    request->timeoutCancelled = true;
    finishRequest_.reset();
    retryScheduled_ = false;
    finished_ = true;
    alignedBlockHandler_ = nullptr;
    if (const auto* error = std::get_if<WriterError>(&result)) terminalError_ = *error;
    // Called last, when the writer is already marked finished and the request is released, so code
    // run by the completion sees the final state.
    const auto completion = std::move(request->completion);
    completion(std::move(result));
}

void StereoWriter::logChannelTotals() const {
    for (const bool isLeft : {true, false}) {
        const AudioChannelLane& lane = isLeft ? left_ : right_;
        logger_.info(LogMessage(
            "channel totals channel=", pub(isLeft ? "left" : "right"),
            " frames=", pub(lane.realFrames()), " holeFrames=", pub(lane.gapFrames()),
            " overlapFrames=", pub(lane.overlapFrames()), " lateFrames=", pub(lane.lateFrames())));
    }
}

StereoWriter::Report StereoWriter::makeReport() const {
    Report report;
    // The length comes from the frames output, not from the requested stop time, so after
    // backpressure it covers only what was rendered. At 48000 frames a second, 96000 frames give 2
    // seconds.
    report.durationSeconds = static_cast<double>(nextOutputFrame_) / sampleRate;
    report.leftPeakDBFS = peakDBFS(leftPeak_);
    report.rightPeakDBFS = peakDBFS(rightPeak_);
    report.leftFrames = left_.realFrames();
    report.rightFrames = right_.realFrames();
    report.leftLateFrames = left_.lateFrames();
    report.rightLateFrames = right_.lateFrames();
    return report;
}

// Needs a non-null pointer, since rethrowing a null one is undefined; the callers pass a caught
// exception or test first. A WriterError keeps its kind, while anything else becomes
// assetWriterFailed with its text.
StereoWriter::WriterError StereoWriter::finishError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WriterError& writerError) {
        return writerError;
    } catch (const std::exception& other) {
        return WriterError::assetWriterFailed(other.what());
    } catch (...) {
        return WriterError::assetWriterFailed("unknown error");
    }
}

}  // namespace talmeric
