#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "TalmericCapture/Vocabulary/CaptureFormat.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// What the platform microphone source reports about itself beyond `CaptureSource`. The
// recording controller receives it with the source, in a `TypedCaptureSource`; any other
// source (a disabled channel, a test's substitute) simply does not implement it.
//
// The controller reads these on its own queues after `prepare`, `start` or `stopCapture` has
// returned there, never while one of them runs; implementations need no extra locking for it.
class MicrophoneSourceState {
  public:
    virtual ~MicrophoneSourceState() = default;

    // Lifecycle flags. After a successful `stopCapture()` all four must be false; any that is
    // still set makes the teardown count as incomplete.
    virtual bool isPrepared() const = 0;
    virtual bool isVoiceProcessingEnabled() const = 0;  // as read back from the input
    virtual bool isTapInstalled() const = 0;
    virtual bool isEngineStarted() const = 0;

    // The device the input stream is actually connected to; 0 when unknown.
    virtual AudioObjectID inputDeviceID() const = 0;
    // Once prepared: the prepared format's rate, channel count, format code and flags, 1024
    // callback frames and the ring's frame capacity (0 without a ring); absent otherwise. The
    // same value as the device-watch diagnostics' format.
    virtual std::optional<CaptureFormat> preparedCaptureFormat() const = 0;

    // The live step of the current preparation, as a raw `PreparationStep` value (0 notStarted
    // up to 10 cleanup), stored by the preparing thread with relaxed ordering. Unlike the
    // members above it may be read from any thread while `prepare` runs: the controller names
    // the step of a preparation that hangs. Null when the source does not track it.
    virtual std::shared_ptr<const std::atomic<std::uint8_t>> preparationProgress() const {
        return nullptr;
    }

    // Whether a successful `stopCapture()` left anything behind.
    bool teardownIncomplete() const {
        return isPrepared() || isVoiceProcessingEnabled() || isTapInstalled() || isEngineStarted();
    }
};

}  // namespace talmeric
