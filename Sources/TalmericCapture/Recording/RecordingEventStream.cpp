/*
 * Hands events from a producer to a consumer through a queue and a finished flag, both guarded by
 * one mutex, with a condition variable waking the waiting side.
 */
#include "TalmericCapture/Recording/RecordingEventStream.hpp"

#include <utility>

namespace talmeric {

void RecordingEventStream::push(RecordingEvent event) {
    {
        MutexLock lock(mutex_);
        if (finished_) return;
        buffered_.push_back(std::move(event));
    }
    changed_.notifyAll();
}

void RecordingEventStream::finish() {
    {
        MutexLock lock(mutex_);
        finished_ = true;
    }
    changed_.notifyAll();
}

std::optional<RecordingEvent> RecordingEventStream::next() {
    MutexLock lock(mutex_);
    while (buffered_.empty() && !finished_) changed_.wait(mutex_);
    // Empty here means finished, since the loop ends on nothing else; events buffered before the
    // finish are returned first.
    if (buffered_.empty()) return std::nullopt;
    RecordingEvent event = std::move(buffered_.front());
    buffered_.pop_front();
    return event;
}

std::optional<RecordingEvent> RecordingEventStream::next(std::chrono::nanoseconds timeout) {
    // Fixed once, so repeated wakeups without an event do not lengthen the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (buffered_.empty() && !finished_) {
        // Leaving the loop still passes the empty check below, so an event buffered by then is
        // returned.
        if (!changed_.waitUntil(mutex_, deadline)) break;
    }
    if (buffered_.empty()) return std::nullopt;
    RecordingEvent event = std::move(buffered_.front());
    buffered_.pop_front();
    return event;
}

bool RecordingEventStream::isAtEnd() const {
    MutexLock lock(mutex_);
    return finished_ && buffered_.empty();
}

}  // namespace talmeric
