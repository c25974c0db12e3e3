#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TalmericCapture/Capture/MicrophoneInputSnapshot.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/RecordingRecoveryTimings.hpp"
#include "TalmericCapture/Recording/SourceSlot.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// The diagnostic lines of recovery, written to the recording controller's logger: a
// microphone that stopped, each attempt's outcome, and a replacement that takes too long to
// open. Called on the controller's queue with the slot they describe.
struct RecoveryLog {
    // The microphone's input as it was opened (`snapshot`), with the nominal rates read now;
    // "unknown" for what cannot be told.
    static void microphoneStopped(const SourceSlot& slot, const UUID& id, const std::string& error,
                                  const std::optional<MicrophoneInputSnapshot>& snapshot,
                                  const RecordingDependencies& dependencies);
    static void attempt(const SourceSlot& slot, std::string_view result,
                        const RecordingRecoveryTimings& timings,
                        const std::optional<std::string>& error);
    // Once per attempt, when the replacement in flight has been opening for `timeout`.
    static void deadlineIfNeeded(SourceSlot& slot, const UUID& id, HostTime now, HostTime timeout);
    // Milliseconds from `from` to `to`; 0 when the clock reads earlier.
    static double millisecondsBetween(HostTime from, HostTime to);
};

}  // namespace talmeric
