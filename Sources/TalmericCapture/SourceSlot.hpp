#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TalmericCapture/CaptureSource.hpp"
#include "TalmericCapture/ChannelStreamState.hpp"
#include "TalmericCapture/MicrophoneInputSnapshot.hpp"
#include "TalmericCapture/MicrophoneRecovery.hpp"
#include "TalmericCapture/ReadBuffer.hpp"
#include "TalmericCapture/RecordingSource.hpp"
#include "TalmericCapture/SourcePhase.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// One channel of a running recording: its current source, the buffer it is read into, and
// what the controller tracks about it. Confined to the recording controller's queue.
struct SourceSlot {
    // A slot for `source`, read through a buffer of its frame capacity (at least 1). The
    // microphone's slot starts with a cleared recovery record.
    SourceSlot(RecordingSource kind, std::shared_ptr<CaptureSource> source)
        : kind(kind),
          source(source),
          buffer(std::make_unique<ReadBuffer>(source->frameCapacity())),
          microphoneRecovery(kind == RecordingSource::microphone
                                 ? std::optional(MicrophoneRecovery{})
                                 : std::nullopt) {}

    const RecordingSource kind;
    std::shared_ptr<CaptureSource> source;  // absent while a replacement is being opened
    std::unique_ptr<ReadBuffer> buffer;     // `source`'s frame capacity
    ChannelStreamState streamState;
    std::int64_t generation = 0;  // raised each time a replacement source is opened
    SourcePhase phase = SourcePhase::active;
    std::optional<HostTime> firstBlockDeadlineHostTime;
    std::int64_t accumulatedOverflow = 0;  // overflow counts of the sources already replaced
    std::optional<HostTime> lastBlockEndHostTime;  // just past the last chunk read
    std::optional<MicrophoneRecovery> microphoneRecovery;
    std::optional<MicrophoneInputSnapshot> microphoneInputSnapshot;

    // The slot's overflow total over every source it has had.
    std::int64_t overflowTotal() const {
        return accumulatedOverflow + (source ? source->overflowCount() : 0);
    }
};

}  // namespace talmeric
