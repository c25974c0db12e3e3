#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TalmericPlatform/AudioPropertyListeners.hpp"
#include "TalmericPlatform/LookupAudioHardware.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/PulseAudioCaptureStream.hpp"
#include "TalmericPlatform/PulseAudioServerState.hpp"
#include "TalmericPlatform/SoundServer.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;

namespace talmeric {

// The live audio hardware layer: one connection to the sound server (PulseAudio, or
// PipeWire through pipewire-pulse) on a libpulse threaded main loop.
//
// Reads answer from a cache of the server's state (`PulseAudioServerState`) that the main
// loop refreshes after every subscription event; they take a short lock and never wait for
// the server. After each refresh the old and new states are compared and the differences
// are posted to the matching listeners' queues, never run on the main-loop thread.
//
// Without a server every system read fails with ServerError::connectionRefused.
// When the connection is lost the layer reports it like any other change (devices no longer
// alive, defaults changed) and tries to reconnect every 500 ms; a server is never spawned.
//
// Threads: the main-loop thread runs every libpulse callback and owns the connection;
// everything else may be called from any thread.
class PulseAudioHardware final : public LookupAudioHardware, public SoundServer {
  public:
    // The production connection, to the server the environment names (PULSE_SERVER,
    // PULSE_RUNTIME_PATH, the client configuration). Made on first use, which waits up to
    // 5 s for the server's state (returning early when no server answers); never destroyed.
    static PulseAudioHardware& shared();

    // A connection of its own to `serverAddress` (for example "unix:/tmp/x/native"), for
    // tests that run a private server. Waits like `shared()` before returning.
    static std::shared_ptr<PulseAudioHardware> makeForTesting(
        std::string serverAddress,
        std::chrono::milliseconds initialWait = std::chrono::milliseconds(5000));

    ~PulseAudioHardware() override;
    PulseAudioHardware(const PulseAudioHardware&) = delete;
    PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

    // The cached state and how many states have been committed so far.
    PulseAudioServerState currentState() const;
    std::uint64_t stateGeneration() const;
    // Why there is no connection to the server now, in words for the user: "cannot connect
    // to the sound server (unix:/run/user/1000/pulse/native): Connection refused"; absent
    // while connected. The layer keeps trying meanwhile.
    std::optional<std::string> connectionProblem() const;

    // Waits until the cached state satisfies `predicate` or `timeout` passes.
    bool waitForState(const std::function<bool(const PulseAudioServerState&)>& predicate,
                      std::chrono::milliseconds timeout) const;

    // --- SoundServer ---------------------------------------------------------------------------
    // From the cached state; ServerError::connectionRefused while there is no connection.
    ServerErrorCode readSnapshot(ServerSnapshot& out) const override;

    // --- AudioHardware -------------------------------------------------------------------------
    ServerErrorCode addPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        SerialQueue& queue, ListenerBlock block) override;
    ServerErrorCode removePropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           SerialQueue& queue, const ListenerBlock& block) override;

    // Process taps, aggregate devices and their IO (PulseAudioHardware+Taps.cpp). A tap
    // records a sink's monitor: an aggregate holding a tap is a float32 recording stream on
    // the monitor of its "master" sink (pinned: the stream fails with the sink), or, without
    // one, on the default sink's monitor, moved along whenever the default sink changes. Its
    // one input stream has the recording's format ('sfmt', and 'tfmt' of the tap), its IO
    // buffer ('fsiz') is the block the IO callback receives, and the stream failing is 'stpd'
    // (unless its sink went away, which 'livn' of the sink reports). A monitor hears
    // everything its sink plays; this process plays nothing, so excluding it changes nothing.
    // The IO callback runs on the main-loop thread (see PulseAudioCaptureStream).
    ServerErrorCode createProcessTap(const TapDescription& description,
                                     AudioObjectID& outTap) override;
    ServerErrorCode destroyProcessTap(AudioObjectID tap) override;
    ServerErrorCode createAggregateDevice(const AggregateDeviceDescription& description,
                                          AudioObjectID& outDevice) override;
    ServerErrorCode destroyAggregateDevice(AudioObjectID device) override;
    ServerErrorCode createIOProcID(AudioObjectID device, IOBlock block,
                                   AudioDeviceIOProcID& outProcID) override;
    ServerErrorCode destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    ServerErrorCode startDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    ServerErrorCode stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;

    // A recording stream of its own on this connection (the microphone), connected corked.
    // On failure `stream` is null and `error` says why. Not from the main-loop thread.
    struct CaptureStreamResult {
        std::unique_ptr<PulseAudioCaptureStream> stream;
        std::string error;
    };
    CaptureStreamResult openCaptureStream(PulseAudioCaptureStream::Configuration configuration,
                                          PulseAudioCaptureStream::EventHandler eventHandler);

  private:
    explicit PulseAudioHardware(std::optional<std::string> serverAddress);
    // `realTime`: the loop's thread asks for real-time scheduling (the shared connection
    // of the programs; the tests' own connections keep the scheduling they have).
    void start(std::chrono::milliseconds initialWait, bool realTime = false);
    ServerErrorCode lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::span<const std::byte> qualifier, AudioPropertyValue& out) override;
    // Runs `body` on the aggregate `device` under both locks once `procID` is its IO proc;
    // `noEntity` for an unknown device, `badState` for a proc that is not the device's.
    template <typename Body>
    ServerErrorCode withIOProc(AudioObjectID device, AudioDeviceIOProcID procID, Body&& body);

    // Holds the main-loop lock for a scope; for threads other than the main loop's.
    class MainLoopLock {
      public:
        explicit MainLoopLock(pa_threaded_mainloop* mainloop);
        ~MainLoopLock();
        MainLoopLock(const MainLoopLock&) = delete;
        MainLoopLock& operator=(const MainLoopLock&) = delete;

      private:
        pa_threaded_mainloop* const mainloop_;
    };

    // --- Connection (PulseAudioHardware+Connection.cpp); main-loop thread or its lock -------
    void connect();
    void handleConnectionLost();
    // The server this layer connects to, as libpulse names it: the given address,
    // PULSE_SERVER, or the user's socket in the runtime directory.
    std::string serverDescription() const;
    bool firstAttemptFinished() const;
    void scheduleReconnect();
    void shutDown();
    static void contextStateCallback(pa_context* context, void* userdata);
    static void reconnectTimerCallback(struct pa_mainloop_api* api, pa_time_event* event,
                                       const struct timeval* time, void* userdata);

    // --- Refresh (PulseAudioHardware+Refresh.cpp); main-loop thread ----------------------------
    struct Refresh {
        bool inFlight = false;
        bool again = false;  // an event arrived while a refresh was under way
        bool failed = false;
        int pending = 0;  // replies still expected
        int retries = 0;  // rounds discarded in a row as possibly torn
        PulseAudioServerFacts facts;
    };
    static constexpr int maximumRefreshRetries = 3;
    static constexpr int maximumTornRefreshRetries = 10;
    void requestRefresh();
    static bool isConsistent(const PulseAudioServerFacts& facts);
    template <typename Info, typename Step>
    static void listReply(pa_context* context, const Info* info, int endOfList, void* userdata,
                          Step step);
    void finishRefreshStep();
    // Stores `state`, wakes waiters and posts the differences to the listeners.
    void commit(PulseAudioServerState state);

    // --- Taps: the table (PulseAudioHardware+Taps.cpp), reading a tap object (+TapReads.cpp)
    // and the stream events (+TapEvents.cpp) ------------------------------------------------
    // Reads of tap, aggregate and tap-stream objects (IDs from
    // PulseAudioServerState::firstTapObjectID up).
    ServerErrorCode readTapObject(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::span<const std::byte> qualifier,
                                  AudioPropertyValue& out) const;
    // Called on the main-loop thread when a connection becomes ready or is lost.
    void tapsConnectionReady();
    void tapsConnectionLost();
    // Releases every tap stream; the destructor's first step.
    void releaseTaps();
    struct TapObjects;
    static std::shared_ptr<TapObjects> makeTapObjects();
    // Main-loop thread, loop locked.
    void handleTapStreamEvent(AudioObjectID aggregate, PulseAudioCaptureStream::Event event);
    void reportStoppedAbnormally(AudioObjectID aggregate);
    // Any thread but the main loop's: moves default-following tap streams to the monitor of
    // the current default sink.
    void followDefaultSink();
    void moveTapsToDefaultSink();
    // Standby streams (+TapStandby.cpp). Any thread, no lock of the taps held: asks the follow
    // queue to open and close them for what plays now (after `delay`).
    void scheduleStandbyUpdate(std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
    // The follow queue: opens the standby streams that are missing and closes those no longer
    // wanted for a while.
    void updateStandbyStreams();
    void openStandbyStream(const PulseAudioServerState& state, AudioObjectID sink);
    std::vector<AudioObjectID> wantedStandbySinks(const PulseAudioServerState& state) const;

    // Fixed at construction:
    const std::optional<std::string> serverAddress_;  // absent: the environment decides
    pa_threaded_mainloop* const mainloop_;

    // Main-loop thread, or another thread holding the main-loop lock (MainLoopLock):
    pa_context* context_ = nullptr;        // the current connection, ready or connecting
    pa_context* failedContext_ = nullptr;  // released at the next attempt
    pa_time_event* reconnectTimer_ = nullptr;
    bool shuttingDown_ = false;
    Refresh refresh_;

    // The cached state and its bookkeeping.
    mutable Mutex stateLock_;
    mutable ConditionVariable stateChanged_;
    PulseAudioServerState state_ TALMERIC_GUARDED_BY(stateLock_);
    std::uint64_t generation_ TALMERIC_GUARDED_BY(stateLock_) = 0;
    bool firstAttemptFinished_ TALMERIC_GUARDED_BY(stateLock_) = false;
    // The server's error code for the last failed connection attempt.
    int connectionError_ TALMERIC_GUARDED_BY(stateLock_) = 0;

    AudioPropertyListeners listeners_;

    // Taps, aggregates and their streams; Internal/PulseAudioTapObjects.hpp.
    const std::shared_ptr<TapObjects> taps_ = makeTapObjects();
};

}  // namespace talmeric
