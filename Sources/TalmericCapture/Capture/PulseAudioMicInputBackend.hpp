#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TalmericCapture/Capture/MicInputBackend.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/PulseAudioCaptureStream.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"
#include "TalmericPlatform/PulseAudioServerState.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// The microphone over the sound server: a float32 recording stream at the source's own rate
// and channel count, delivering 1024-frame buffers with their capture host times
// (`PulseAudioHardware::openCaptureStream`).
//
// Without a device it records the default source and reports a configuration change when
// the default source changes or the stream is moved or fails; with a device it pins that
// source (a stream that cannot follow it fails, which is reported the same way) and reads
// back the source actually connected.
//
// Voice processing: the server offers none per stream. Enabling it selects the server's
// echo canceller for the input (a source of module-echo-cancel whose master is the input, or
// the input itself when it is one); where the server has none, enabling fails. Reading it
// back says whether the recorded source is an echo canceller. With voice processing off and a
// default source that is an echo canceller, its master is recorded instead. Other audio is
// never ducked by the server, so `configureOtherAudioDucking` has nothing to do.
//
// Lifecycle calls come from one queue at a time; `isVoiceProcessingEnabled` and
// `connectedDeviceID` from any thread. The tap block runs on the connection's main-loop
// thread; the configuration-change handler on a queue of the backend's own. The hardware
// layer must outlive the backend.
class PulseAudioMicInputBackend final : public MicInputBackend {
  public:
    explicit PulseAudioMicInputBackend(PulseAudioHardware& hardware);
    ~PulseAudioMicInputBackend() override;
    PulseAudioMicInputBackend(const PulseAudioMicInputBackend&) = delete;
    PulseAudioMicInputBackend& operator=(const PulseAudioMicInputBackend&) = delete;

    void setVoiceProcessingEnabled(bool enabled) override;
    bool isVoiceProcessingEnabled() override;
    void configureOtherAudioDucking() override {}
    void setDeviceID(AudioObjectID device) override;
    AudioStreamBasicDescription inputFormat() override;
    void installInputTap(std::uint32_t bufferFrames, const AudioStreamBasicDescription& format,
                         TapBlock block) override;
    void prepareEngine() override;
    void startEngine() override;
    void stopEngine() override;
    void removeInputTap() override;
    void resetEngine() override;
    void setConfigurationChangeHandler(ConfigurationChangeHandler handler) override;
    AudioObjectID connectedDeviceID() override;

    // Delivery statistics of the open stream (absent without one), for tests and benchmarks.
    std::optional<PulseAudioCaptureStream::Statistics> streamStatistics();

  private:
    // The configuration-change handler and its generation, shared with the tasks that
    // deliver events, so that an event posted before the handler changed is dropped.
    struct Observation;
    struct Tap {
        std::uint32_t bufferFrames = 0;
        AudioStreamBasicDescription format;
        TapBlock block;
    };

    const PulseAudioServerState::Device* sourceToRecord(const PulseAudioServerState& state,
                                                        bool voiceProcessing) const
        TALMERIC_REQUIRES(lock_);
    void openStreamLocked() TALMERIC_REQUIRES(lock_);
    void releaseStreamLocked() TALMERIC_REQUIRES(lock_);

    // Fixed at construction.
    PulseAudioHardware& hardware_;
    const std::shared_ptr<SerialQueue> eventQueue_;
    const std::shared_ptr<Observation> observation_;
    const AudioHardware::ListenerBlock defaultInputListener_;

    Mutex lock_;
    bool voiceProcessingEnabled_ TALMERIC_GUARDED_BY(lock_) = false;
    std::optional<AudioObjectID> pinnedDevice_ TALMERIC_GUARDED_BY(lock_);
    std::string pinnedSourceName_ TALMERIC_GUARDED_BY(lock_);
    std::optional<Tap> tap_ TALMERIC_GUARDED_BY(lock_);
    bool listensToDefaultInput_ TALMERIC_GUARDED_BY(lock_) = false;
    // Declared last: released first.
    std::unique_ptr<PulseAudioCaptureStream> stream_ TALMERIC_GUARDED_BY(lock_);
};

}  // namespace talmeric
