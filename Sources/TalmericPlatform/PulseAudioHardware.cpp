#include "TalmericPlatform/PulseAudioHardware.hpp"

#include <pulse/mainloop-api.h>
#include <pulse/thread-mainloop.h>

#include <stdexcept>

#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/RealTimeScheduling.hpp"

namespace talmeric {

namespace {

// Below the sound server's own threads (PulseAudio's run at 5, PipeWire's far higher), and
// within what RealtimeKit grants (20).
constexpr int mainLoopRealTimePriority = 4;

}  // namespace

PulseAudioHardware& PulseAudioHardware::shared() {
    // Never destroyed: listeners and capture threads may still use it while static
    // destructors run.
    static PulseAudioHardware* const hardware = [] {
        auto* made = new PulseAudioHardware(std::nullopt);
        made->start(std::chrono::milliseconds(5000), true);
        return made;
    }();
    return *hardware;
}

std::shared_ptr<PulseAudioHardware> PulseAudioHardware::makeForTesting(
    std::string serverAddress, std::chrono::milliseconds initialWait) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<PulseAudioHardware> hardware(new PulseAudioHardware(std::move(serverAddress)));
    hardware->start(initialWait);
    return hardware;
}

ServerErrorCode PulseAudioHardware::readSnapshot(ServerSnapshot& out) const {
    MutexLock guard(stateLock_);
    if (!state_.isConnected) return ServerError::connectionRefused;
    out = state_.snapshot();
    return ServerError::ok;
}

PulseAudioHardware::PulseAudioHardware(std::optional<std::string> serverAddress)
    : serverAddress_(std::move(serverAddress)), mainloop_(pa_threaded_mainloop_new()) {
    if (!mainloop_) throw std::runtime_error("cannot create the sound-server main loop");
    pa_threaded_mainloop_set_name(mainloop_, "talmeric.pulse");
}

// The taps and the connection are taken down while the loop still exists, since both need it. The
// loop thread is stopped without holding its lock, as libpulse requires, and only then is the loop
// freed.
PulseAudioHardware::~PulseAudioHardware() {
    releaseTaps();
    shutDown();
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseAudioHardware::start(std::chrono::milliseconds initialWait, bool realTime) {
    {
        MainLoopLock lock(mainloop_);
        connect();
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        throw std::runtime_error("cannot start the sound-server main loop");
    }
    if (realTime) {
        // The loop's thread reads every post and timing report of the capture streams: on a
        // busy machine a late read is a late reading, and late readings are wrong capture
        // times. It asks for what desktops give audio clients.
        MainLoopLock lock(mainloop_);
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(mainloop_),
            [](pa_mainloop_api*, void*) {
                const RealTimeScheduling scheduling =
                    requestRealTimeScheduling(mainLoopRealTimePriority);
                static const Logger logger("talmeric", "sound-server");
                logger.info(LogMessage(
                    "real-time scheduling thread=talmeric.pulse granted=", pub(scheduling.granted),
                    " by=", pub(scheduling.grantedBy), " priority=", pub(mainLoopRealTimePriority),
                    " refusal=", pub(scheduling.refusal)));
            },
            nullptr);
    }
    const auto deadline = std::chrono::steady_clock::now() + initialWait;
    MutexLock lock(stateLock_);
    while (!firstAttemptFinished_ && stateChanged_.waitUntil(stateLock_, deadline)) {
    }
}

PulseAudioHardware::MainLoopLock::MainLoopLock(pa_threaded_mainloop* mainloop)
    : mainloop_(mainloop) {
    pa_threaded_mainloop_lock(mainloop_);
}

PulseAudioHardware::MainLoopLock::~MainLoopLock() {
    pa_threaded_mainloop_unlock(mainloop_);
}

// Returns a copy, so callers can keep pointers to devices inside it without holding the lock.
PulseAudioServerState PulseAudioHardware::currentState() const {
    MutexLock guard(stateLock_);
    return state_;
}

bool PulseAudioHardware::firstAttemptFinished() const {
    MutexLock guard(stateLock_);
    return firstAttemptFinished_;
}

std::uint64_t PulseAudioHardware::stateGeneration() const {
    MutexLock guard(stateLock_);
    return generation_;
}

// The predicate runs with stateLock_ held, so it must judge the state it is given and not call
// methods that take that lock, such as currentState().
bool PulseAudioHardware::waitForState(
    const std::function<bool(const PulseAudioServerState&)>& predicate,
    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(stateLock_);
    while (!predicate(state_)) {
        // On timeout the state is tested once more, so a change that arrives right at the deadline
        // still counts.
        if (!stateChanged_.waitUntil(stateLock_, deadline)) return predicate(state_);
    }
    return true;
}

// --- Property reads --------------------------------------------------------------------------

ServerErrorCode PulseAudioHardware::lookup(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           std::span<const std::byte> qualifier,
                                           AudioPropertyValue& out) {
    if (object >= PulseAudioServerState::firstTapObjectID) {
        return readTapObject(object, address, qualifier, out);
    }
    MutexLock guard(stateLock_);
    return state_.read(object, address, qualifier, out);
}

// --- Listeners -------------------------------------------------------------------------------

ServerErrorCode PulseAudioHardware::addPropertyListener(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        SerialQueue& queue, ListenerBlock block) {
    return listeners_.add(object, address, queue, std::move(block));
}

ServerErrorCode PulseAudioHardware::removePropertyListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
    const ListenerBlock& block) {
    return listeners_.remove(object, address, queue, block);
}

void PulseAudioHardware::commit(PulseAudioServerState state) {
    bool playbackChanged = false;
    {
        MutexLock guard(stateLock_);
        const auto changes = PulseAudioServerState::changes(state_, state);
        // A new default output is the follow listener's (followDefaultSink), which updates
        // the standbys before it moves the taps.
        playbackChanged = state.playingSinks != state_.playingSinks ||
                          state.readSinks != state_.readSinks ||
                          state.defaultInput != state_.defaultInput;
        state_ = std::move(state);
        ++generation_;
        firstAttemptFinished_ = true;
        // Posted under the state lock: a listener added after a reader saw the new state
        // must not hear of the change that made it.
        listeners_.notify(changes);
    }
    stateChanged_.notifyAll();
    if (playbackChanged) scheduleStandbyUpdate();
}

}  // namespace talmeric
