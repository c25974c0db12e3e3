// The microphone's preparation and its real-time tap block with the mono downmix.
#include <cmath>
#include <memory>

#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericLogging/Logger.hpp"

namespace talmeric {

namespace {

bool isFloat32(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM &&
           (format.mFormatFlags & AudioFormatFlags::isFloat) != 0 && format.mBitsPerChannel == 32;
}

// Mono frames of `buffers` (n frames of c channels in `format`) into `destination`; absent
// when the buffer cannot be read. Sums run in channel order in 32-bit float.
std::optional<std::uint32_t> downmix(const AudioBufferList& buffers, std::uint32_t frameCount,
                                     const AudioStreamBasicDescription& format,
                                     std::span<float> destination) noexcept {
    const std::uint32_t channels = format.mChannelsPerFrame;
    if (destination.size() < frameCount || channels == 0 || !isFloat32(format)) return std::nullopt;
    if (frameCount == 0) return 0u;
    const float scale = 1.0f / static_cast<float>(channels);
    const bool interleaved = (format.mFormatFlags & AudioFormatFlags::isNonInterleaved) == 0;
    if (interleaved) {
        if (buffers.buffers.empty()) return std::nullopt;
        const AudioBuffer& buffer = buffers.buffers.front();
        const std::uint64_t needed = std::uint64_t{frameCount} * channels * sizeof(float);
        if (!buffer.data || buffer.dataByteSize < needed) return std::nullopt;
        const auto* samples = static_cast<const float*>(buffer.data);
        for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
            destination[frame] = sum * scale;
        }
        return frameCount;
    }
    // One buffer per channel; each must hold the whole buffer's frames.
    if (buffers.buffers.size() < channels) return std::nullopt;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const AudioBuffer& buffer = buffers.buffers[c];
        if (!buffer.data || buffer.dataByteSize < std::uint64_t{frameCount} * sizeof(float)) {
            return std::nullopt;
        }
    }
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            sum += static_cast<const float*>(buffers.buffers[c].data)[frame];
        }
        destination[frame] = sum * scale;
    }
    return frameCount;
}

}  // namespace

struct MicInput::TapContext {
    std::shared_ptr<AudioChunkRing> ring;
    std::unique_ptr<float[]> scratch;  // ring->frameCapacity() samples
    AudioStreamBasicDescription format;

    void handle(const AudioBufferList& buffers, std::uint32_t frameLength,
                const AudioTimeStamp& time) noexcept {
        if (!time.hasValidHostTime()) {
            ring->countOverflow();
            return;
        }
        const std::span<float> destination(scratch.get(),
                                           static_cast<std::size_t>(ring->frameCapacity()));
        const auto frames = downmix(buffers, frameLength, format, destination);
        if (!frames) {
            ring->countOverflow();
            return;
        }
        // The ring counts its own refusals.
        ring->write(destination.first(*frames), time.hostTime, format.mSampleRate);
    }
};

void MicInput::prepare() {
    if (prepared_) return;
    try {
        prepareSteps();
    } catch (const MicError&) {
        progress_->advance(PreparationStep::cleanup);
        stop();
        throw;
    } catch (const std::exception& error) {
        // A backend failure without an error of its own (acquiring the input): the input
        // could not be started.
        progress_->advance(PreparationStep::cleanup);
        stop();
        throw MicError::engineStartFailed(error.what());
    }
    progress_->advance(PreparationStep::prepared);
}

void MicInput::prepareSteps() {
    progress_->advance(PreparationStep::routeSelection);
    const bool voiceProcessing = outputRouteMonitor_
                                     ? outputRouteMonitor_->prepare().voiceProcessingEnabled
                                     : voiceProcessingRequested_;
    if (voiceProcessing && deviceID_) throw MicError::explicitDeviceWithVoiceProcessing();

    progress_->advance(PreparationStep::voiceProcessing);
    try {
        backend_->setVoiceProcessingEnabled(voiceProcessing);
    } catch (const MicError&) {
        throw;
    } catch (const std::exception& error) {
        if (voiceProcessing) throw MicError::voiceProcessingFailed(error.what());
        throw MicError::voiceProcessingDisableFailed(error.what());
    }
    voiceProcessingEnabled_ = backend_->isVoiceProcessingEnabled();
    if (voiceProcessing && !voiceProcessingEnabled_) throw MicError::voiceProcessingNotEnabled();
    if (!voiceProcessing && voiceProcessingEnabled_) throw MicError::voiceProcessingNotDisabled();
    if (voiceProcessing) backend_->configureOtherAudioDucking();

    if (deviceID_) {
        progress_->advance(PreparationStep::deviceBinding);
        try {
            backend_->setDeviceID(*deviceID_);
        } catch (const MicError&) {
            throw;
        } catch (const std::exception& error) {
            throw MicError::deviceBindingFailed(*deviceID_, error.what());
        }
    }

    progress_->advance(PreparationStep::inputFormat);
    const AudioStreamBasicDescription format = backend_->inputFormat();
    if (format.mChannelsPerFrame == 0) throw MicError::noInputChannels();
    if (!(format.mSampleRate > 0) || !std::isfinite(format.mSampleRate) || !isFloat32(format)) {
        throw MicError::unsupportedFormat();
    }

    progress_->advance(PreparationStep::bufferAllocation);
    const auto frameCapacity = std::max<std::int64_t>(
        4096, static_cast<std::int64_t>(std::ceil(format.mSampleRate * 0.5)));
    auto context = std::make_shared<TapContext>();
    // Slots take half a second, but the backend delivers tapBufferFrames at a time.
    context->ring = std::make_shared<AudioChunkRing>(ringCapacity, frameCapacity,
                                                     std::int64_t{tapBufferFrames});
    context->scratch = std::make_unique<float[]>(static_cast<std::size_t>(frameCapacity));
    context->format = format;
    {
        std::lock_guard guard(stateLock_);
        preparedFormat_ = format;
        ring_ = context->ring;
        tapContext_ = context;
    }

    progress_->advance(PreparationStep::tapInstallation);
    backend_->installInputTap(
        tapBufferFrames, format,
        [context](const AudioBufferList& buffers, std::uint32_t frameLength,
                  const AudioTimeStamp& time) { context->handle(buffers, frameLength, time); });
    tapInstalled_ = true;

    progress_->advance(PreparationStep::enginePrepare);
    backend_->prepareEngine();

    progress_->advance(PreparationStep::configurationObserver);
    UnexpectedStopHandler handler;
    {
        std::lock_guard guard(stateLock_);
        handler = unexpectedStopHandler_;
    }
    backend_->setConfigurationChangeHandler([handler] {
        if (handler) handler(std::make_exception_ptr(MicError::configurationChanged()));
    });

    prepared_ = true;
    logPreparedMode();
}

void MicInput::logPreparedMode() const {
    const bool vp = voiceProcessingEnabled_;
    if (!outputRouteMonitor_) {
        logger().notice(LogMessage("mic mode=", pub(vp ? "vp" : "raw"), " selection=override"));
    }
    std::lock_guard guard(stateLock_);
    const AudioStreamBasicDescription& format = *preparedFormat_;
    logger().notice(LogMessage(
        "mic format rate=", pub(format.mSampleRate), " channels=", pub(format.mChannelsPerFrame),
        " formatID=", pub(format.mFormatID), " flags=", pub(format.mFormatFlags),
        " interleaved=", pub((format.mFormatFlags & AudioFormatFlags::isNonInterleaved) == 0)));
}

}  // namespace talmeric
