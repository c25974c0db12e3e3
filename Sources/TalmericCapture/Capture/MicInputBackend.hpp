#pragma once

#include <cstdint>
#include <functional>

#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

// The audio input that `MicInput` drives, in the order it uses the operations. The live one is
// `PulseAudioMicInputBackend`; tests substitute their own.
//
// Operations that may fail throw; the exception's `what()` is the platform's text, which
// `MicInput` wraps into its own error (a `MicError` thrown here passes through unchanged).
// All operations are called from one queue at a time (the microphone's caller), except
// `isVoiceProcessingEnabled` and `connectedDeviceID`, which may also be called from any thread
// (the diagnostics). The tap block and the configuration-change handler come on the backend's
// own threads.
class MicInputBackend {
  public:
    // Receives one input buffer of `frameLength` frames in the installed format, with the host
    // time of its first frame. Runs on a real-time thread: it must not allocate, lock, log or
    // throw. The buffers are valid only during the call.
    using TapBlock = std::function<void(const AudioBufferList& buffers, std::uint32_t frameLength,
                                        const AudioTimeStamp& time)>;
    // Told, on a thread of the backend's, that the input's configuration changed underneath
    // (another device, a failed or moved stream); capture has then ended.
    using ConfigurationChangeHandler = std::function<void()>;

    virtual ~MicInputBackend() = default;

    // Turns the input's voice processing (echo cancellation) on or off; may throw.
    virtual void setVoiceProcessingEnabled(bool enabled) = 0;
    // Whether the input runs through voice processing now.
    virtual bool isVoiceProcessingEnabled() = 0;
    // With voice processing on: other audio is ducked as little as possible.
    virtual void configureOtherAudioDucking() = 0;
    // Binds the input to a device and reads the binding back; may throw.
    virtual void setDeviceID(AudioObjectID device) = 0;
    // The format the input delivers; may throw `MicError::noInputDevice()` when there is no
    // input to ask.
    virtual AudioStreamBasicDescription inputFormat() = 0;
    // Delivers buffers of `bufferFrames` frames in `format` to `block` once the input runs.
    virtual void installInputTap(std::uint32_t bufferFrames,
                                 const AudioStreamBasicDescription& format, TapBlock block) = 0;
    // Acquires the input (connects it, not yet running); may throw.
    virtual void prepareEngine() = 0;
    virtual void startEngine() = 0;  // may throw
    virtual void stopEngine() = 0;
    // After it returns the tap block is not called again.
    virtual void removeInputTap() = 0;
    // Releases the input; the voice-processing setting stays.
    virtual void resetEngine() = 0;
    // Replaces the configuration-change observation (an empty handler: none); the old one is
    // dropped first.
    virtual void setConfigurationChangeHandler(ConfigurationChangeHandler handler) = 0;

    // The device the input is connected to now; 0 when unknown or not connected.
    virtual AudioObjectID connectedDeviceID() = 0;
};

}  // namespace talmeric
