#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitoring.hpp"
#include "TalmericCapture/Vocabulary/BuiltInMicrophoneAvailability.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// Watches the three default audio devices (input, output, system output) and whether those
// devices are alive, and reports every change as an event with a switch number; answers the
// device questions of microphone and system-audio selection. All platform access goes
// through the `AudioDeviceMonitorAPI` table.
//
// Every piece of state lives on the queue "talmeric.audio-device-monitor". Public
// operations run there synchronously (the caller waits), so they must not be called from
// the handler, which runs on that queue. Held by std::shared_ptr: listeners hold it weakly.
class AudioDeviceMonitor final : public AudioDeviceMonitoring,
                                 public std::enable_shared_from_this<AudioDeviceMonitor> {
  public:
    using Event = AudioDeviceMonitorEvent;

    static constexpr const char* queueLabel = "talmeric.audio-device-monitor";

    // A listener call that failed: the platform status and the step text.
    class PlatformError : public std::exception {
      public:
        PlatformError(ServerErrorCode status, std::string description)
            : status_(status), description_(std::move(description)) {}
        ServerErrorCode status() const noexcept { return status_; }
        const std::string& description() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

      private:
        ServerErrorCode status_;
        std::string description_;
    };

    static std::shared_ptr<AudioDeviceMonitor> make(AudioDeviceMonitorAPI api);
    // Removes what listeners are left.
    ~AudioDeviceMonitor() override;
    AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
    AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

    // Throws PlatformError ("observe <role> default device", "observe device alive").
    void start(Handler handler) override;
    void stop() override;
    DefaultAudioDevices snapshot() override;
    DefaultInputAvailability defaultInputAvailability() override;
    BuiltInMicrophoneAvailability builtInMicrophoneAvailability(AudioObjectID device);
    // Throws the table's error when the device list or the default input cannot be read.
    std::optional<AudioObjectID> builtInMicrophoneDeviceID(bool includingDefault);
    // Only the read of the cached defaults runs on the queue; the device reads run on the
    // caller's thread. Throws the table's error when any read fails.
    std::optional<AudioObjectID> builtInOutputDeviceID() override;

  private:
    struct Listener {
        AudioObjectID objectID = kAudioObjectUnknown;
        AudioObjectPropertyAddress address;
        AudioDeviceMonitorAPI::Token token;
    };

    explicit AudioDeviceMonitor(AudioDeviceMonitorAPI api);

    // Everything below runs on queue_.
    std::vector<AudioDeviceRole> refreshDefaults();
    void rebindAliveListeners(const std::vector<AudioObjectID>& targets);
    void handleDefaultsChanged();
    void handleAliveChanged(AudioObjectID device);
    void removeAllListeners();
    AudioDeviceInfo describe(AudioDeviceRole role) const;
    DefaultAudioDevices describeAll() const;
    void deliver(const Event& event) const;
    // A token whose block schedules `work` on the queue as a new task, if the monitor lives.
    AudioDeviceMonitorAPI::Token makeToken(std::function<void(AudioDeviceMonitor&)> work);

    // Fixed at construction:
    const AudioDeviceMonitorAPI api_;

    // Owned by queue_:
    Handler handler_;
    std::vector<Listener> defaultListeners_;
    std::map<AudioObjectID, Listener> aliveListeners_;
    std::map<AudioDeviceRole, AudioObjectID> defaults_;
    std::map<AudioDeviceRole, std::string> defaultErrors_;
    std::int64_t nextSwitchID_ = 1;

    SerialQueue queue_;
};

}  // namespace talmeric
