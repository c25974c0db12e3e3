// The start of a recording: opening the sources on the startup queue under a deadline, and
// the commit that makes the recording active.
#include <string>
#include <utility>

#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/SetupError.hpp"
#include "TalmericCapture/Recording/StartAttempt.hpp"

namespace talmeric {

using StartStage = RecordingError::StartStage;

// What the startup queue opened, handed to the commit.
struct RecordingController::OpenedSources {
    TypedCaptureSource microphone;
    TypedCaptureSource systemTap;
    MicrophoneRoute route = MicrophoneRoute::system();
    // 0 for the microphone opened first, 1 once it was replaced by the default input.
    // `commitStart` copies it into the slot, and it has to match the number given to that source's
    // stop handler.
    std::int64_t microphoneGeneration = 0;
    MicrophoneInputSnapshot snapshot;
    // Read before either source starts and later handed to the writer.
    HostTime startHostTime = 0;
};

namespace {

std::string deviceText(const std::optional<AudioObjectID>& deviceID) {
    return deviceID ? std::to_string(*deviceID) : std::string("unknown");
}

// Used for clean-up, where an exception would hide the first failure or keep the next source from
// being stopped.
void stopIgnoringErrors(CaptureSource& source) noexcept {
    try {
        source.stopCapture();
    } catch (...) {
        // The start failed already; a source that cannot be stopped changes nothing for it.
    }
}

}  // namespace

void RecordingController::start(const UUID& id, RecordingOrigin origin,
                                AlignedBlockHandler alignedBlockHandler) {
    // The caller blocks below until work on both queues has finished, so waiting on either of them
    // would hold up the very task that ends the wait.
    TALMERIC_ASSERT(!queue_->isCurrent() && !startupQueue_->isCurrent(),
                    "start called from the recording controller's own queues");
    // The attempt's work refers to the controller until it is resolved.
    const auto keepAlive = shared_from_this();
    const auto attempt =
        queue_->sync([&] { return beginStart(id, origin, std::move(alignedBlockHandler)); });
    // `resolveStart` stores the failure before it signals, so the failure can be read here without
    // going back to the queue.
    attempt->finished.wait();
    if (attempt->failure) throw *attempt->failure;
}

// Everything thrown here comes before `pendingStart_` is set, so a refused start leaves no attempt
// to resolve and does not disturb the one that is running.
std::shared_ptr<StartAttempt> RecordingController::beginStart(
    const UUID& id, RecordingOrigin origin, AlignedBlockHandler alignedBlockHandler) {
    assertOnQueue();
    // Checked first: the hung call may still occupy the serial startup queue, and a new start
    // would only line up behind it.
    if (audioSystemUnresponsive_) throw RecordingError::audioSystemNotResponding();
    if (active_) throw RecordingError::alreadyRecording(active_->id);
    if (pendingStart_) throw RecordingError::alreadyRecording(pendingStart_->id);

    std::filesystem::path path;
    try {
        path = outputURLFor_(id);
    } catch (...) {
        // No source, timer or attempt exists yet, so there is nothing to undo at this stage.
        throw RecordingError::startFailed(StartStage::destination,
                                          errorText(std::current_exception()));
    }
    dependencies_ = makeDependencies_();
    const RecordingDependencies& dependencies = *dependencies_;
    logger().notice(LogMessage("recording start id=", pub(id),
                               " options=", pub(dependencies.options.description())));

    // Created without a handler because the handler needs the attempt and the attempt needs the
    // timer. On success the same timer goes on to drive the recording.
    auto timer = std::make_shared<RepeatingTimer>(*queue_, nullptr);
    auto attempt =
        std::make_shared<StartAttempt>(id, dependencies.hostTime() + sourceStartTimeout, timer);
    pendingStart_ = attempt;
    // Weak references, since the attempt owns the timer and the timer owns this handler; strong
    // ones would form a cycle. The result of `startIsCurrent` is ignored: the call is made for its
    // side effect of failing an overdue attempt, which works even while the startup queue is
    // blocked.
    timer->setHandler([weakSelf = weak_from_this(), weakAttempt = std::weak_ptr(attempt)] {
        const auto self = weakSelf.lock();
        const auto attempt = weakAttempt.lock();
        if (self && attempt) self->startIsCurrent(attempt, self->dependencies_->hostTime());
    });
    timer->schedule(HostClock::now(), drainInterval);

    // The task keeps the startup queue alive, not the controller: a start stuck inside the
    // platform must neither keep the controller nor make its release wait.
    startupQueue_->async([weakSelf = weak_from_this(), keepQueue = startupQueue_, attempt, origin,
                          path, handler = std::move(alignedBlockHandler), dependencies] {
        // `dependencies` is a copy made by the capture, so the startup queue does not read
        // `dependencies_`, which is confined to the controller's queue.
        startCapture(weakSelf, attempt, origin, path, handler, dependencies);
    });
    return attempt;
}

// More than a query: the first call at or after the deadline fails the attempt and marks the audio
// system unresponsive. With a deadline of 10 s, a clock at 9.999 s still passes and one at exactly
// 10 s does not.
bool RecordingController::startIsCurrent(const std::shared_ptr<StartAttempt>& attempt,
                                         HostTime now) {
    assertOnQueue();
    // Compares the attempt object, not its ID, so a resolved attempt stays out of date even if a
    // later start uses the same ID.
    if (pendingStart_ != attempt) return false;
    if (now < attempt->deadline) return true;
    audioSystemUnresponsive_ = true;
    // The operation, source and device are those last noted by `confirm`, which names the step
    // that was under way when time ran out.
    logger().error(LogMessage("audio system not responding recordingID=", pub(attempt->id),
                              " stage=", pub(attempt->operation),
                              " source=", pub(rawValue(attempt->source)),
                              " deviceID=", pub(deviceText(attempt->deviceID))));
    resolveStart(attempt, RecordingError::audioSystemNotResponding());
    return false;
}

// Takes the attempt by value so that it outlives the reset of `pendingStart_`, which may hold one
// of its last references. Clearing `pendingStart_` is what makes later `startIsCurrent` calls
// return false, so an attempt is resolved once.
void RecordingController::resolveStart(std::shared_ptr<StartAttempt> attempt,
                                       std::optional<RecordingError> failure) {
    assertOnQueue();
    pendingStart_.reset();
    attempt->earlyStops.clear();
    // Only a failed start gives up the timer; after a successful one it already belongs to the
    // active recording.
    if (failure) {
        attempt->timer->setHandler(nullptr);
        attempt->timer->cancel();
    }
    attempt->failure = std::move(failure);
    attempt->isResolved = true;
    // Must come last: the caller wakes on another thread and reads `failure` straight away.
    attempt->finished.signal();
}

// One start on the startup queue, in named steps: prepare the sources, start them, and
// commit the recording on the controller's queue, or abandon whatever was opened. Every
// step first confirms that the attempt is still the pending one and notes what it is about
// to do, so that a deadline that passes during a hanging call can name it.
class RecordingController::StartSequence {
  public:
    StartSequence(const std::weak_ptr<RecordingController>& weakSelf,
                  const std::shared_ptr<StartAttempt>& attempt,
                  const RecordingDependencies& dependencies)
        : weakSelf_(weakSelf), attempt_(attempt), dependencies_(dependencies) {}

    // Each throws what failed; `abandon` then stops what was opened.
    void prepare() {
        makeSources();
        prepareMicrophone();
        prepareSystemTap();
    }
    void start();
    void commit(RecordingOrigin origin, const std::filesystem::path& path,
                const AlignedBlockHandler& alignedBlockHandler);
    // Stops the sources and fails the attempt at the stage reached, unless it was resolved
    // already (by its deadline or by `stop`).
    void abandon(const std::exception_ptr& failure);

  private:
    // Runs `work(controller, attempt)` on the controller's queue while the attempt is pending.
    template <typename Work>
    bool whilePending(Work&& work) {
        // The deadline is tested on each hop too, so an overdue attempt can be resolved here
        // before the timer notices it. A null context makes `whileCurrent` skip the work and
        // return false.
        return whileCurrent(
            weakSelf_,
            [this](RecordingController& self) {
                return self.startIsCurrent(attempt_, dependencies_.hostTime()) ? attempt_.get()
                                                                               : nullptr;
            },
            std::forward<Work>(work));
    }
    void confirm(const char* operation, RecordingSource source,
                 std::optional<AudioObjectID> deviceID);
    CaptureSource::UnexpectedStopHandler stopHandler(RecordingSource source,
                                                     std::int64_t generation);
    void makeSources();
    void prepareMicrophone();
    // A voice-processing microphone cannot be bound to a device: the default input instead.
    void reopenMicrophoneOnDefaultInput();
    void prepareSystemTap();
    // The tap's output device, once it is known.
    std::optional<AudioObjectID> tapOutputDevice() const {
        const SystemTapIdentity* identity = opened_.systemTap.tapIdentity();
        return identity ? identity->compositionOutputDeviceID() : std::nullopt;
    }

    // References to the arguments of `startCapture`, which outlive the sequence because it is a
    // local variable there.
    const std::weak_ptr<RecordingController>& weakSelf_;
    const std::shared_ptr<StartAttempt>& attempt_;
    const RecordingDependencies& dependencies_;

    // Filled in step by step; a source that was not made yet is empty, which `abandon` tests
    // before touching it.
    OpenedSources opened_;
    std::optional<AudioObjectID> microphoneDevice_;  // as the input check found it
    StartStage stage_ = StartStage::microphone;      // where a failure is reported
};

// Static and given only a weak reference, so the controller can be released while a platform call
// hangs. Whatever the steps throw ends in `abandon`, which settles the attempt if it is still
// pending.
void RecordingController::startCapture(const std::weak_ptr<RecordingController>& weakSelf,
                                       const std::shared_ptr<StartAttempt>& attempt,
                                       RecordingOrigin origin, const std::filesystem::path& path,
                                       const AlignedBlockHandler& alignedBlockHandler,
                                       const RecordingDependencies& dependencies) {
    StartSequence sequence(weakSelf, attempt, dependencies);
    try {
        sequence.prepare();
        sequence.start();
        sequence.commit(origin, path, alignedBlockHandler);
    } catch (...) {
        sequence.abandon(std::current_exception());
    }
}

// Call this just before a platform call that may block: what is noted here is what the deadline's
// log line reports.
void RecordingController::StartSequence::confirm(const char* operation, RecordingSource source,
                                                 std::optional<AudioObjectID> deviceID) {
    const bool pending = whilePending([&](RecordingController&, StartAttempt& attempt) {
        attempt.operation = operation;
        attempt.source = source;
        attempt.deviceID = deviceID;
        return true;
    });
    // Serves to leave the sequence. The attempt has been resolved or the controller is gone, so
    // `abandon` stops the sources and this error does not reach the caller of `start`.
    if (!pending) throw RecordingError::notRecording();
}

CaptureSource::UnexpectedStopHandler RecordingController::StartSequence::stopHandler(
    RecordingSource source, std::int64_t generation) {
    // The strong reference is needed only to reach the queue and ends with this function; the
    // handler itself is given the weak one.
    const auto self = weakSelf_.lock();
    if (!self) throw RecordingError::notRecording();
    return makeUnexpectedStopHandler(weakSelf_, self->queue_, attempt_->id, source, generation,
                                     attempt_->timer);
}

void RecordingController::StartSequence::makeSources() {
    MicrophoneRoute& route = opened_.route;
    confirm("prepare", RecordingSource::microphone, std::nullopt);
    route = MicrophoneRoute::initial(dependencies_);
    // Confirmed a second time because the route now tells which device is about to be opened.
    confirm("prepare", RecordingSource::microphone, route.builtInDeviceID());
    opened_.microphone = dependencies_.makeMicrophone(route.builtInDeviceID());
    // Attached before the source is prepared or started, so that a stop during the start is
    // reported as well.
    opened_.microphone->setUnexpectedStopHandler(stopHandler(RecordingSource::microphone, 0));

    confirm("prepare", RecordingSource::systemAudio, std::nullopt);
    opened_.systemTap = dependencies_.makeSystemTap();
    opened_.systemTap->setUnexpectedStopHandler(stopHandler(RecordingSource::systemAudio, 0));
}

void RecordingController::StartSequence::prepareMicrophone() {
    const MicrophoneRoute& route = opened_.route;
    confirm("prepare", RecordingSource::microphone, route.builtInDeviceID());
    // Kept so that later steps can name the device, also when the snapshot has none.
    microphoneDevice_ = route.checkInitialAvailability(dependencies_);
    confirm("prepare", RecordingSource::microphone, microphoneDevice_);
    try {
        opened_.microphone->prepare();
    } catch (const MicError& error) {
        // Only this error on the built-in route has a fallback. Any other error, or the same one
        // on another route, fails the start at the microphone stage.
        if (!error.as<MicError::ExplicitDeviceWithVoiceProcessing>() ||
            route.kind() != MicrophoneRoute::Kind::builtIn) {
            throw;
        }
        reopenMicrophoneOnDefaultInput();
    }
    confirm("prepare", RecordingSource::microphone, microphoneDevice_);
    // Taken after the possible fallback, so that it describes the route and source really in use.
    opened_.snapshot = opened_.route.snapshot(opened_.microphone, dependencies_);
}

void RecordingController::StartSequence::reopenMicrophoneOnDefaultInput() {
    confirm("prepare", RecordingSource::microphone, std::nullopt);
    // Detached first, so that the deliberate stop below is not reported as a lost source.
    opened_.microphone->setUnexpectedStopHandler(nullptr);
    // The refused source may hold on to its device; release it before opening another.
    stopIgnoringErrors(*opened_.microphone);
    opened_.route = MicrophoneRoute::system();
    // A late callback from the refused source carries generation 0 and can thus be told from one
    // of the new source, whose handler gets 1 below.
    opened_.microphoneGeneration = 1;
    opened_.microphone = dependencies_.makeMicrophone(std::nullopt);
    opened_.microphone->setUnexpectedStopHandler(stopHandler(RecordingSource::microphone, 1));
    microphoneDevice_ = opened_.route.checkInitialAvailability(dependencies_);
    confirm("prepare", RecordingSource::microphone, microphoneDevice_);
    opened_.microphone->prepare();
}

void RecordingController::StartSequence::prepareSystemTap() {
    // Set before `confirm` and `prepare`, so that a failure in this step is not blamed on the
    // microphone.
    stage_ = StartStage::systemAudio;
    confirm("prepare", RecordingSource::systemAudio, tapOutputDevice());
    opened_.systemTap->prepare();
}

void RecordingController::StartSequence::start() {
    // Taken once, ahead of both sources, because the two share one start time in the file.
    opened_.startHostTime = dependencies_.hostTime();

    // Preparing the tap left the stage at system audio, so it is set back for the microphone's
    // start.
    stage_ = StartStage::microphone;
    confirm("start", RecordingSource::microphone,
            opened_.snapshot.deviceID ? opened_.snapshot.deviceID : microphoneDevice_);
    opened_.microphone->start();

    stage_ = StartStage::systemAudio;
    // The device to name is the aggregate if there is one, else the output device. An aggregate ID
    // of 57 gives 57; a missing identity gives 0, and then `tapOutputDevice` also yields nothing,
    // which is logged as "unknown".
    const SystemTapIdentity* identity = opened_.systemTap.tapIdentity();
    const AudioObjectID aggregateID = identity ? identity->aggregateDeviceID() : 0;
    confirm("start", RecordingSource::systemAudio,
            aggregateID != 0 ? std::optional(aggregateID) : tapOutputDevice());
    opened_.systemTap->start();

    // Reported at the system-audio stage, whichever source it was.
    if (opened_.microphone->frameCapacity() < 1 || opened_.systemTap->frameCapacity() < 1) {
        throw SetupError::invalidFrameCapacity();
    }
}

void RecordingController::StartSequence::commit(RecordingOrigin origin,
                                                const std::filesystem::path& path,
                                                const AlignedBlockHandler& alignedBlockHandler) {
    // From here on a failure, such as one from making the writer, is reported at the writer stage.
    stage_ = StartStage::writer;
    const auto self = weakSelf_.lock();
    if (!self) throw RecordingError::notRecording();
    self->queue_->sync([&] {
        self->commitStart(attempt_, origin, path, alignedBlockHandler, dependencies_, opened_);
    });
}

void RecordingController::StartSequence::abandon(const std::exception_ptr& failure) {
    // Both handlers are removed before either source is stopped, so that stopping one cannot be
    // reported as an unexpected loss.
    for (const TypedCaptureSource* source : {&opened_.microphone, &opened_.systemTap}) {
        if (*source) (*source)->setUnexpectedStopHandler(nullptr);
    }
    if (opened_.systemTap) stopIgnoringErrors(*opened_.systemTap);
    if (opened_.microphone) stopIgnoringErrors(*opened_.microphone);
    // Comes after the stops, so a caller that gets `startFailed` finds the sources already
    // stopped. If stopping them outlasts the deadline, the caller gets `audioSystemNotResponding`
    // instead.
    whilePending([&](RecordingController& self, StartAttempt&) {
        self.resolveStart(attempt_, RecordingError::startFailed(stage_, errorText(failure)));
        return true;
    });
}

void RecordingController::commitStart(const std::shared_ptr<StartAttempt>& attempt,
                                      RecordingOrigin origin, const std::filesystem::path& path,
                                      const AlignedBlockHandler& alignedBlockHandler,
                                      const RecordingDependencies& dependencies,
                                      OpenedSources& opened) {
    assertOnQueue();
    if (!startIsCurrent(attempt, dependencies.hostTime())) throw RecordingError::notRecording();
    auto writer = dependencies.makeWriter(path, opened.startHostTime, alignedBlockHandler);

    SourceSlot microphone(RecordingSource::microphone, opened.microphone);
    microphone.generation = opened.microphoneGeneration;
    SourceSlot systemTap(RecordingSource::systemAudio, opened.systemTap);
    const UUID id = attempt->id;
    active_ = std::make_shared<ActiveRecording>(id, origin, path, std::move(microphone),
                                                std::move(systemTap), std::move(writer),
                                                attempt->timer, opened.route);
    active_->microphoneInputSnapshot = opened.snapshot;
    storedState_ = RecordingState::recording(id, origin);

    // Nothing below may throw: the recording is active and the caller is being released.
    auto earlyStops = std::move(attempt->earlyStops);
    resolveStart(attempt, std::nullopt);
    for (const auto& stop : earlyStops) {
        handleSourceStopped(id, stop.source, stop.generation, stop.error);
    }

    queue_->async([weakSelf = weak_from_this(), id, weakTimer = std::weak_ptr(attempt->timer)] {
        const auto self = weakSelf.lock();
        const auto timer = weakTimer.lock();
        if (!self || !timer || !self->active_ || self->active_->id != id ||
            self->active_->timer != timer) {
            return;
        }
        timer->setHandler([weakSelf, id] {
            if (const auto self = weakSelf.lock()) self->drain(id);
        });
    });
}

}  // namespace talmeric
