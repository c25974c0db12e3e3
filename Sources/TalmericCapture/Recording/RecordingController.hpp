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
#include <string_view>
#include <variant>

#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/MicrophoneRoute.hpp"
#include "TalmericCapture/Recording/RecordingError.hpp"
#include "TalmericCapture/Recording/RecordingEvent.hpp"
#include "TalmericCapture/Recording/RecordingEventStream.hpp"
#include "TalmericCapture/Recording/RecordingRecoveryTimings.hpp"
#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericCapture/Recording/RecordingState.hpp"
#include "TalmericCapture/Recording/StopResult.hpp"
#include "TalmericCapture/Recording/TypedCaptureSource.hpp"
#include "TalmericCapture/Vocabulary/CaptureSource.hpp"
#include "TalmericCapture/Vocabulary/RecordingOrigin.hpp"
#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/SerialQueue.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

struct ActiveRecording;
class RecoverySchedule;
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
    // While no input is there for the microphone, how often the controller looks whether one
    // has come: a returning microphone is opened at once, not at the schedule's next step.
    static constexpr HostTime microphoneInputPollInterval = HostClock::fromNanos(100'000'000);
    static constexpr std::array<HostTime, 3> microphoneRareRetryDelays = {
        HostClock::fromNanos(5'000'000'000), HostClock::fromNanos(10'000'000'000),
        HostClock::fromNanos(30'000'000'000)};

    // Subsystem "talmeric", category "recording-controller"; every value it logs is public.
    static const Logger& logger();

    static std::shared_ptr<RecordingController> make(OutputURLFor outputURLFor,
                                                     DependenciesFactory dependenciesFactory);
    // The controller over the real sound server and file writer: every start gets a fresh
    // `RecordingDependencies::live` record with fresh options and a fresh device monitor.
    static std::shared_ptr<RecordingController> make(
        std::function<RecordingOptions()> optionsProvider, OutputURLFor outputURLFor);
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

    // Pause, resume and microphone mute of the running recording `id`. Each throws
    // `RecordingError::notRecording` without a recording and `recordingIDMismatch` for another
    // one, changing nothing.
    //
    // Cuts the file at the current host time after writing everything captured so far, and
    // returns the pause position in seconds of the file; pausing again returns the same
    // position. Audio captured while paused is read and dropped and the paused time takes no
    // room in the file. A writer failure ends the recording (`captureEnded` with
    // `captureInterrupted(writer, …)`) and is thrown as the writer raised it.
    double pause(const UUID& id);
    // Continues the file where it was paused and returns that position in seconds; without a
    // pause, the current position, changing nothing. Failures as for `pause`.
    double resume(const UUID& id);
    // Whether the running recording is paused; false when nothing is recording.
    bool isPaused();
    // Whether `id` is the running recording and its microphone is muted; never throws for an
    // unknown ID.
    bool isMicrophoneMuted(const UUID& id);
    // Writes the microphone channel as silence from now on (or stops doing so) and logs the
    // change; does nothing when the microphone is not recorded or already in that state.
    void setMicrophoneMuted(bool muted, const UUID& id);

  private:
    using FinishResult = std::variant<StopResult, RecordingError>;

    RecordingController(OutputURLFor outputURLFor, DependenciesFactory dependenciesFactory);

    void assertOnQueue() const noexcept { queue_->assertCurrent(); }
    void publish(RecordingEvent event);

    // The steps of a start and of a replacement run on the startup queue; each hops to the
    // controller's queue with this and confirms there that its attempt is still current.
    // `current(controller)` gives the attempt's context (anything that tests as true and
    // dereferences) or nothing; `work(controller, *context)` then runs and returns a bool.
    // Returns false without running `work` when the controller is gone or the attempt is no
    // longer current, else what `work` returned.
    template <typename Current, typename Work>
    static bool whileCurrent(const std::weak_ptr<RecordingController>& weakSelf, Current&& current,
                             Work&& work) {
        const auto self = weakSelf.lock();
        if (!self) return false;
        return self->queue_->sync([&]() -> bool {
            auto context = current(*self);
            return context && work(*self, *context);
        });
    }
    // The text of an error: its what(), or "unknown error".
    static std::string errorText(const std::exception_ptr& error);

    // Start (RecordingController+Start.cpp). `startCapture` runs a `StartSequence` on the
    // startup queue: prepare, start, then commit or abandon.
    class StartSequence;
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
    void trackMicrophoneContinuity(SourceSlot& slot, ActiveRecording& session, HostTime hostTime,
                                   HostTime endHostTime, double sampleRate);

    // Stop and finish (RecordingController+Finish.cpp).
    FinishResult finish(ActiveRecording& session, bool drainRemaining);
    void handleCaptureEnded(const UUID& id, RecordingError::CaptureSource source,
                            const std::string& reason);
    void publishEchoFailureIfNeeded(ActiveRecording& session);

    // Pause and mute (RecordingController+Pause.cpp, RecordingController+Mute.cpp).
    std::shared_ptr<ActiveRecording> requireActive(const UUID& id) const;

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
    void publishUnavailableOnce(SourceSlot& slot, ActiveRecording& session);

    // Replacing a lost source (RecordingController+Recovery.cpp,
    // RecordingController+RecoveryOpening.cpp). `openReplacement` runs a
    // `ReplacementSequence` on the startup queue: prepare, start, then commit or abandon.
    class ReplacementSequence;
    struct CurrentRecovery {
        std::shared_ptr<ActiveRecording> session;
        SourceSlot* slot;
    };
    std::optional<CurrentRecovery> currentRecovery(RecordingSource kind,
                                                   const std::shared_ptr<RepeatingTimer>& timer,
                                                   std::int64_t generation);
    void attemptRecovery(SourceSlot& slot, ActiveRecording& session,
                         std::optional<HostTime> stoppedAt);
    void submitReplacement(SourceSlot& slot, ActiveRecording& session,
                           const RecordingRecoveryTimings& timings);
    static void openReplacement(const std::weak_ptr<RecordingController>& weakSelf,
                                RecordingSource kind, const UUID& id,
                                const std::weak_ptr<RepeatingTimer>& timer, std::int64_t generation,
                                const MicrophoneRoute& route,
                                const RecordingDependencies& dependencies,
                                RecordingRecoveryTimings timings);
    void installReplacement(SourceSlot& slot, ActiveRecording& session,
                            TypedCaptureSource replacement, std::int64_t capacity,
                            std::optional<MicrophoneInputSnapshot> snapshot,
                            const RecordingRecoveryTimings& timings);
    void retryRecoveryIfNeeded(SourceSlot& slot, ActiveRecording& session, HostTime now);
    void recoveryFailed(SourceSlot& slot, ActiveRecording& session, const std::string& error,
                        const RecordingRecoveryTimings& timings, bool preflightFailed);
    void publishRecovered(SourceSlot& slot, ActiveRecording& session, HostTime firstHostTime);
    static void stopRecoverySource(const TypedCaptureSource& source);
    void drainStoppedRecoverySource(const TypedCaptureSource& source, SourceSlot& slot,
                                    ActiveRecording& session);

    // The microphone's schedule and route for one decision about `session`
    // (RecordingController+Recovery.cpp).
    RecoverySchedule recoverySchedule(ActiveRecording& session);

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
