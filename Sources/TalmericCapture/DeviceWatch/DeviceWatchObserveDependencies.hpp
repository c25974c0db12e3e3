#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TalmericCapture/Activity/MicSnapshot.hpp"
#include "TalmericCapture/Capture/AggregateComposition.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"
#include "TalmericCapture/DeviceWatch/ObservedCaptureSource.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitoring.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

class PulseAudioHardware;

// Everything the device-watch observe session takes from the platform: its sources, the
// device monitor, the microphone-activity readings and the clock. Tests substitute any entry.
// An immutable value; the session calls its functions on its own queue.
struct DeviceWatchObserveDependencies {
    // A new microphone source on the system default input; `voiceProcessing` asks for the
    // sound server's echo-cancelled input (the source's `prepare()` fails where there is none).
    std::function<ObservedCaptureSource(bool voiceProcessing)> makeMicrophone;
    // A new system-audio source over the given composition.
    std::function<ObservedCaptureSource(AggregateComposition composition)> makeSystemTap;
    std::shared_ptr<AudioDeviceMonitoring> deviceMonitor;
    // Which known applications use the microphone (this process excluded); never throws.
    std::function<MicSnapshot()> micActivity;
    // The processes playing audio; absent when they could not be read. Never throws.
    std::function<std::optional<std::vector<AudioOutputProcess>>()> outputProcesses;
    std::function<HostTime()> hostTime;
    // Seconds from `earlier` to `later`; called only with later >= earlier.
    std::function<double(HostTime earlier, HostTime later)> secondsBetween;
    // The host time just after `frameCount` frames at `sampleRate` that start at `hostTime`;
    // absent when that time cannot be told (a rate that is not a positive finite number, or a
    // time beyond the clock's range).
    std::function<std::optional<HostTime>(HostTime hostTime, std::int64_t frameCount,
                                          double sampleRate)>
        addDuration;

    // `addDuration` on the monotonic host clock (nanosecond ticks).
    static std::optional<HostTime> hostTimeAfter(HostTime hostTime, std::int64_t frameCount,
                                                 double sampleRate) noexcept;

    // The production record, built once and shared: `over` the shared sound-server
    // connection.
    static const DeviceWatchObserveDependencies& live();
    // A record over one sound-server connection, which must outlive it: the PulseAudio
    // microphone, the monitor taps, one device monitor on its own queue
    // ("talmeric.audio-device-monitor"), the microphone-activity monitor (this process
    // excluded) and the monotonic host clock.
    static DeviceWatchObserveDependencies over(PulseAudioHardware& hardware);
};

}  // namespace talmeric
