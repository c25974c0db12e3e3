#include "TalmericCapture/DeviceWatch/DeviceWatchObserveDependencies.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"
#include "TalmericCapture/Activity/MicActivityMonitor.hpp"
#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Capture/PulseAudioMicInputBackend.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitor.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

std::optional<HostTime> DeviceWatchObserveDependencies::hostTimeAfter(HostTime hostTime,
                                                                      std::int64_t frameCount,
                                                                      double sampleRate) noexcept {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    // 480 frames at 48000 Hz last 0.01 s, so 10,000,000 ns are added. A negative frame count gives
    // a negative value here, which the range check below turns away.
    const double nanos = std::round(static_cast<double>(frameCount) / sampleRate * 1e9);
    const auto limit = static_cast<double>(std::numeric_limits<HostTime>::max() - hostTime);
    // The limit can round up when it becomes a double, so a value equal to it is refused too;
    // otherwise the sum could wrap past the clock's maximum.
    if (!std::isfinite(nanos) || nanos < 0 || nanos >= limit) return std::nullopt;
    return hostTime + HostClock::fromNanos(static_cast<std::uint64_t>(nanos));
}

const DeviceWatchObserveDependencies& DeviceWatchObserveDependencies::live() {
    // Never destroyed: the monitor's listeners and the sources' threads may still run while
    // static destructors do.
    static const DeviceWatchObserveDependencies* const dependencies =
        new DeviceWatchObserveDependencies(over(PulseAudioHardware::shared()));
    return *dependencies;
}

DeviceWatchObserveDependencies DeviceWatchObserveDependencies::over(PulseAudioHardware& hardware) {
    const MicActivityMonitor activity(
        std::make_shared<MicActivityMonitor::AudioHardwareReader>(hardware), ::getpid());
    return DeviceWatchObserveDependencies{
        .makeMicrophone = [&hardware](bool voiceProcessing) -> ObservedCaptureSource {
            return std::make_shared<MicInput>(
                voiceProcessing, std::nullopt,
                std::make_shared<PulseAudioMicInputBackend>(hardware));
        },
        .makeSystemTap = [&hardware](AggregateComposition composition) -> ObservedCaptureSource {
            return SystemTap::make(hardware, composition);
        },
        .deviceMonitor = AudioDeviceMonitor::make(AudioDeviceMonitorAPI::over(hardware)),
        .micActivity = [activity] { return activity.snapshot(); },
        .outputProcesses = [activity]() -> std::optional<std::vector<AudioOutputProcess>> {
            try {
                return activity.outputProcesses();
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        .hostTime = HostClock::now,
        .secondsBetween = HostClock::secondsBetween,
        .addDuration = hostTimeAfter,
    };
}

}  // namespace talmeric
