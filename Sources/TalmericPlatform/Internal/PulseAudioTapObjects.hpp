#pragma once

// The taps and aggregates of PulseAudioHardware, shared by its aspects: the table itself
// (PulseAudioHardware+Taps.cpp), reading a tap object (+TapReads.cpp) and the stream events
// (+TapEvents.cpp). Not for use elsewhere.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

// The IO buffer of a tap's aggregate: the block its IO callback receives. The server is asked
// for fragments of the same size. A monitor's fragment also sets how far ahead its sink
// renders, and with fragments twice as long the echo canceller kept no more than 2 to 15 dB
// of its cancellation of an echo 5 ms behind the far end, and lost its first seconds on
// PipeWire.
inline constexpr std::uint32_t tapBlockFrames = 512;

struct PulseAudioHardware::TapObjects {
    struct Tap {
        TapDescription description;
    };
    struct Aggregate {
        AggregateDeviceDescription description;
        AudioObjectID tap = kAudioObjectUnknown;
        AudioObjectID stream = kAudioObjectUnknown;  // its one input stream
        std::string sinkName;  // the pinned sink; empty: follows the default sink
        AudioStreamBasicDescription format;
        std::unique_ptr<PulseAudioCaptureStream> capture;
        AudioDeviceIOProcID ioProc = 0;
        bool isRunning = false;
        bool stoppedAbnormally = false;
    };
    // A failed pinned stream waiting for the server to say whether its sink still exists.
    struct FailureCheck {
        PulseAudioHardware* hardware;
        AudioObjectID aggregate;
        bool sinkExists = false;
    };

    // Taken after the main-loop lock, never before it.
    mutable Mutex lock;
    std::map<AudioObjectID, Tap> taps TALMERIC_GUARDED_BY(lock);
    std::map<AudioObjectID, Aggregate> aggregates TALMERIC_GUARDED_BY(lock);
    AudioObjectID nextID TALMERIC_GUARDED_BY(lock) = PulseAudioServerState::firstTapObjectID;

    // A default-following stream moved onto a source the state does not know yet, waiting
    // for the server to say whether that source is a monitor.
    struct MoveCheck {
        PulseAudioHardware* hardware;
        AudioObjectID aggregate;
        bool isMicrophone = false;
    };

    // Main-loop thread or its lock.
    std::list<FailureCheck> failureChecks;
    std::list<MoveCheck> moveChecks;

    // Main-loop thread: a default-following stream that the server moved onto a microphone
    // is moved back onto the default output's monitor. When that cannot be done it records
    // no system audio any more: it is silenced and reported stopped.
    static void takeBack(PulseAudioHardware& hardware, AudioObjectID aggregate);
    static void refuse(PulseAudioHardware& hardware, AudioObjectID aggregate);

    // The listener that moves default-following streams, made with the first of them; the
    // standby streams are opened and closed on its queue too.
    std::unique_ptr<SerialQueue> followQueue TALMERIC_GUARDED_BY(lock);
    ListenerBlock followListener;

    // A default-following stream hears a sink only from the moment it arrives on the sink's
    // monitor: what the sink rendered before is lost to it. A sink whose clients all keep long
    // buffers (a player's default is two seconds) renders that far ahead, so a switch of the
    // default output onto it would cost the recording as much. While such a stream records,
    // every other sink that plays keeps a stream of ours on its monitor whose short fragments
    // hold the sink's latency down (PulseAudioHardware+TapStandby.cpp); its audio is
    // dropped. By sink; main-loop lock.
    struct Standby {
        std::unique_ptr<PulseAudioCaptureStream> stream;
        std::optional<HostTime> unwantedSince;  // when what plays stopped asking for it
    };
    std::map<AudioObjectID, Standby> standbys;
};

}  // namespace talmeric
