#pragma once

#include <functional>
#include <optional>
#include <string>

#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/RecordingEvent.hpp"
#include "TalmericCapture/Recording/RecordingRecoveryTimings.hpp"
#include "TalmericCapture/Recording/SourceSlot.hpp"
#include "TalmericCapture/Vocabulary/BuiltInMicrophoneAvailability.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// When a lost microphone's replacement may open, and on which input: the retry schedule of
// its `MicrophoneRecovery`, the route of the running recording, and whether that route's
// input is there. Made for one decision on the recording controller's queue and not kept;
// it writes its lines to the controller's logger and reports through the two callbacks,
// which run at once on that queue.
class RecoverySchedule {
  public:
    using Publish = std::function<void(RecordingEvent)>;
    // Publishes `unavailable` for the slot's current loss unless that was done.
    using PublishUnavailable = std::function<void(SourceSlot&)>;

    RecoverySchedule(const RecordingDependencies& dependencies, ActiveRecording& session,
                     Publish publish, PublishUnavailable publishUnavailable)
        : dependencies_(dependencies),
          session_(session),
          publish_(std::move(publish)),
          publishUnavailable_(std::move(publishUnavailable)) {}
    RecoverySchedule(const RecoverySchedule&) = delete;
    RecoverySchedule& operator=(const RecoverySchedule&) = delete;

    // Whether the route's input is usable; if not, marks the microphone unavailable until the
    // schedule's next step (a missing built-in microphone first moves the route to the system
    // default) and returns false. Records the check's duration in `timings.d6Ms`.
    bool checkMicrophoneAvailability(SourceSlot& slot,
                                     const std::optional<BuiltInMicrophoneAvailability>& builtIn,
                                     HostTime started, RecordingRecoveryTimings& timings);
    // Moves the route on after a failure for `reason` where the schedule says so: to the
    // built-in microphone after three failed replacements on the system default, back to the
    // system default when the fallback fails.
    void updateMicrophoneRouteAfterFailure(SourceSlot& slot, const std::string& reason);
    // Whether an input has come for a microphone that waits for one (polled at the
    // controller's `microphoneInputPollInterval`).
    bool microphoneInputReturned(SourceSlot& slot, HostTime now);
    // Holds the replacement back until the schedule allows it: returns true, with the slot
    // marked unavailable until then, when it may not open yet. `stoppedAt` is given on the
    // first attempt after a loss.
    bool deferMicrophoneRecoveryIfNeeded(SourceSlot& slot, std::optional<HostTime> stoppedAt,
                                         const RecordingRecoveryTimings& timings);

  private:
    void selectSystemMicrophone(MicrophoneRecovery& recovery);

    const RecordingDependencies& dependencies_;
    ActiveRecording& session_;
    const Publish publish_;
    const PublishUnavailable publishUnavailable_;
};

}  // namespace talmeric
