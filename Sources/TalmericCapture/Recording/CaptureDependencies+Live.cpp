// The production dependencies: the PulseAudio microphone, the monitor tap, the FFmpeg writer
// with AEC3, and the device queries of one device monitor per recording.
#include <memory>
#include <utility>

#include "TalmericCapture/Capture/AggregateComposition.hpp"
#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Capture/PulseAudioMicInputBackend.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitor.hpp"
#include "TalmericCapture/Devices/DeviceByName.hpp"
#include "TalmericCapture/Devices/EchoFreeRoute.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/DisabledCaptureSource.hpp"
#include "TalmericCapture/Writing/AEC3Processor.hpp"
#include "TalmericCapture/Writing/EchoFreeRouteProcessor.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

RecordingDependencies::EchoProcessorFactory RecordingDependencies::liveEchoProcessorFactory(
    const RecordingOptions& options, std::optional<AudioDeviceMonitorAPI> deviceAPI) {
    if (options.sources != RecordingOptions::Sources::both) return nullptr;
    // A built-in microphone that is always used is never a headset's.
    if (!deviceAPI || options.alwaysUseBuiltInMicrophone) {
        return
            []() -> std::unique_ptr<AEC3Processing> { return std::make_unique<AEC3Processor>(); };
    }
    // The devices the recording uses: the ones it was told, else the defaults.
    const EchoFreeRoute::PinnedDevices pinned{options.microphoneDevice, options.systemAudioDevice};
    return [api = std::move(*deviceAPI), pinned]() -> std::unique_ptr<AEC3Processing> {
        auto canceller = std::make_unique<AEC3Processor>();
        const AEC3Processor* estimate = canceller.get();
        return std::make_unique<EchoFreeRouteProcessor>(
            std::move(canceller), [estimate] { return estimate->hasFoundEchoPath(); },
            [api, pinned] { return EchoFreeRoute::current(api, pinned); });
    };
}

RecordingDependencies RecordingDependencies::live(
    const std::function<RecordingOptions()>& optionsProvider, AudioDeviceMonitorAPI deviceAPI,
    MicrophoneBackendFactory makeMicrophoneBackend, SystemTapFactory makeSystemTap) {
    const RecordingOptions options = optionsProvider();
    const auto monitor = AudioDeviceMonitor::make(deviceAPI);
    if (!makeMicrophoneBackend) {
        makeMicrophoneBackend = []() -> std::shared_ptr<MicInputBackend> {
            return std::make_shared<PulseAudioMicInputBackend>(PulseAudioHardware::shared());
        };
    }

    RecordingDependencies dependencies;
    dependencies.options = options;

    dependencies.makeMicrophone = [options, deviceAPI, makeMicrophoneBackend](
                                      std::optional<AudioObjectID> deviceID) -> TypedCaptureSource {
        if (!options.microphoneEnabled()) return std::make_shared<DisabledCaptureSource>();
        if (options.microphoneDevice) {
            // Away: no device to bind, and the microphone's preparation fails until it is back.
            deviceID = deviceNamed(deviceAPI, *options.microphoneDevice, AudioScope::input)
                           .value_or(kAudioObjectUnknown);
        }
        auto backend = makeMicrophoneBackend();
        switch (options.echoCancellation) {
            case RecordingOptions::EchoCancellation::auto_:
                return std::make_shared<MicInput>(deviceAPI, deviceID, std::move(backend));
            case RecordingOptions::EchoCancellation::enabled:
                return std::make_shared<MicInput>(true, deviceID, std::move(backend));
            case RecordingOptions::EchoCancellation::disabled:
                break;
        }
        return std::make_shared<MicInput>(false, deviceID, std::move(backend));
    };

    // A sink's monitor hears only that sink, so pinning the built-in speakers would lose a
    // call played on a headset: the tap records whatever is the default output and moves
    // with it (the aggregate holds no output device).
    // A sink the user chose is pinned instead: its monitor, and no other.
    dependencies.makeSystemTap = [options, deviceAPI, makeSystemTap]() -> TypedCaptureSource {
        if (!options.systemAudioEnabled()) return std::make_shared<DisabledCaptureSource>();
        if (makeSystemTap) return makeSystemTap();
        if (options.systemAudioDevice) {
            const auto sink =
                deviceNamed(deviceAPI, *options.systemAudioDevice, AudioScope::output);
            return SystemTap::make(
                PulseAudioHardware::shared(),
                AggregateComposition::outputDevice(sink.value_or(kAudioObjectUnknown)));
        }
        return SystemTap::make(PulseAudioHardware::shared(), AggregateComposition::tapOnly());
    };

    dependencies.makeWriter =
        [echoFactory = liveEchoProcessorFactory(options, deviceAPI)](
            const std::filesystem::path& url, HostTime startHostTime,
            AlignedBlockHandler alignedBlockHandler) -> std::shared_ptr<CaptureWriting> {
        // The echo canceller looks at the far end's opening twice: a user who talks from the
        // first second is not taken for echo while it learns the room.
        return StereoWriter::make({
            .url = url,
            .startHostTime = startHostTime,
            .holdbackSeconds = liveHoldbackSeconds,
            .maximumPendingFrames = liveMaximumPendingFrames,
            .alignedBlockHandler = std::move(alignedBlockHandler),
            .echoProcessorFactory = echoFactory,
            .echoWarmUpFrames = EchoCancellationStage::defaultWarmUpFrames,
            .renderBatchFrames = liveRenderBatchFrames,
        });
    };

    dependencies.hostTime = [] { return HostClock::now(); };
    dependencies.defaultInputAvailability = [monitor, options, deviceAPI] {
        if (!options.microphoneDevice) return monitor->defaultInputAvailability();
        const auto device = deviceNamed(deviceAPI, *options.microphoneDevice, AudioScope::input);
        if (device) return DefaultInputAvailability{true, *device, std::nullopt};
        return DefaultInputAvailability{false, std::nullopt,
                                        "microphone " + *options.microphoneDevice + " is away"};
    };
    // A microphone the user chose is never traded for the built-in one.
    dependencies.fallbackMicrophoneDeviceID = [monitor, options]() -> std::optional<AudioObjectID> {
        if (options.microphoneDevice) return std::nullopt;
        try {
            return monitor->builtInMicrophoneDeviceID(false);
        } catch (...) {
            return std::nullopt;
        }
    };
    dependencies.builtInMicrophoneAvailability = [monitor](AudioObjectID device) {
        return monitor->builtInMicrophoneAvailability(device);
    };
    dependencies.audioDeviceAPI = std::move(deviceAPI);
    dependencies.builtInMicrophoneDeviceID = [monitor]() -> std::optional<AudioObjectID> {
        try {
            return monitor->builtInMicrophoneDeviceID(true);
        } catch (...) {
            return std::nullopt;
        }
    };
    return dependencies;
}

}  // namespace talmeric
