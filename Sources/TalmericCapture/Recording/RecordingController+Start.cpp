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
    std::int64_t microphoneGeneration = 0;
    MicrophoneInputSnapshot snapshot;
    HostTime startHostTime = 0;
};

namespace {

std::string deviceText(const std::optional<AudioObjectID>& deviceID) {
    return deviceID ? std::to_string(*deviceID) : std::string("unknown");
}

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
    TALMERIC_ASSERT(!queue_->isCurrent() && !startupQueue_->isCurrent(),
                    "start called from the recording controller's own queues");
    // The attempt's work refers to the controller until it is resolved.
    const auto keepAlive = shared_from_this();
    const auto attempt =
        queue_->sync([&] { return beginStart(id, origin, std::move(alignedBlockHandler)); });
    attempt->finished.wait();
    if (attempt->failure) throw *attempt->failure;
}

std::shared_ptr<StartAttempt> RecordingController::beginStart(
    const UUID& id, RecordingOrigin origin, AlignedBlockHandler alignedBlockHandler) {
    assertOnQueue();
    if (audioSystemUnresponsive_) throw RecordingError::audioSystemNotResponding();
    if (active_) throw RecordingError::alreadyRecording(active_->id);
    if (pendingStart_) throw RecordingError::alreadyRecording(pendingStart_->id);

    std::filesystem::path path;
    try {
        path = outputURLFor_(id);
    } catch (...) {
        throw RecordingError::startFailed(StartStage::destination,
                                          errorText(std::current_exception()));
    }
    dependencies_ = makeDependencies_();
    const RecordingDependencies& dependencies = *dependencies_;
    logger().notice(LogMessage("recording start id=", pub(id),
                               " options=", pub(dependencies.options.description())));

    auto timer = std::make_shared<RepeatingTimer>(*queue_, nullptr);
    auto attempt =
        std::make_shared<StartAttempt>(id, dependencies.hostTime() + sourceStartTimeout, timer);
    pendingStart_ = attempt;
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
        startCapture(weakSelf, attempt, origin, path, handler, dependencies);
    });
    return attempt;
}

bool RecordingController::startIsCurrent(const std::shared_ptr<StartAttempt>& attempt,
                                         HostTime now) {
    assertOnQueue();
    if (pendingStart_ != attempt) return false;
    if (now < attempt->deadline) return true;
    audioSystemUnresponsive_ = true;
    logger().error(LogMessage("audio system not responding recordingID=", pub(attempt->id),
                              " stage=", pub(attempt->operation),
                              " source=", pub(rawValue(attempt->source)),
                              " deviceID=", pub(deviceText(attempt->deviceID))));
    resolveStart(attempt, RecordingError::audioSystemNotResponding());
    return false;
}

void RecordingController::resolveStart(std::shared_ptr<StartAttempt> attempt,
                                       std::optional<RecordingError> failure) {
    assertOnQueue();
    pendingStart_.reset();
    attempt->earlyStops.clear();
    if (failure) {
        attempt->timer->setHandler(nullptr);
        attempt->timer->cancel();
    }
    attempt->failure = std::move(failure);
    attempt->isResolved = true;
    attempt->finished.signal();
}

void RecordingController::startCapture(const std::weak_ptr<RecordingController>& weakSelf,
                                       const std::shared_ptr<StartAttempt>& attempt,
                                       RecordingOrigin origin, const std::filesystem::path& path,
                                       const AlignedBlockHandler& alignedBlockHandler,
                                       const RecordingDependencies& dependencies) {
    // Every step first makes sure the attempt is still the pending one and notes what it is
    // about to do, so that a deadline that passes during a hanging call can name it.
    const auto check = [&](const char* operation, RecordingSource source,
                           std::optional<AudioObjectID> deviceID) {
        const bool current = whileCurrent(
            weakSelf,
            [&](RecordingController& self) {
                return self.startIsCurrent(attempt, dependencies.hostTime()) ? attempt.get()
                                                                             : nullptr;
            },
            [&](RecordingController&, StartAttempt& pending) {
                pending.operation = operation;
                pending.source = source;
                pending.deviceID = deviceID;
                return true;
            });
        if (!current) throw RecordingError::notRecording();
    };
    const auto stopHandler = [&](RecordingSource source, std::int64_t generation) {
        const auto self = weakSelf.lock();
        if (!self) throw RecordingError::notRecording();
        return makeUnexpectedStopHandler(weakSelf, self->queue_, attempt->id, source, generation,
                                         attempt->timer);
    };

    OpenedSources opened;
    auto stage = StartStage::microphone;
    std::exception_ptr failure;
    try {
        auto& mic = opened.microphone;
        auto& tap = opened.systemTap;
        auto& route = opened.route;
        check("prepare", RecordingSource::microphone, std::nullopt);
        route = MicrophoneRoute::initial(dependencies);
        check("prepare", RecordingSource::microphone, route.builtInDeviceID());
        mic = dependencies.makeMicrophone(route.builtInDeviceID());
        mic->setUnexpectedStopHandler(stopHandler(RecordingSource::microphone, 0));

        check("prepare", RecordingSource::systemAudio, std::nullopt);
        tap = dependencies.makeSystemTap();
        tap->setUnexpectedStopHandler(stopHandler(RecordingSource::systemAudio, 0));

        check("prepare", RecordingSource::microphone, route.builtInDeviceID());
        auto device = route.checkInitialAvailability(dependencies);
        check("prepare", RecordingSource::microphone, device);
        try {
            mic->prepare();
        } catch (const MicError& error) {
            // A voice-processing microphone cannot be bound to a device: record from the
            // system default input instead, once.
            if (!error.as<MicError::ExplicitDeviceWithVoiceProcessing>() ||
                route.kind() != MicrophoneRoute::Kind::builtIn) {
                throw;
            }
            check("prepare", RecordingSource::microphone, std::nullopt);
            mic->setUnexpectedStopHandler(nullptr);
            // The refused source may hold on to its device; release it before opening another.
            stopIgnoringErrors(*mic);
            route = MicrophoneRoute::system();
            opened.microphoneGeneration = 1;
            mic = dependencies.makeMicrophone(std::nullopt);
            mic->setUnexpectedStopHandler(stopHandler(RecordingSource::microphone, 1));
            device = route.checkInitialAvailability(dependencies);
            check("prepare", RecordingSource::microphone, device);
            mic->prepare();
        }

        check("prepare", RecordingSource::microphone, device);
        opened.snapshot = route.snapshot(mic, dependencies);

        stage = StartStage::systemAudio;
        const SystemTapIdentity* const tapIdentity = tap.tapIdentity();
        const auto tapOutputDevice =
            tapIdentity ? tapIdentity->compositionOutputDeviceID() : std::nullopt;
        check("prepare", RecordingSource::systemAudio, tapOutputDevice);
        tap->prepare();

        opened.startHostTime = dependencies.hostTime();

        stage = StartStage::microphone;
        check("start", RecordingSource::microphone,
              opened.snapshot.deviceID ? opened.snapshot.deviceID : device);
        mic->start();

        stage = StartStage::systemAudio;
        const AudioObjectID aggregateID = tapIdentity ? tapIdentity->aggregateDeviceID() : 0;
        check("start", RecordingSource::systemAudio,
              aggregateID != 0 ? std::optional(aggregateID) : tapOutputDevice);
        tap->start();

        // Reported at the system-audio stage, whichever source it was.
        if (mic->frameCapacity() < 1 || tap->frameCapacity() < 1) {
            throw SetupError::invalidFrameCapacity();
        }

        stage = StartStage::writer;
        const auto self = weakSelf.lock();
        if (!self) throw RecordingError::notRecording();
        self->queue_->sync([&] {
            self->commitStart(attempt, origin, path, alignedBlockHandler, dependencies, opened);
        });
        return;
    } catch (...) {
        failure = std::current_exception();
    }

    for (const auto& source : {opened.microphone, opened.systemTap}) {
        if (source) source->setUnexpectedStopHandler(nullptr);
    }
    if (opened.systemTap) stopIgnoringErrors(*opened.systemTap);
    if (opened.microphone) stopIgnoringErrors(*opened.microphone);
    // An attempt already resolved by its deadline or by `stop` stays as it was.
    const auto self = weakSelf.lock();
    if (!self) return;
    self->queue_->sync([&] {
        if (self->startIsCurrent(attempt, dependencies.hostTime())) {
            self->resolveStart(attempt, RecordingError::startFailed(stage, errorText(failure)));
        }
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
    microphone.microphoneInputSnapshot = opened.snapshot;
    SourceSlot systemTap(RecordingSource::systemAudio, opened.systemTap);
    const UUID id = attempt->id;
    active_ = std::make_shared<ActiveRecording>(id, origin, path, std::move(microphone),
                                                std::move(systemTap), std::move(writer),
                                                attempt->timer, opened.route);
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
