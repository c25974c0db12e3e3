#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "TalmericCapture/Recording/RecordingError.hpp"
#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericCapture/Recording/RecordingSourceStatus.hpp"
#include "TalmericCapture/Recording/StopResult.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// What the recording controller reports on its event stream while a recording runs.
struct RecordingEvent {
    // The recording ended without a stop call; `result` is present when the file could
    // still be finished.
    struct CaptureEnded {
        UUID id;
        RecordingError error;
        std::optional<StopResult> result;
        bool operator==(const CaptureEnded&) const = default;
    };
    // A source of the recording changed its health.
    struct SourceStatus {
        UUID id;
        RecordingSource source;
        RecordingSourceStatus status;
        bool operator==(const SourceStatus&) const = default;
    };

    std::variant<CaptureEnded, SourceStatus> value;

    static RecordingEvent captureEnded(UUID id, RecordingError error,
                                       std::optional<StopResult> result) {
        return {CaptureEnded{id, std::move(error), std::move(result)}};
    }
    static RecordingEvent sourceStatus(UUID id, RecordingSource source,
                                       RecordingSourceStatus status) {
        return {SourceStatus{id, source, status}};
    }

    bool operator==(const RecordingEvent&) const = default;
};

}  // namespace talmeric
