#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TalmericCapture/Capture/MicInputBackend.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericCapture/Recording/RecordingOptions.hpp"
#include "TalmericCapture/Recording/TypedCaptureSource.hpp"
#include "TalmericCapture/Vocabulary/BuiltInMicrophoneAvailability.hpp"
#include "TalmericCapture/Vocabulary/CaptureWriting.hpp"
#include "TalmericCapture/Vocabulary/DefaultInputAvailability.hpp"
#include "TalmericCapture/Writing/AEC3Processing.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// Told about every block of a recording that reached the file: its first frame on the 48 kHz
// timeline and its interleaved left/right samples. Runs on the writer's queue.
using AlignedBlockHandler =
    std::function<void(std::int64_t firstFrame, const std::vector<float>& samples)>;

// Everything the recording controller needs from the platform, as one record of functions
// made for one recording: the sources, the writer, the clock and the device queries. Tests
// substitute any entry; the controller never touches a device or a file itself.
//
// An immutable value. Its functions may be called from any thread; the controller calls them
// on its own two queues.
struct RecordingDependencies {
    // The options of the recording these dependencies were made for.
    RecordingOptions options;
    // A new microphone source; an absent ID means: follow the system default input.
    std::function<TypedCaptureSource(std::optional<AudioObjectID> deviceID)> makeMicrophone;
    // A new system-audio source.
    std::function<TypedCaptureSource()> makeSystemTap;
    // The writer of one recording, with frame 0 at `startHostTime`; `alignedBlockHandler` may
    // be empty. Throws when the writer cannot be made.
    std::function<std::shared_ptr<CaptureWriting>(const std::filesystem::path& url,
                                                  HostTime startHostTime,
                                                  AlignedBlockHandler alignedBlockHandler)>
        makeWriter;
    // The monotonic host clock, the same clock the sources stamp their chunks with.
    std::function<HostTime()> hostTime;
    // Whether the system default input exists and works.
    std::function<DefaultInputAvailability()> defaultInputAvailability;
    // The built-in microphone's device ID, but only while the system default input is not
    // that built-in microphone.
    std::function<std::optional<AudioObjectID>()> fallbackMicrophoneDeviceID;
    // Whether the given built-in microphone is usable.
    std::function<BuiltInMicrophoneAvailability(AudioObjectID deviceID)>
        builtInMicrophoneAvailability;
    // Device property access; absent means the output route is unknown.
    std::optional<AudioDeviceMonitorAPI> audioDeviceAPI;
    // The built-in microphone's device ID, whether or not it is the default input.
    std::function<std::optional<AudioObjectID>()> builtInMicrophoneDeviceID;

    using MicrophoneBackendFactory = std::function<std::shared_ptr<MicInputBackend>()>;
    using SystemTapFactory = std::function<TypedCaptureSource()>;
    // Three seconds at 48 kHz may queue for a busy file writer; output stays two seconds
    // behind the newest audio so that a late channel still lands in place.
    static constexpr double liveHoldbackSeconds = 2.0;
    static constexpr std::int64_t liveMaximumPendingFrames = 144'000;
    // The live writer renders a fifth of a second at a time: twenty frames of the echo
    // canceller and some nine of the encoder in one go, about 3 ms of work inside one drain
    // tick, where a frame or two at a time found both cold after every sleep.
    static constexpr std::int64_t liveRenderBatchFrames = 9'600;

    // The production record over the real sound server: `optionsProvider` is called once;
    // one device monitor (its own queue) serves the device queries; the microphone backend
    // defaults to PulseAudio, the system tap to the monitor of the default output, and the
    // writer cancels echo whenever both channels are recorded.
    // The echo canceller of the live writer: present exactly when both channels are
    // recorded, whatever the microphone's own echo cancellation is set to. With `deviceAPI`,
    // it passes the microphone through while the default input and output are one headset
    // and it has found no echo (EchoFreeRouteProcessor), unless the built-in microphone is
    // always used.
    using EchoProcessorFactory = std::function<std::unique_ptr<AEC3Processing>()>;
    static EchoProcessorFactory liveEchoProcessorFactory(
        const RecordingOptions& options,
        std::optional<AudioDeviceMonitorAPI> deviceAPI = std::nullopt);

    static RecordingDependencies live(const std::function<RecordingOptions()>& optionsProvider,
                                      AudioDeviceMonitorAPI deviceAPI,
                                      MicrophoneBackendFactory makeMicrophoneBackend = {},
                                      SystemTapFactory makeSystemTap = {});
};

}  // namespace talmeric
