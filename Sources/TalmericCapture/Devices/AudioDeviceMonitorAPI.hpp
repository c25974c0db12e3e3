#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TalmericCapture/Devices/AudioDeviceListenerToken.hpp"
#include "TalmericCapture/Vocabulary/AudioDeviceInfo.hpp"
#include "TalmericCapture/Vocabulary/AudioEnvironmentSnapshot.hpp"
#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/SerialQueue.hpp"
#include "TalmericPlatform/SoundServer.hpp"

namespace talmeric {

// Every read of the sound server's devices and defaults and every device listener of the
// library goes through this table, so that tests and other platforms can supply their own
// entries. The entries may be called from any thread. Failing entries throw an error whose
// `what()` is its description (the live entries throw `LiveAudioDevices::ReadError`).
struct AudioDeviceMonitorAPI {
    struct DescriptionFields {
        AudioEnvironmentSnapshot::Field<std::string> uid;
        AudioEnvironmentSnapshot::Field<std::string> name;
        AudioEnvironmentSnapshot::Field<double> nominalSampleRate;
        AudioEnvironmentSnapshot::Field<bool> isAlive;

        bool operator==(const DescriptionFields&) const = default;
    };

    using Token = std::shared_ptr<AudioDeviceListenerToken>;

    // Default-device selector ('dIn ', 'dOut', 'sOut') → device ID; throws.
    std::function<AudioObjectID(std::uint32_t selector)> defaultDevice;
    std::function<AudioDeviceInfo(AudioObjectID device)> describeDevice;  // throws
    std::function<std::vector<AudioObjectID>()> allDevices;               // throws
    // (device, scope 'inpt' or 'outp') → number of streams; throws.
    std::function<std::int64_t(AudioObjectID device, std::uint32_t scope)> streamCount;
    std::function<std::uint32_t(AudioObjectID device)> transportType;  // throws
    // The token's platform listener, called on `queue`; the layer's error code as it is.
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  SerialQueue& queue, const Token& token)>
        addListener;
    std::function<ServerErrorCode(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  SerialQueue& queue, const Token& token)>
        removeListener;
    // Optional (may be empty): the four description fields, each read on its own.
    std::function<DescriptionFields(AudioObjectID device)> describeDeviceFields;
    // Optional (may be empty): what a device is built as ('ffac': "headset", "speaker", …)
    // and the devices of its hardware ('akin', itself included); throw.
    std::function<std::string(AudioObjectID device)> formFactor;
    std::function<std::vector<AudioObjectID>(AudioObjectID device)> relatedDevices;

    // The four fields of a device; never throws. Uses `describeDeviceFields` when present,
    // otherwise derives them from `describeDevice`.
    DescriptionFields readDescriptionFields(AudioObjectID device) const;

    // The table over the live sound server (`PulseAudioHardware::shared()`).
    static AudioDeviceMonitorAPI live();
    // The same entries over any layer, which must outlive the table (and its copies): the
    // reads come from the server's snapshots, the listeners from `hardware`. A device that
    // has left the server is still described (not alive) with what the last snapshot that
    // held it said; the copies of one table share those devices.
    static AudioDeviceMonitorAPI over(AudioHardware& hardware, const SoundServer& server);
    template <typename Layer>
    static AudioDeviceMonitorAPI over(Layer& layer) {
        return over(static_cast<AudioHardware&>(layer), static_cast<const SoundServer&>(layer));
    }
};

namespace LiveAudioDevices {

// The failure of a live entry. Description: the step, then " failed: " and the sound
// server's error text ("read default audio device failed: Connection refused"); or the
// step, then " returned an invalid value".
class ReadError : public std::exception {
  public:
    enum class Kind { serverError, invalidValue };

    static ReadError serverError(std::string step, ServerErrorCode status);
    static ReadError invalidValue(std::string step);

    Kind kind() const noexcept { return kind_; }
    const std::string& step() const noexcept { return step_; }
    // PulseAudio's error code; 0 for invalidValue.
    ServerErrorCode status() const noexcept { return status_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ReadError& other) const {
        return kind_ == other.kind_ && step_ == other.step_ && status_ == other.status_;
    }

  private:
    ReadError(Kind kind, std::string step, ServerErrorCode status);

    Kind kind_;
    std::string step_;
    ServerErrorCode status_;
    std::string description_;
};

}  // namespace LiveAudioDevices
}  // namespace talmeric
