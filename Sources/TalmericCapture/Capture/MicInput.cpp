#include "TalmericCapture/Capture/MicInput.hpp"

#include "TalmericLogging/Logger.hpp"

namespace talmeric {

const Logger& MicInput::logger() {
    static const Logger instance("talmeric", "mic-input");
    return instance;
}

MicInput::MicInput(bool voiceProcessingEnabled, std::optional<AudioObjectID> deviceID,
                   std::shared_ptr<MicInputBackend> backend)
    : progress_(std::make_shared<PreparationProgress>()),
      backend_(std::move(backend)),
      deviceID_(deviceID),
      voiceProcessingRequested_(voiceProcessingEnabled) {
    TALMERIC_ASSERT(backend_ != nullptr, "a microphone needs a backend");
}

MicInput::MicInput(AudioDeviceMonitorAPI outputRouteAPI, std::optional<AudioObjectID> deviceID,
                   std::shared_ptr<MicInputBackend> backend)
    : MicInput(MicOutputRouteMonitor::make(std::move(outputRouteAPI)), deviceID,
               std::move(backend)) {}

// The requested flag is true here, the same choice the monitor falls back to when it cannot read
// the output.
MicInput::MicInput(std::shared_ptr<MicOutputRouteMonitor> outputRouteMonitor,
                   std::optional<AudioObjectID> deviceID, std::shared_ptr<MicInputBackend> backend)
    : progress_(std::make_shared<PreparationProgress>()),
      backend_(std::move(backend)),
      deviceID_(deviceID),
      voiceProcessingRequested_(true),
      outputRouteMonitor_(std::move(outputRouteMonitor)) {
    TALMERIC_ASSERT(backend_ != nullptr, "a microphone needs a backend");
}

MicInput::~MicInput() {
    stop();
}

// Copies the pointer under the lock, so the caller can use the ring without holding stateLock_ and
// the ring stays alive even if ring_ is replaced meanwhile.
std::shared_ptr<AudioChunkRing> MicInput::currentRing() const {
    MutexLock guard(stateLock_);
    return ring_;
}

// Zero until a ring exists; after stop() the last ring still answers.
std::int64_t MicInput::frameCapacity() const {
    const auto ring = currentRing();
    return ring ? ring->frameCapacity() : 0;
}

std::int64_t MicInput::overflowCount() const {
    const auto ring = currentRing();
    return ring ? ring->overflowCount() : 0;
}

std::optional<CaptureSource::Chunk> MicInput::read(std::span<float> destination) {
    const auto ring = currentRing();
    if (!ring) return std::nullopt;
    const auto chunk = ring->read(destination);
    if (!chunk) return std::nullopt;
    return Chunk{chunk->hostTime, chunk->sampleRate, chunk->frameCount};
}

void MicInput::setUnexpectedStopHandler(UnexpectedStopHandler handler) {
    // Passes a copy, so this must come before the move below. It also stays outside stateLock_,
    // because the call waits for the monitor's queue.
    if (outputRouteMonitor_) outputRouteMonitor_->setUnexpectedStopHandler(handler);
    MutexLock guard(stateLock_);
    unexpectedStopHandler_ = std::move(handler);
}

// A caller may skip prepare(), and a second call on a started engine does nothing.
void MicInput::start() {
    if (!prepared_) prepare();
    if (engineStarted_) return;
    try {
        backend_->startEngine();
    } catch (const std::exception& error) {
        // Tearing down before throwing clears prepared_, so the next start() prepares from the
        // beginning.
        stop();
        throw MicError::engineStartFailed(error.what());
    }
    engineStarted_ = true;
}

void MicInput::stop() {
    // The monitor goes first, then the configuration handler, so neither is left to report an
    // unexpected stop while the engine is being stopped.
    if (outputRouteMonitor_) outputRouteMonitor_->stop();
    backend_->setConfigurationChangeHandler(nullptr);
    backend_->stopEngine();
    engineStarted_ = false;
    if (tapInstalled_) {
        backend_->removeInputTap();
        tapInstalled_ = false;
    }
    // Either the flag or the backend's own answer is enough, so voice processing that the flag
    // does not know about is switched off too.
    if (voiceProcessingEnabled_ || backend_->isVoiceProcessingEnabled()) {
        try {
            backend_->setVoiceProcessingEnabled(false);
            // Read back rather than assumed: if the backend kept it on without throwing, the flag
            // stays true and teardownIncomplete() reports it.
            voiceProcessingEnabled_ = backend_->isVoiceProcessingEnabled();
            if (voiceProcessingEnabled_) {
                logger().error("teardown step=disable voice processing error=remained enabled");
            } else {
                logger().notice("teardown step=disable voice processing status=0");
            }
        } catch (const std::exception& error) {
            // The exception ends here, so the reset and the clearing of state below still happen.
            voiceProcessingEnabled_ = backend_->isVoiceProcessingEnabled();
            logger().error(
                LogMessage("teardown step=disable voice processing error=", pub(error.what())));
        }
    }
    // A reset keeps the voice-processing setting, which is why that needed its own step above.
    backend_->resetEngine();
    prepared_ = false;
    MutexLock guard(stateLock_);
    preparedFormat_.reset();
    // The tap is removed: nothing calls into the downmix space any more.
    chunkWriter_.reset();
}

std::optional<CaptureFormat> MicInput::preparedCaptureFormat() const {
    MutexLock guard(stateLock_);
    if (!preparedFormat_) return std::nullopt;
    return CaptureFormat{preparedFormat_->mSampleRate,
                         preparedFormat_->mChannelsPerFrame,
                         preparedFormat_->mFormatID,
                         preparedFormat_->mFormatFlags,
                         tapBufferFrames,
                         ring_ ? ring_->frameCapacity() : 0};
}

std::optional<CaptureFormat> MicInput::preparedFormat() {
    return preparedCaptureFormat();
}

std::optional<bool> MicInput::voiceProcessingEnabled() {
    return backend_->isVoiceProcessingEnabled();
}

AudioObjectID MicInput::inputDeviceID() const {
    return backend_->connectedDeviceID();
}

}  // namespace talmeric
