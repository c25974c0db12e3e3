// The microphone's preparation, which installs the real-time tap block.
#include <cmath>
#include <memory>

#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericLogging/Logger.hpp"

namespace talmeric {

namespace {

// The width is checked as well as the float flag, because 64-bit float PCM carries that flag too.
// Interleaving is not judged here.
bool isFloat32(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM &&
           (format.mFormatFlags & AudioFormatFlags::isFloat) != 0 && format.mBitsPerChannel == 32;
}

}  // namespace

// Does nothing once a preparation has succeeded. On a std::exception it calls stop() and lets only
// a MicError out.
void MicInput::prepare() {
    if (prepared_) return;
    try {
        prepareSteps();
    } catch (const MicError&) {
        progress_->advance(PreparationStep::cleanup);
        stop();
        // A bare throw keeps the precise case; this handler stands first so that the general one
        // does not wrap it as a start failure.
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

void MicInput::prepareInputMode() {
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
}

void MicInput::prepareSteps() {
    prepareInputMode();

    progress_->advance(PreparationStep::inputFormat);
    const AudioStreamBasicDescription format = backend_->inputFormat();
    if (format.mChannelsPerFrame == 0) throw MicError::noInputChannels();
    if (!(format.mSampleRate > 0) || !std::isfinite(format.mSampleRate) || !isFloat32(format)) {
        throw MicError::unsupportedFormat();
    }

    progress_->advance(PreparationStep::bufferAllocation);
    const auto frameCapacity = std::max<std::int64_t>(
        4096, static_cast<std::int64_t>(std::ceil(format.mSampleRate * 0.5)));
    // Slots take half a second, but the backend delivers tapBufferFrames at a time.
    auto writer = std::make_shared<MonoChunkWriter>(
        std::make_shared<AudioChunkRing>(ringCapacity, frameCapacity,
                                         std::int64_t{tapBufferFrames}),
        MonoChunkWriter::Layout::of(format));
    {
        MutexLock guard(stateLock_);
        preparedFormat_ = format;
        ring_ = writer->ring();
        chunkWriter_ = writer;
    }

    progress_->advance(PreparationStep::tapInstallation);
    backend_->installInputTap(
        tapBufferFrames, format,
        [writer, sampleRate = format.mSampleRate](
            const AudioBufferList& buffers, std::uint32_t frameLength, const AudioTimeStamp& time) {
            writer->write(buffers.buffers, frameLength, time, sampleRate);
        });
    tapInstalled_ = true;

    progress_->advance(PreparationStep::enginePrepare);
    backend_->prepareEngine();

    progress_->advance(PreparationStep::configurationObserver);
    UnexpectedStopHandler handler;
    {
        MutexLock guard(stateLock_);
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
    // prepareSteps() has released this lock by now and has stored the format, so the optional
    // holds a value. The guard lasts to the end because `format` refers to the shared member.
    MutexLock guard(stateLock_);
    const AudioStreamBasicDescription& format = *preparedFormat_;
    logger().notice(LogMessage(
        "mic format rate=", pub(format.mSampleRate), " channels=", pub(format.mChannelsPerFrame),
        " formatID=", pub(format.mFormatID), " flags=", pub(format.mFormatFlags),
        " interleaved=", pub((format.mFormatFlags & AudioFormatFlags::isNonInterleaved) == 0)));
}

}  // namespace talmeric
