#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "TalmericCapture/Recording/RecordingEvent.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {

// The recording controller's events in the order they were published, for one consumer.
// Buffering is unbounded: `push` never blocks and never drops. Once `finish` has been called
// (the controller is gone), the consumer receives what is still buffered and then the end.
//
// The producer and the consumer may be on any threads; a mutex orders them.
class RecordingEventStream {
  public:
    RecordingEventStream() = default;
    RecordingEventStream(const RecordingEventStream&) = delete;
    RecordingEventStream& operator=(const RecordingEventStream&) = delete;

    // Producer. Appends an event; after `finish` it is dropped.
    void push(RecordingEvent event);
    // Producer. Ends the stream; idempotent.
    void finish();

    // Consumer. The next event, waiting for one; absent once the stream has ended and every
    // buffered event has been taken.
    std::optional<RecordingEvent> next();
    // The same, waiting at most `timeout`; absent when it passed or the stream has ended.
    std::optional<RecordingEvent> next(std::chrono::nanoseconds timeout);
    // Whether the stream has ended and holds nothing more.
    bool isAtEnd() const;

  private:
    mutable Mutex mutex_;
    ConditionVariable changed_;
    std::deque<RecordingEvent> buffered_ TALMERIC_GUARDED_BY(mutex_);
    bool finished_ TALMERIC_GUARDED_BY(mutex_) = false;
};

}  // namespace talmeric
