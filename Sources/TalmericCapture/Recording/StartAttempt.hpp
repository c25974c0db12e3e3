#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/Recording/RecordingError.hpp"
#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/Semaphore.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// A start of a recording in progress. The caller of `start` waits on `finished`; the
// controller's queue owns every other field until the attempt is resolved, and the caller
// reads `failure` only after `finished` was signalled.
struct StartAttempt {
    // An unexpected stop reported before the recording became active; replayed afterwards.
    struct EarlyStop {
        RecordingSource source;
        std::int64_t generation;
        std::exception_ptr error;
    };

    StartAttempt(UUID id, HostTime deadline, std::shared_ptr<RepeatingTimer> timer)
        : id(id), deadline(deadline), timer(std::move(timer)) {}
    StartAttempt(const StartAttempt&) = delete;
    StartAttempt& operator=(const StartAttempt&) = delete;

    // Fixed at construction.
    const UUID id;
    const HostTime deadline;  // the start fails as unresponsive once the clock reaches it
    // Checks the deadline every 5 ms; becomes the recording's drain timer on success.
    const std::shared_ptr<RepeatingTimer> timer;

    Semaphore finished;  // signalled once, when the attempt is resolved

    // On the controller's queue.
    bool isResolved = false;
    std::optional<RecordingError> failure;  // absent after a successful start
    // The step in progress, for the line logged when the deadline passes.
    std::string operation = "prepare";  // "prepare" or "start"
    RecordingSource source = RecordingSource::microphone;
    std::optional<AudioObjectID> deviceID;
    std::vector<EarlyStop> earlyStops;
};

}  // namespace talmeric
