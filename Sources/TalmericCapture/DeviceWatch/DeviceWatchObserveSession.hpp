#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchJournal.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchObserveDependencies.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchProbe.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchSignalMeter.hpp"
#include "TalmericCapture/Vocabulary/CaptureDiagnostics.hpp"
#include "TalmericCapture/Vocabulary/SystemCaptureDiagnostics.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/SerialQueue.hpp"
#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The engine of `--watch-devices observe`: opens the microphone (unless the mode is `off`)
// and the system audio over up to three compositions, drains them every 5 ms, listens to the
// device monitor and writes everything it sees to the journal: lifecycle steps, device and
// source events with the counters of every source, rate changes, a signal window and a
// snapshot every second, and a final window and snapshot at stop. Nothing else is written.
//
// Every piece of state lives on `queue()` ("talmeric.device-watch.observe"). The owner calls
// `start()` and then `stop()` synchronously on that queue, stopping the device monitor
// before `stop()`. Timers fire there; device events and source callbacks (from the monitor's
// queue and audio threads) are posted there and hold the session weakly. A failure inside a
// timer or callback is kept (the first one) and `requestStop` is called; `stop()` reports it.
//
// Held by std::shared_ptr (made with `make`).
class DeviceWatchObserveSession final
    : public std::enable_shared_from_this<DeviceWatchObserveSession> {
  public:
    struct SessionErrorCases {
        struct AlreadyStarted {
            bool operator==(const AlreadyStarted&) const = default;
        };
        struct InvalidFrameCapacity {
            bool operator==(const InvalidFrameCapacity&) const = default;
        };
        struct NoSystemSource {
            bool operator==(const NoSystemSource&) const = default;
        };
        using Case = std::variant<AlreadyStarted, InvalidFrameCapacity, NoSystemSource>;
    };
    // Why a session did not start, or dropped a source.
    class SessionError : public TypedError<SessionError, SessionErrorCases> {
      public:
        explicit SessionError(Case value);

        // "device-watch observe session already started"
        static SessionError alreadyStarted() { return SessionError(AlreadyStarted{}); }
        // "capture source reported zero frame capacity"
        static SessionError invalidFrameCapacity() { return SessionError(InvalidFrameCapacity{}); }
        // "no system-audio composition could be started"
        static SessionError noSystemSource() { return SessionError(NoSystemSource{}); }
    };

    static constexpr const char* queueLabel = "talmeric.device-watch.observe";
    static constexpr std::chrono::milliseconds drainInterval{5};
    static constexpr std::chrono::seconds snapshotInterval{1};
    // Every this many "periodic" lines carries the processes playing audio.
    static constexpr std::int64_t outputProcessesEvery = 5;

    static std::shared_ptr<DeviceWatchObserveSession> make(
        std::shared_ptr<DeviceWatchJournal> journal, DeviceWatchObserveDependencies dependencies,
        DeviceWatchMicMode micMode, std::function<void()> requestStop);
    DeviceWatchObserveSession(const DeviceWatchObserveSession&) = delete;
    DeviceWatchObserveSession& operator=(const DeviceWatchObserveSession&) = delete;

    SerialQueue& queue() noexcept { return queue_; }

    // On `queue()`. Starts the monitor, records "start", starts the sources and the timers.
    // Throws SessionError (`alreadyStarted`, `noSystemSource`), the monitor's error or the
    // journal's. A failed start leaves the session active: the owner calls `stop()`, which
    // releases whatever was started.
    void start();
    // On `queue()`, once the device monitor is stopped. Stops every source, records the final
    // window and "stop", and closes the journal on every path. Throws the first failure kept
    // from a handler, else that of the final lines, else the first failed source stop.
    void stop();

    // Tests drive the session without timers: no timer is installed when this was called
    // before `start()`; the two hooks run a drain tick and a periodic snapshot (on `queue()`).
    void disableTimersForTesting() { timersEnabled_ = false; }
    void drainTickForTesting() { drainTick(); }
    void periodicSnapshotForTesting() { periodicSnapshot(); }

    // The record of a microphone-activity reading.
    static DeviceWatchMicActivity micActivityRecord(const MicSnapshot& snapshot);

  private:
    // Whether a source's callbacks may still reach the session. Once closed it stays closed.
    class CallbackGate {
      public:
        bool isOpen() const {
            const MutexLock lock(mutex_);
            return open_;
        }
        void close() {
            const MutexLock lock(mutex_);
            open_ = false;
        }

      private:
        mutable Mutex mutex_;
        bool open_ TALMERIC_GUARDED_BY(mutex_) = true;
    };

    // One started source with its counters; confined to the queue except for `gate`.
    struct SourceSlot {
        std::string sourceName;
        std::optional<std::string> composition;
        std::shared_ptr<CaptureSource> source;
        CaptureDiagnostics* diagnostics = nullptr;              // into `source`
        SystemCaptureDiagnostics* systemDiagnostics = nullptr;  // into `source`
        CallbackGate gate;
        std::vector<float> samples;  // the read buffer, sized once the source started
        std::int64_t blockCount = 0;
        std::int64_t frameCount = 0;
        std::optional<HostTime> firstHostTime;
        std::optional<HostTime> lastHostTime;
        std::optional<HostTime> lastEndHostTime;
        std::optional<double> currentSampleRate;
        double maxGapSeconds = 0;
        DeviceWatchSignalMeter signalMeter;
        std::optional<SystemCaptureRates> lastSystemFrequency;
        // A stopped source offers no format; the stop line reports the one it last had.
        std::optional<CaptureFormat> lastFormat;
    };
    using Slot = std::shared_ptr<SourceSlot>;

    DeviceWatchObserveSession(std::shared_ptr<DeviceWatchJournal> journal,
                              DeviceWatchObserveDependencies dependencies,
                              DeviceWatchMicMode micMode, std::function<void()> requestStop);

    // --- Recording (DeviceWatchObserveSession.cpp) ---
    void record(DeviceWatchEvent event);
    DeviceWatchEvent sessionEvent(std::string_view name) const;
    // The same, within the device switch under way (if any).
    DeviceWatchEvent switchEvent(std::string_view name) const;
    // A session event about one source; `slotEvent`: within the switch under way.
    DeviceWatchEvent sourceEvent(std::string_view name, const SourceSlot& slot) const;
    DeviceWatchEvent slotEvent(std::string_view name, const SourceSlot& slot) const;
    // Records `line` with the state around a change: `devices`, who uses the microphone,
    // every source's counters and the longest drain gap.
    void recordWithState(DeviceWatchEvent line, DefaultAudioDevices devices);
    DeviceWatchMicActivity currentMicActivity() const;
    // Keeps the first failure and asks the owner to stop; for handlers without a caller.
    void handlerFailed(std::exception_ptr error);
    // The text of an error: its what(), or "unknown error".
    static std::string errorText(const std::exception_ptr& error);

    // --- Sources (DeviceWatchObserveSession+Sources.cpp) ---
    void startSource(const char* name, std::optional<std::string> composition,
                     const std::function<ObservedCaptureSource()>& make);
    void startSystemSources();
    void measureLifecycle(const SourceSlot& slot, const char* step,
                          const std::function<void()>& action);
    void installCallbacks(const Slot& slot);
    void removeCallbacks(SourceSlot& slot);

    // --- Drain and windows (DeviceWatchObserveSession+Drain.cpp) ---
    void installTimers();
    void drainTick();
    void drainAll();
    void drain(SourceSlot& slot);
    void periodicSnapshot();
    void recordSignalWindows(const char* name);
    std::vector<DeviceWatchSourceSnapshot> snapshots();
    DeviceWatchSourceSnapshot snapshot(SourceSlot& slot);
    std::optional<SystemCaptureRates> systemFrequency(SourceSlot& slot);

    // --- Events (DeviceWatchObserveSession+Events.cpp) ---
    void handleDeviceEvent(const AudioDeviceMonitorEvent& event);
    void handleSourceEvent(SourceSlot& slot, const std::exception_ptr& error);
    void handleSampleRateChange(SourceSlot& slot, double sampleRate);

    // --- Stop (DeviceWatchObserveSession+Stop.cpp) ---
    void cancelTimers();
    std::exception_ptr stopSources();
    void recordFinalLines();

    // Fixed at construction.
    const std::shared_ptr<DeviceWatchJournal> journal_;
    const DeviceWatchObserveDependencies dependencies_;
    const DeviceWatchMicMode micMode_;
    const std::function<void()> requestStop_;

    // Everything below is confined to queue_.
    std::vector<Slot> sources_;
    std::unique_ptr<RepeatingTimer> drainTimer_;
    std::unique_ptr<RepeatingTimer> snapshotTimer_;
    bool active_ = false;
    bool timersEnabled_ = true;
    std::optional<std::int64_t> currentSwitchID_;
    std::optional<HostTime> lastDrainHostTime_;
    double maximumDrainGap_ = 0;
    std::exception_ptr storedError_;
    std::int64_t periodicSnapshotCount_ = 0;

    // Last, so that it is destroyed first: its thread finishes the tasks already submitted
    // while every member above still exists.
    SerialQueue queue_{queueLabel};
};

}  // namespace talmeric
