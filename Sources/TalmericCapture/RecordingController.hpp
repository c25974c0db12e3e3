#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "TalmericCapture/BuiltInMicrophoneAvailability.hpp"
#include "TalmericCapture/CaptureDependencies.hpp"
#include "TalmericCapture/CaptureSource.hpp"
#include "TalmericCapture/DefaultInputAvailability.hpp"
#include "TalmericCapture/MicrophoneInputSnapshot.hpp"
#include "TalmericCapture/MicrophoneRoute.hpp"
#include "TalmericCapture/RecordingError.hpp"
#include "TalmericCapture/RecordingEvent.hpp"
#include "TalmericCapture/RecordingEventStream.hpp"
#include "TalmericCapture/RecordingOrigin.hpp"
#include "TalmericCapture/RecordingSource.hpp"
#include "TalmericCapture/RecordingState.hpp"
#include "TalmericCapture/StopResult.hpp"
#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/SerialQueue.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

struct ActiveRecording;
struct SourceSlot;
struct StartAttempt;

// Runs at most one recording at a time: opens the microphone and system-audio sources and the
// stereo writer, drains the sources into the writer every 5 ms, and finishes the file on
// `stop` or when something fails. Everything platform-specific comes from the
// `RecordingDependencies` made for each start.
//
// Threads. All state lives on the queue "talmeric.recording-controller"; the blocking part of
// a start (making, preparing and starting the sources) runs on
// "talmeric.recording-controller.startup" without holding that queue. The public operations
// other than `events` hop synchronously onto the controller's queue, so none of them may be
// called from either queue (nor from an aligned-block handler).
//
// A start is bounded by a 10-second deadline on the dependencies' host clock: a caller
// blocked in `start` is always released. After a missed deadline the platform is taken to be
// hung and every later start fails at once with `audioSystemNotResponding`, while the
// abandoned work may stay blocked on the startup queue.
//
// Held by `std::shared_ptr` (make one with `make`). Sources, timers and superseded starts hold
// it weakly and check the recording ID, timer and generation they belong to, so a late
// callback finds nothing and does nothing. Releasing the controller ends its event stream.
class RecordingController : public std::enable_shared_from_this<RecordingController> {
  public:
    // Where the file of the recording with this ID goes; may throw.
    using OutputURLFor = std::function<std::filesystem::path(const UUID& id)>;
    // Called at every start for a fresh record.
    using DependenciesFactory = std::function<RecordingDependencies()>;

    // How often the start's deadline is checked and, once recording, the sources drained.
    static constexpr std::chrono::nanoseconds drainInterval = std::chrono::milliseconds(5);
    static constexpr HostTime sourceStartTimeout = HostClock::fromNanos(10'000'000'000);
    static constexpr HostTime sourceRetryInterval = HostClock::fromNanos(1'000'000'000);
    static constexpr HostTime microphoneStableInterval = HostClock::fromNanos(10'000'000'000);
    static constexpr HostTime microphoneThirdAttemptDelay = HostClock::fromNanos(3'000'000'000);
    static constexpr std::array<HostTime, 3> microphoneRareRetryDelays = {
        HostClock::fromNanos(5'000'000'000), HostClock::fromNanos(10'000'000'000),
        HostClock::fromNanos(30'000'000'000)};

    // Subsystem "talmeric", category "recording-controller"; every value it logs is public.
    static const Logger& logger();

    static std::shared_ptr<RecordingController> make(OutputURLFor outputURLFor,
                                                     DependenciesFactory dependenciesFactory);
    // Ends the event stream.
    ~RecordingController();
    RecordingController(const RecordingController&) = delete;
    RecordingController& operator=(const RecordingController&) = delete;

    // The controller's events, for a single consumer. Any thread.
    std::shared_ptr<RecordingEventStream> events() const { return events_; }

    RecordingState state();
    // Whether a start missed its deadline; never cleared.
    bool isAudioSystemUnresponsive();

    // Starts a recording with a new random ID and returns the ID. Throws as the other `start`.
    UUID start(RecordingOrigin origin);
    // Starts recording `id` and blocks until it runs or failed (at most about 10 s on the
    // dependencies' clock). Throws `RecordingError`: `audioSystemNotResponding`,
    // `alreadyRecording` while a recording runs or starts, `startFailed` with the failing stage
    // (`destination`, `microphone`, `systemAudio`, `writer`), `notRecording` when `stop`
    // cancelled it. After a failure the controller is idle again; sources it opened are stopped.
    void start(const UUID& id, RecordingOrigin origin,
               AlignedBlockHandler alignedBlockHandler = nullptr);
    // Stops the recording `id`, drains what its sources still hold and finishes the file;
    // blocks while the writer finishes. A pending start of `id` is cancelled (its caller gets
    // `notRecording`). Throws `RecordingError`: `notRecording`, `recordingIDMismatch` (the
    // recording keeps running) or `finalizationFailed`; the controller is idle afterwards
    // except after a mismatch.
    StopResult stop(const UUID& id);

    // The microphone's route and input checks. Functions of the dependencies alone, callable
    // on any queue.
    //
    // The route a start opens the microphone on: the built-in microphone (forced) only with
    // the option `alwaysUseBuiltInMicrophone`, a captured microphone, and echo cancellation
    // disabled, or set to auto while the default output is a Bluetooth device.
    static MicrophoneRoute initialMicrophoneRoute(const RecordingDependencies& dependencies);
    // Whether the microphone may be bound to a device under the echo-cancellation option.
    static bool canBindMicrophoneDevice(const RecordingDependencies& dependencies);
    // Whether the route's input is usable; `builtIn`, when given, is used instead of asking
    // about the built-in microphone again.
    static DefaultInputAvailability microphoneAvailability(
        const MicrophoneRoute& route, const RecordingDependencies& dependencies,
        const std::optional<BuiltInMicrophoneAvailability>& builtIn = std::nullopt);
    // The check a start makes before preparing the microphone; logs its outcome. Returns the
    // device to be opened when known; absent without a microphone. Throws
    // `SetupError::defaultInputUnavailable`.
    static std::optional<AudioObjectID> checkInitialMicrophoneAvailability(
        const MicrophoneRoute& route, const RecordingDependencies& dependencies);
    // What a prepared microphone was opened on.
    static MicrophoneInputSnapshot snapshotMicrophone(const CaptureSource& source,
                                                      const MicrophoneRoute& route,
                                                      const RecordingDependencies& dependencies);

  private:
    using FinishResult = std::variant<StopResult, RecordingError>;

    RecordingController(OutputURLFor outputURLFor, DependenciesFactory dependenciesFactory);

    void assertOnQueue() const noexcept { queue_->assertCurrent(); }
    void publish(RecordingEvent event);
    // The text of an error: its what(), or "unknown error".
    static std::string errorText(const std::exception_ptr& error);

    // Start (RecordingController+Start.cpp).
    std::shared_ptr<StartAttempt> beginStart(const UUID& id, RecordingOrigin origin,
                                             AlignedBlockHandler alignedBlockHandler);
    static void startCapture(const std::weak_ptr<RecordingController>& weakSelf,
                             const std::shared_ptr<StartAttempt>& attempt, RecordingOrigin origin,
                             const std::filesystem::path& path,
                             const AlignedBlockHandler& alignedBlockHandler,
                             const RecordingDependencies& dependencies);
    struct OpenedSources;
    void commitStart(const std::shared_ptr<StartAttempt>& attempt, RecordingOrigin origin,
                     const std::filesystem::path& path,
                     const AlignedBlockHandler& alignedBlockHandler,
                     const RecordingDependencies& dependencies, OpenedSources& sources);
    bool startIsCurrent(const std::shared_ptr<StartAttempt>& attempt, HostTime now);
    void resolveStart(std::shared_ptr<StartAttempt> attempt, std::optional<RecordingError> failure);

    // Drain (RecordingController+Drain.cpp).
    void drain(const UUID& id);
    void drain(SourceSlot& slot, ActiveRecording& session);
    void trackMicrophoneContinuity(SourceSlot& slot, HostTime hostTime, HostTime endHostTime,
                                   double sampleRate);

    // Stop and finish (RecordingController+Finish.cpp).
    FinishResult finish(ActiveRecording& session, bool drainRemaining);
    void handleCaptureEnded(const UUID& id, RecordingError::CaptureSource source,
                            const std::string& reason);
    void publishEchoFailureIfNeeded(ActiveRecording& session);

    // Sources that stop by themselves (RecordingController+SourceLoss.cpp).
    static CaptureSource::UnexpectedStopHandler makeUnexpectedStopHandler(
        const std::weak_ptr<RecordingController>& weakSelf, std::shared_ptr<SerialQueue> queue,
        const UUID& id, RecordingSource source, std::int64_t generation,
        const std::shared_ptr<RepeatingTimer>& startupTimer);
    void enqueueSourceStopped(const UUID& id, RecordingSource source, std::int64_t generation,
                              const std::exception_ptr& error,
                              const std::weak_ptr<RepeatingTimer>& startupTimer);
    void handleSourceStopped(const UUID& id, RecordingSource source, std::int64_t generation,
                             const std::exception_ptr& error);

    // Fixed at construction. The startup queue is shared with its own tasks: a start stuck in
    // the platform must not keep the controller's release waiting for it.
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<SerialQueue> startupQueue_;
    const OutputURLFor outputURLFor_;
    const DependenciesFactory makeDependencies_;
    const std::shared_ptr<RecordingEventStream> events_;

    // Confined to queue_.
    std::shared_ptr<StartAttempt> pendingStart_;
    bool audioSystemUnresponsive_ = false;
    std::optional<RecordingDependencies> dependencies_;  // of the latest start
    RecordingState storedState_ = RecordingState::idle();
    std::shared_ptr<ActiveRecording> active_;
};

}  // namespace talmeric
