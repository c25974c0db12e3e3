#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TalmericCapture/Recording/ChannelStreamState.hpp"
#include "TalmericCapture/Recording/ReadBuffer.hpp"
#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericCapture/Recording/RecoveryAttempt.hpp"
#include "TalmericCapture/Recording/SourcePhase.hpp"
#include "TalmericCapture/Recording/TypedCaptureSource.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// One channel of a running recording: its current source, the buffer it is read into, and
// what the controller tracks about it. Confined to the recording controller's queue.
struct SourceSlot {
    // A slot for `source`, read through a buffer of its frame capacity (at least 1).
    SourceSlot(RecordingSource kind, TypedCaptureSource source)
        : kind(kind),
          source(source),
          buffer(std::make_unique<ReadBuffer>(source->frameCapacity())) {}

    const RecordingSource kind;
    TypedCaptureSource source;           // absent while a replacement is being opened
    std::unique_ptr<ReadBuffer> buffer;  // `source`'s frame capacity
    ChannelStreamState streamState;
    // Raised each time a replacement source is opened; stop reports of other generations are
    // ignored.
    std::int64_t generation = 0;
    std::optional<RecoveryAttempt> recoveryInFlight;  // a replacement being opened
    SourcePhase phase = SourcePhase::active;
    // `source` stopped by itself (or failed to open) and still has to be stopped and drained.
    bool requiresTeardown = false;
    std::optional<HostTime> nextAttemptHostTime;  // while unavailable: the next attempt's time
    // Microphone replacements only: an open replacement that has not delivered by then failed.
    std::optional<HostTime> firstBlockDeadlineHostTime;
    std::int64_t accumulatedOverflow = 0;  // overflow counts of the sources already replaced
    bool unavailablePublished = false;     // `unavailable` was published for the current loss
    std::optional<HostTime> lastBlockEndHostTime;  // just past the last chunk read

    // The current loss, for its log lines: the end of the last chunk before it, the overflow
    // total when it began, and the text of the error that started it.
    std::optional<HostTime> episodeLastBlockEndHostTime;
    std::int64_t episodeOverflowBaseline = 0;
    std::string episodeReason;

    // The slot's overflow total over every source it has had.
    std::int64_t overflowTotal() const {
        return accumulatedOverflow + (source ? source->overflowCount() : 0);
    }
};

}  // namespace talmeric
