#include "TalmericCapture/Recording/RecordingEventStream.hpp"

#include <utility>

namespace talmeric {

void RecordingEventStream::push(RecordingEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        buffered_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void RecordingEventStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<RecordingEvent> RecordingEventStream::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !buffered_.empty() || finished_; });
    if (buffered_.empty()) return std::nullopt;
    RecordingEvent event = std::move(buffered_.front());
    buffered_.pop_front();
    return event;
}

std::optional<RecordingEvent> RecordingEventStream::next(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !buffered_.empty() || finished_; })) {
        return std::nullopt;
    }
    if (buffered_.empty()) return std::nullopt;
    RecordingEvent event = std::move(buffered_.front());
    buffered_.pop_front();
    return event;
}

bool RecordingEventStream::isAtEnd() const {
    std::lock_guard lock(mutex_);
    return finished_ && buffered_.empty();
}

}  // namespace talmeric
