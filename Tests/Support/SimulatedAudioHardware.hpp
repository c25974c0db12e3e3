#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TalmericPlatform/AudioObjectProperties.hpp"
#include "TalmericPlatform/AudioPropertyListeners.hpp"
#include "TalmericPlatform/AudioPropertyValue.hpp"
#include "TalmericPlatform/LookupAudioHardware.hpp"
#include "TalmericPlatform/SoundServer.hpp"

namespace talmeric::testing {

// A scripted audio hardware layer for tests. A test describes devices, defaults and client
// processes, changes them while the code under test runs, and injects faults; every change
// notifies the matching property listeners on their queues, as the live layer does. Property
// values come from the mapping the live layer uses (`AudioObjectProperties`), so the script
// decides what exists, never how it reads.
//
// Objects: the system object is 1; devices keep the IDs the test gives them (use IDs
// below 1000); streams, processes without a given ID, taps, aggregates and IO procs get
// IDs counted up from 1000.
//
// Taps and aggregates: `createProcessTap` makes a tap with the format set by
// `setTapFormat` (float32 stereo interleaved at 48 kHz unless changed); an aggregate's
// input streams are `setAggregateLeadingInputStreams` silent streams followed by one
// stream per tap listed under its "taps" key. IO runs only when the test drives it:
// `renderIO` calls every started IO block of an aggregate once, on the calling thread,
// with the next buffer of a sine tone per tap and the host time the test chooses.
//
// Faults: `failProperty` makes reads of a selector on an object fail with a status;
// `overrideProperty` replaces a value (a malformed size, a null string); `setCallStatus`
// makes a listener, tap, aggregate or IO call return a status without any effect (the
// teardown failures); `setBeforeReadHook` runs test code before each read, outside the
// lock, so the script can change between two reads of one operation;
// `failSnapshotReads` makes the snapshot of the server (SoundServer) fail with an error.
//
// All methods are thread-safe. Listener blocks never run inline: they are posted to their
// queues, in the order of the changes.
class SimulatedAudioHardware final : public LookupAudioHardware, public SoundServer {
  public:
    struct Device {
        AudioObjectID id = kAudioObjectUnknown;
        std::string uid{};
        std::optional<std::string> name{};  // absent reads as a null string
        double nominalSampleRate = 48000;
        std::uint32_t transport = AudioTransport::builtIn;
        std::uint32_t inputStreams = 0;
        std::uint32_t outputStreams = 0;
        std::uint32_t channelsPerStream = 2;
        std::uint32_t bufferFrameSize = 512;
        bool isAlive = true;
        std::string formFactor{};
        // Devices with the same non-empty hardware are related ('akin').
        std::string hardware{};
    };

    struct Process {
        AudioObjectID id = kAudioObjectUnknown;  // 0: assign one
        pid_t pid = 0;
        std::string bundleID{};
        bool isRunningInput = false;
        bool isRunningOutput = false;
        std::vector<AudioObjectID> inputDevices{};
        std::vector<AudioObjectID> outputDevices{};
    };

    enum class Call {
        addPropertyListener,
        removePropertyListener,
        createProcessTap,
        destroyProcessTap,
        createAggregateDevice,
        destroyAggregateDevice,
        createIOProcID,
        destroyIOProcID,
        startDevice,
        stopDevice,
    };

    // One listener, tap, aggregate or IO call as it was made, with the status it returned.
    struct CallRecord {
        Call call;
        AudioObjectID object = kAudioObjectUnknown;  // the object, tap or device
        std::uint32_t selector = 0;                  // listener calls only
        ServerErrorCode status = 0;
        bool operator==(const CallRecord&) const = default;
    };

    SimulatedAudioHardware();
    ~SimulatedAudioHardware() override;
    SimulatedAudioHardware(const SimulatedAudioHardware&) = delete;
    SimulatedAudioHardware& operator=(const SimulatedAudioHardware&) = delete;

    // --- Script: devices and defaults ---------------------------------------------------------
    // Adds (or replaces) a device; notifies 'dev#'.
    void addDevice(const Device& device);
    // The device vanishes: reads of it fail with `noEntity`; notifies 'livn' on it and 'dev#'.
    // Defaults that named it stay until the script changes them.
    void removeDevice(AudioObjectID device);
    // Notifies 'livn' on the device when the value changes.
    void setDeviceAlive(AudioObjectID device, bool isAlive);
    // Notifies 'nsrt' on the device and 'sfmt' on its streams.
    void setNominalSampleRate(AudioObjectID device, double sampleRate);
    // `selector` is 'dIn ', 'dOut' or 'sOut'; 0 is allowed (a system without that default).
    void setDefaultDevice(std::uint32_t selector, AudioObjectID device);
    // Several defaults changed at once: one batch of notifications.
    void setDefaultDevices(const std::vector<std::pair<std::uint32_t, AudioObjectID>>& defaults);
    std::vector<AudioObjectID> inputStreamIDs(AudioObjectID device) const;

    // --- Script: processes ----------------------------------------------------------------------
    // Adds a client process and returns its ID. Clients are read from snapshots, which poll:
    // adding, changing or removing one notifies no listener.
    AudioObjectID addProcess(Process process);
    // Replaces the process with the same ID.
    void updateProcess(const Process& process);
    void removeProcess(AudioObjectID process);

    // --- Script: faults and notifications -------------------------------------------------------
    void failProperty(AudioObjectID object, std::uint32_t selector, ServerErrorCode status);
    void clearPropertyFailure(AudioObjectID object, std::uint32_t selector);
    // Reads of exactly this object, selector and scope answer `value` instead.
    void overrideProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                          AudioPropertyValue value);
    void clearPropertyOverride(AudioObjectID object, const AudioObjectPropertyAddress& address);
    // Calls of that kind (on `object`, or on any object when it is 0) return `status`
    // without effect until cleared with status 0.
    void setCallStatus(Call call, ServerErrorCode status,
                       AudioObjectID object = kAudioObjectUnknown);
    void setBeforeReadHook(
        std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)> hook);
    // Fires listeners of (object, address) although nothing changed.
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address);

    // Snapshot reads (SoundServer) fail with `error` until cleared with ServerError::ok.
    void failSnapshotReads(ServerErrorCode error);

    // --- Inspection ---------------------------------------------------------------------------
    std::vector<CallRecord> callLog() const;
    void clearCallLog();
    std::size_t listenerCount() const { return listeners_.count(); }

    // --- Script: taps, aggregates and IO
    // ---------------------------------------------------------- The format of taps created from
    // now on.
    void setTapFormat(const AudioStreamBasicDescription& format);
    // Changes a tap's rate: notifies 'tfmt' on the tap, 'sfmt' on its aggregate streams and
    // 'nsrt' on aggregates that hold it.
    void setTapSampleRate(AudioObjectID tap, double sampleRate);
    // Frequency of the sine a tap produces (440 Hz unless set); amplitude 0.5.
    void setTapFrequency(AudioObjectID tap, double frequency);
    // 'fsiz' of aggregates created from now on (512 unless set).
    void setAggregateBufferFrameSize(std::uint32_t frames);
    // Silent float32 stereo streams placed before the tap streams of new aggregates.
    void setAggregateLeadingInputStreams(std::uint32_t count);
    // Appends a stream (a copy of the last stream's format) and notifies 'stm#'.
    AudioObjectID addAggregateInputStream(AudioObjectID aggregate);
    // Stops the aggregate's IO and notifies 'stpd'.
    void stopAbnormally(AudioObjectID aggregate);

    std::optional<TapDescription> tapDescription(AudioObjectID tap) const;
    std::optional<AggregateDeviceDescription> aggregateDescription(AudioObjectID aggregate) const;
    std::vector<AudioObjectID> taps() const;
    std::vector<AudioObjectID> aggregates() const;
    std::vector<AudioObjectID> aggregateInputStreams(AudioObjectID aggregate) const;
    bool isRunning(AudioObjectID aggregate) const;

    // One IO cycle of `aggregate`: calls each started IO block with the next buffer of every
    // input stream. Returns how many blocks ran.
    std::size_t renderIO(AudioObjectID aggregate, HostTime hostTime, bool hostTimeValid = true);

    // --- SoundServer (SimulatedAudioHardware+Snapshot.cpp) --------------------------------------
    // The script as the server would show it: alive devices with input streams as sources,
    // with output streams as sinks (their uid the server's name, their name its
    // description), the input and output defaults, the processes as clients.
    ServerErrorCode readSnapshot(ServerSnapshot& out) const override;

    // --- AudioHardware ------------------------------------------------------------------------
    ServerErrorCode addPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        SerialQueue& queue, ListenerBlock block) override;
    ServerErrorCode removePropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           SerialQueue& queue, const ListenerBlock& block) override;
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

  private:
    struct DeviceState {
        Device device;
        std::vector<AudioObjectID> inputStreams;
        std::vector<AudioObjectID> outputStreams;
    };
    struct StreamState {
        AudioObjectID owner = kAudioObjectUnknown;  // a device or an aggregate
        AudioObjectID tap = kAudioObjectUnknown;    // the tap it carries, if any
        AudioStreamBasicDescription format;
    };
    struct TapState {
        TapDescription description;
        AudioStreamBasicDescription format;
        double frequency = 440;
    };
    struct IOProcState {
        IOBlock block;
        bool isRunning = false;
    };
    struct AggregateState {
        AggregateDeviceDescription description;
        std::vector<AudioObjectID> inputStreams;
        std::uint32_t bufferFrameSize = 512;
        std::map<AudioDeviceIOProcID, IOProcState> ioProcs;
        std::uint64_t renderedFrames = 0;
        bool stoppedAbnormally = false;
    };

    // Everything below the lock; the *Locked helpers expect it held.
    ServerErrorCode lookupLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::span<const std::byte> qualifier,
                                 AudioPropertyValue& out) const;
    AudioObjectProperties::System systemLocked() const;
    ServerErrorCode lookupTapObjectLocked(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          AudioPropertyValue& out) const;
    ServerErrorCode lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::span<const std::byte> qualifier, AudioPropertyValue& out) override;
    // Records the call and returns its injected status (0 when none).
    ServerErrorCode injectedStatusLocked(Call call, AudioObjectID object,
                                         std::uint32_t selector = 0);
    void recordLocked(Call call, AudioObjectID object, ServerErrorCode status,
                      std::uint32_t selector = 0);
    AudioObjectID nextObjectIDLocked() { return nextObjectID_++; }
    double aggregateRateLocked(const AggregateState& aggregate) const;

    AudioPropertyListeners listeners_;

    mutable std::mutex lock_;
    // Guarded by lock_:
    std::map<AudioObjectID, DeviceState> devices_;
    std::map<std::uint32_t, AudioObjectID> defaults_;
    std::map<AudioObjectID, Process> processes_;
    std::map<AudioObjectID, StreamState> streams_;
    std::map<AudioObjectID, TapState> taps_;
    std::map<AudioObjectID, AggregateState> aggregates_;
    std::map<std::pair<AudioObjectID, std::uint32_t>, ServerErrorCode> propertyFailures_;
    std::vector<std::pair<AudioPropertyChange, AudioPropertyValue>> overrides_;
    std::map<std::pair<Call, AudioObjectID>, ServerErrorCode> callStatuses_;
    std::vector<CallRecord> callLog_;
    std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)> beforeReadHook_;
    AudioStreamBasicDescription tapFormat_;
    std::uint32_t aggregateBufferFrameSize_ = 512;
    std::uint32_t aggregateLeadingInputStreams_ = 0;
    AudioObjectID nextObjectID_ = 1000;
    ServerErrorCode snapshotFailure_ = ServerError::ok;
};

}  // namespace talmeric::testing
