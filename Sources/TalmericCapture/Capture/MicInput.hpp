#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "TalmericCapture/Capture/AudioChunkRing.hpp"
#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Capture/MicInputBackend.hpp"
#include "TalmericCapture/Capture/MicOutputRouteMonitor.hpp"
#include "TalmericCapture/Capture/MicrophoneSourceState.hpp"
#include "TalmericCapture/Capture/MonoChunkWriter.hpp"
#include "TalmericCapture/Capture/PreparationProgress.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericCapture/Vocabulary/CaptureDiagnostics.hpp"
#include "TalmericCapture/Vocabulary/CaptureSource.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {

class Logger;

// The microphone capture source. It drives a `MicInputBackend`, with the platform's voice
// processing or raw (fixed by the caller, or decided by a `MicOutputRouteMonitor` from the
// default output at each preparation); the backend's tap delivers buffers of 1024 frames,
// each downmixed to mono and queued in an `AudioChunkRing` with the host time of its first
// frame.
//
// `prepare`, `start`, `stop` and `stopCapture` run on the caller's queue, one at a time. The
// tap block runs on the backend's real-time thread and touches only the ring and the
// preallocated downmix buffer. `read`, `frameCapacity`, `overflowCount` and the diagnostics
// may be called from any thread. Unexpected ends of capture (`configurationChanged`,
// `outputRouteChanged`) reach the unexpected-stop handler on the backend's or the route
// monitor's thread.
//
// A failed preparation leaves the backend stopped and reset, voice processing off and the
// progress at `cleanup`. `stop` keeps the ring, so chunks already captured can still be read;
// a new `prepare` makes a new one.
class MicInput final : public CaptureSource,
                       public CaptureDiagnostics,
                       public MicrophoneSourceState {
  public:
    using MicError = talmeric::MicError;

    // Frames per tap buffer.
    static constexpr std::uint32_t tapBufferFrames = 1024;
    // Chunks the ring holds: a capture stream whose timeline settles late hands over its
    // whole backlog at once, up to four seconds of audio (375 buffers at 96 kHz), and the
    // ring must take all of it.
    static constexpr std::int64_t ringCapacity = 512;

    // Voice processing fixed by the caller. `deviceID` absent: the system default input.
    MicInput(bool voiceProcessingEnabled, std::optional<AudioObjectID> deviceID,
             std::shared_ptr<MicInputBackend> backend);
    // Voice processing decided by the output route at each preparation.
    MicInput(AudioDeviceMonitorAPI outputRouteAPI, std::optional<AudioObjectID> deviceID,
             std::shared_ptr<MicInputBackend> backend);
    // The same with a route monitor made by the caller (tests pass one on a queue of theirs).
    MicInput(std::shared_ptr<MicOutputRouteMonitor> outputRouteMonitor,
             std::optional<AudioObjectID> deviceID, std::shared_ptr<MicInputBackend> backend);
    ~MicInput() override;
    MicInput(const MicInput&) = delete;
    MicInput& operator=(const MicInput&) = delete;

    // --- CaptureSource ---
    std::int64_t frameCapacity() const override;
    std::int64_t overflowCount() const override;
    void setUnexpectedStopHandler(UnexpectedStopHandler handler) override;
    // Throws `MicError`.
    void prepare() override;
    void start() override;
    void stopCapture() override { stop(); }
    std::optional<Chunk> read(std::span<float> destination) override;

    // Stops the route monitor and the backend and releases the input; never fails (teardown
    // problems are logged).
    void stop();

    // --- CaptureDiagnostics ---
    std::optional<CaptureFormat> preparedFormat() override;
    std::optional<bool> voiceProcessingEnabled() override;

    // --- MicrophoneSourceState ---
    bool isPrepared() const override { return prepared_.load(); }
    bool isVoiceProcessingEnabled() const override { return voiceProcessingEnabled_.load(); }
    bool isTapInstalled() const override { return tapInstalled_.load(); }
    bool isEngineStarted() const override { return engineStarted_.load(); }
    AudioObjectID inputDeviceID() const override;
    std::optional<CaptureFormat> preparedCaptureFormat() const override;

    // Where the current (or last) preparation stands; shared with whoever watches it.
    std::shared_ptr<const std::atomic<std::uint8_t>> preparationProgress() const override {
        return {progress_, &progress_->value()};
    }
    const PreparationProgress& progress() const noexcept { return *progress_; }

  private:
    static const Logger& logger();
    void prepareSteps();
    // The route, voice-processing and device-binding steps of `prepareSteps`.
    void prepareInputMode();
    void logPreparedMode() const;
    std::shared_ptr<AudioChunkRing> currentRing() const;

    // Fixed at construction.
    const std::shared_ptr<PreparationProgress> progress_;
    const std::shared_ptr<MicInputBackend> backend_;
    const std::optional<AudioObjectID> deviceID_;
    const bool voiceProcessingRequested_;
    const std::shared_ptr<MicOutputRouteMonitor> outputRouteMonitor_;  // may be null

    // Read from other threads (the reader, the diagnostics).
    mutable Mutex stateLock_;
    std::shared_ptr<AudioChunkRing> ring_ TALMERIC_GUARDED_BY(stateLock_);
    // What the tap block writes through; the block keeps it alive while the backend may
    // still call it. Released by stop(), with its downmix space.
    std::shared_ptr<MonoChunkWriter> chunkWriter_ TALMERIC_GUARDED_BY(stateLock_);
    std::optional<AudioStreamBasicDescription> preparedFormat_ TALMERIC_GUARDED_BY(stateLock_);
    UnexpectedStopHandler unexpectedStopHandler_ TALMERIC_GUARDED_BY(stateLock_);

    // Written on the caller's queue; read anywhere.
    std::atomic<bool> prepared_{false};
    std::atomic<bool> voiceProcessingEnabled_{false};
    std::atomic<bool> tapInstalled_{false};
    std::atomic<bool> engineStarted_{false};
};

}  // namespace talmeric
