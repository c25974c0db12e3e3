#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "TalmericCapture/Capture/MicrophoneInputSnapshot.hpp"
#include "TalmericCapture/Recording/MicrophoneRecovery.hpp"
#include "TalmericCapture/Recording/MicrophoneRoute.hpp"
#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericCapture/Recording/SourceSlot.hpp"
#include "TalmericCapture/Vocabulary/CaptureWriting.hpp"
#include "TalmericCapture/Vocabulary/RecordingOrigin.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// The running recording: its two channels, its writer and the timer that drains the sources
// into the writer. Confined to the recording controller's queue.
struct ActiveRecording {
    ActiveRecording(UUID id, RecordingOrigin origin, std::filesystem::path path,
                    SourceSlot microphone, SourceSlot systemTap,
                    std::shared_ptr<CaptureWriting> writer, std::shared_ptr<RepeatingTimer> timer,
                    MicrophoneRoute microphoneRoute)
        : id(id),
          origin(origin),
          path(std::move(path)),
          microphone(std::move(microphone)),
          systemTap(std::move(systemTap)),
          writer(std::move(writer)),
          timer(std::move(timer)),
          microphoneRoute(microphoneRoute) {}
    ActiveRecording(const ActiveRecording&) = delete;
    ActiveRecording& operator=(const ActiveRecording&) = delete;

    SourceSlot& slot(RecordingSource kind) {
        return kind == RecordingSource::microphone ? microphone : systemTap;
    }

    // Fixed at construction.
    const UUID id;
    const RecordingOrigin origin;
    const std::filesystem::path path;

    SourceSlot microphone;  // the left channel
    SourceSlot systemTap;   // the right channel

    // Fixed at construction.
    const std::shared_ptr<CaptureWriting> writer;
    const std::shared_ptr<RepeatingTimer> timer;  // the start's timer, now driving the drain

    std::optional<HostTime> lastDrainTickHostTime;
    // Just past the newest audio handed to the writer, over both channels. A source may stamp
    // audio ahead of the host clock, and the finish never stops the file before it.
    std::optional<HostTime> newestBlockEndHostTime;
    // The microphone's own state: the route it was opened with, what that input was, and how
    // its replacements have been doing.
    MicrophoneRoute microphoneRoute;
    std::optional<MicrophoneInputSnapshot> microphoneInputSnapshot;
    MicrophoneRecovery microphoneRecovery;

    HostTime maximumDrainTickInterval = 0;  // the longest gap seen between drain ticks
    bool echoFailurePublished = false;
    bool isPaused = false;
    bool isMicrophoneMuted = false;
};

}  // namespace talmeric
