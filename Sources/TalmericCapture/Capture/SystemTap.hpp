#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "TalmericCapture/Capture/AggregateComposition.hpp"
#include "TalmericCapture/Capture/AudioChunkRing.hpp"
#include "TalmericCapture/Capture/SystemTapIdentity.hpp"
#include "TalmericCapture/Capture/SystemTapPropertyAPI.hpp"
#include "TalmericCapture/Capture/SystemTapSampleRate.hpp"
#include "TalmericCapture/Capture/SystemTapTeardownAPI.hpp"
#include "TalmericCapture/Capture/TapError.hpp"
#include "TalmericCapture/Vocabulary/CaptureSource.hpp"
#include "TalmericCapture/Vocabulary/SystemCaptureDiagnostics.hpp"
#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

class Logger;

// The system-audio capture source: a private global stereo process tap of every process but
// this one, inside a private aggregate device whose last input stream is the tap. The
// aggregate's IO callback downmixes that stream to mono and queues it in an `AudioChunkRing`
// with the host time of the callback's input and the rate of the selected input stream.
//
// While the tap exists, lifecycle listeners end the capture (through the unexpected-stop
// handler, on `lifecycleQueue`) when the output device disappears (`deviceUnavailable`), when
// the default system output changes for the composition that follows it
// (`defaultOutputChanged`), or when the aggregate's IO stops abnormally
// (`ioStoppedAbnormally`); the handler must be set before `prepare()` to be told. Sample-rate
// tracking follows the aggregate's input streams and their rates (SystemTap+SampleRate.cpp).
//
// `prepare`, `start`, `stopCapture` and `cleanup` run on the caller's queue, one at a time;
// every other member may be called from any thread (state is kept under a lock, except what
// the real-time IO callback reads: the ring, its downmix space and the atomic rate). Every
// failure of `prepare` or `start` tears down what was built. `cleanup` releases the IO
// callback before the aggregate and the aggregate before the tap, keeps whatever failed to
// go for the next `cleanup`, and reports the first failure. The ring survives it, so chunks
// already captured can still be read.
//
// Held by std::shared_ptr (made with `make`): listeners hold the tap weakly. The hardware
// layer must outlive the tap.
class SystemTap final : public CaptureSource,
                        public SystemCaptureDiagnostics,
                        public SystemTapIdentity,
                        public std::enable_shared_from_this<SystemTap> {
  public:
    using TapError = talmeric::TapError;

    // Chunks the ring holds.
    static constexpr std::int64_t ringCapacity = 1024;

    static std::shared_ptr<SystemTap> make(AudioHardware& hardware,
                                           AggregateComposition aggregateComposition,
                                           SystemTapTeardownAPI teardownAPI,
                                           SystemTapPropertyAPI propertyAPI);
    // With the teardown and property tables over the same hardware layer.
    static std::shared_ptr<SystemTap> make(AudioHardware& hardware,
                                           AggregateComposition aggregateComposition);
    ~SystemTap() override;
    SystemTap(const SystemTap&) = delete;
    SystemTap& operator=(const SystemTap&) = delete;

    // --- CaptureSource ---
    std::int64_t frameCapacity() const override;
    std::int64_t overflowCount() const override;
    void setUnexpectedStopHandler(UnexpectedStopHandler handler) override;
    // Throw `TapError`.
    void prepare() override;
    void start() override;
    void stopCapture() override;
    std::optional<Chunk> read(std::span<float> destination) override;

    // Releases everything that exists and returns the first failure, if any.
    std::optional<TapError> cleanup();

    // --- CaptureDiagnostics / SystemCaptureDiagnostics ---
    std::optional<CaptureFormat> preparedFormat() override;
    std::optional<bool> voiceProcessingEnabled() override { return std::nullopt; }
    SystemCaptureRates frequencyDiagnostics() override;
    void setSampleRateChangeHandler(SampleRateChangeHandler handler) override;

    // --- SystemTapIdentity ---
    std::optional<AudioObjectID> compositionOutputDeviceID() const override;
    AudioObjectID aggregateDeviceID() const override;

    const AggregateComposition& aggregateComposition() const noexcept {
        return aggregateComposition_;
    }

    // Inspection for tests.
    struct StateForTesting {
        AudioObjectID tapID = kAudioObjectUnknown;
        AudioObjectID aggregateID = kAudioObjectUnknown;
        AudioDeviceIOProcID ioProcID = 0;
        bool isPrepared = false;
        bool isRunning = false;
        bool hasScratch = false;
        std::size_t lifecycleListenerCount = 0;
        std::optional<AudioObjectID> sampleRateFormatListenerStream;
        std::int64_t preparedBufferFrames = 0;
    };
    StateForTesting stateForTesting() const;
    const SystemTapSampleRate& sampleRateState() const noexcept { return *sampleRateState_; }

    // The log of the tap and of its helpers ("system-tap").
    static const Logger& logger();

  private:
    struct LifecycleListener {
        AudioObjectID objectID = kAudioObjectUnknown;
        AudioObjectPropertyAddress address;
        AudioHardware::ListenerBlock block;
    };
    // What the IO callback owns: the ring it fills, its downmix space and the rate it stamps.
    struct IOContext;

    SystemTap(AudioHardware& hardware, AggregateComposition aggregateComposition,
              SystemTapTeardownAPI teardownAPI, SystemTapPropertyAPI propertyAPI);

    // --- Configuration (SystemTap+Configuration.cpp) ---
    void prepareLocked() TALMERIC_REQUIRES(lock_);
    AudioObjectID currentProcessObjectID() const;
    AudioObjectID defaultSystemOutputDevice() const;
    std::string deviceUID(AudioObjectID device) const;
    AudioStreamBasicDescription tapFormat(AudioObjectID tap) const;
    std::int64_t bufferFrameSize(AudioObjectID aggregate) const;
    AggregateDeviceDescription aggregateDescription(const std::string& tapUUID) const
        TALMERIC_REQUIRES(lock_);
    void createIOProc(const AudioStreamBasicDescription& format, std::int64_t frames)
        TALMERIC_REQUIRES(lock_);

    // --- Teardown (SystemTap.cpp) ---
    std::optional<TapError> cleanupLocked() TALMERIC_REQUIRES(lock_);

    // --- Lifecycle (SystemTap+Lifecycle.cpp) ---
    void addLifecycleListener(AudioObjectID objectID, std::uint32_t selector, TapError error)
        TALMERIC_REQUIRES(lock_);
    void installLifecycleListeners() TALMERIC_REQUIRES(lock_);

    // --- Sample rate (SystemTap+SampleRate.cpp) ---
    void installSampleRateTracking(double tapSampleRate) TALMERIC_REQUIRES(lock_);
    // Selects the aggregate's last input stream; returns the rate to announce, if any.
    std::optional<double> selectLastInputStream(double tapSampleRate, bool notify)
        TALMERIC_REQUIRES(lock_);
    void rebindFormatListener(AudioObjectID stream) TALMERIC_REQUIRES(lock_);
    // On `lifecycleQueue`, from the input-stream listener.
    void handleInputStreamsChanged(double tapSampleRate);

    // Fixed at construction.
    AudioHardware& hardware_;
    const AggregateComposition aggregateComposition_;
    const SystemTapTeardownAPI teardownAPI_;
    const SystemTapPropertyAPI propertyAPI_;
    const std::shared_ptr<SystemTapSampleRate> sampleRateState_;
    SerialQueue lifecycleQueue_{"talmeric.system-tap.lifecycle"};

    mutable Mutex lock_;
    AudioObjectID tapID_ TALMERIC_GUARDED_BY(lock_) = kAudioObjectUnknown;
    AudioObjectID aggregateID_ TALMERIC_GUARDED_BY(lock_) = kAudioObjectUnknown;
    // The device in the aggregate, if any.
    AudioObjectID outputDeviceID_ TALMERIC_GUARDED_BY(lock_) = kAudioObjectUnknown;
    AudioDeviceIOProcID ioProcID_ TALMERIC_GUARDED_BY(lock_) = 0;
    bool isPrepared_ TALMERIC_GUARDED_BY(lock_) = false;
    bool isRunning_ TALMERIC_GUARDED_BY(lock_) = false;
    // The downmix space ("scratch").
    std::shared_ptr<IOContext> ioContext_ TALMERIC_GUARDED_BY(lock_);
    std::shared_ptr<AudioChunkRing> ring_ TALMERIC_GUARDED_BY(lock_);
    std::optional<AudioStreamBasicDescription> preparedTapFormat_ TALMERIC_GUARDED_BY(lock_);
    std::int64_t preparedBufferFrames_ TALMERIC_GUARDED_BY(lock_) = 0;
    std::vector<LifecycleListener> lifecycleListeners_ TALMERIC_GUARDED_BY(lock_);
    std::optional<LifecycleListener> sampleRateFormatListener_ TALMERIC_GUARDED_BY(lock_);
    UnexpectedStopHandler unexpectedStopHandler_ TALMERIC_GUARDED_BY(lock_);
    SampleRateChangeHandler sampleRateChangeHandler_ TALMERIC_GUARDED_BY(lock_);
};

}  // namespace talmeric
