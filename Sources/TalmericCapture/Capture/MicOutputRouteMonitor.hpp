#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericCapture/Vocabulary/CaptureSource.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// Decides, at each microphone preparation, whether the microphone runs with voice processing:
// yes unless the default output is a Bluetooth device (classic or Low Energy), and yes whenever
// the output cannot be read. While armed it watches the default output, and when a change
// would flip that decision it ends the microphone's capture once, with
// `MicError::outputRouteChanged()` through the unexpected-stop handler, so that the recording
// reopens the microphone in the right mode.
//
// All state lives on `queue`. Every operation may be called from any thread: it runs there
// synchronously, or directly when the caller already runs on `queue`, so no call deadlocks.
// Held by std::shared_ptr: the listener holds the monitor weakly.
class MicOutputRouteMonitor : public std::enable_shared_from_this<MicOutputRouteMonitor> {
  public:
    struct Selection {
        bool voiceProcessingEnabled = true;
        std::string outputName;
        std::optional<std::uint32_t> transport;

        // The transport's four characters, most significant first ("blue"), invalid bytes
        // repaired; "<unknown>" without a transport.
        std::string transportFourCC() const;
        bool operator==(const Selection&) const = default;
    };

    // `queue` should be a queue of its own (label "talmeric.mic-output-route").
    static std::shared_ptr<MicOutputRouteMonitor> make(AudioDeviceMonitorAPI api,
                                                       std::shared_ptr<SerialQueue> queue);
    static std::shared_ptr<MicOutputRouteMonitor> make(AudioDeviceMonitorAPI api);
    ~MicOutputRouteMonitor();
    MicOutputRouteMonitor(const MicOutputRouteMonitor&) = delete;
    MicOutputRouteMonitor& operator=(const MicOutputRouteMonitor&) = delete;

    // Reads the current route, starts watching it (unless the listener cannot be installed,
    // which leaves the monitor unarmed and voice processing on) and returns the decision.
    Selection prepare();
    // Stops watching; no stop signal is sent afterwards.
    void stop();
    void setUnexpectedStopHandler(CaptureSource::UnexpectedStopHandler handler);

    const std::shared_ptr<SerialQueue>& queue() const noexcept { return queue_; }
    // Inspection for tests, from any thread.
    bool isArmedForTesting();

  private:
    struct Listener {
        AudioObjectID objectID = kAudioObjectUnknown;
        AudioObjectPropertyAddress address;
        AudioDeviceMonitorAPI::Token token;
    };

    MicOutputRouteMonitor(AudioDeviceMonitorAPI api, std::shared_ptr<SerialQueue> queue);

    // On `queue`.
    Selection readSelection() const;
    void handleDefaultOutputChanged();
    void stopOnQueue();

    // Fixed at construction.
    const AudioDeviceMonitorAPI api_;
    const std::shared_ptr<SerialQueue> queue_;

    // On `queue`.
    std::optional<Listener> listener_;
    std::optional<Selection> selection_;
    CaptureSource::UnexpectedStopHandler unexpectedStopHandler_;
    bool armed_ = false;
    bool signalSent_ = false;
};

}  // namespace talmeric
