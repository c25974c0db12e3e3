// The system tap's preparation: the process tap, the aggregate device around it, the
// property reads they need and the validation of the tap's format.
#include <unistd.h>

#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

namespace {

// A fixed-size read of a positive value: `serverError` on a failing status, `invalidValue` on
// a missing or zero value.
template <typename T>
T readNonZero(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector,
              const char* step, std::span<const std::byte> qualifier = {}) {
    T value{};
    std::uint32_t size = sizeof(T);
    const ServerErrorCode status =
        hardware.getPropertyData(object, globalAddress(selector), qualifier, size, &value);
    if (status != ServerError::ok) throw TapError::serverError(step, status);
    if (size != sizeof(T) || value == T{}) throw TapError::invalidValue(step);
    return value;
}

// Describes a private stereo tap on everything but the given process; `prepareLocked` passes this
// process, which keeps the application's own sound out of the capture. The fresh UUID is also what
// ties the tap to the aggregate device, through `aggregateDescription`.
TapDescription makeTapDescription(AudioObjectID excludedProcess) {
    TapDescription description;
    description.name = "Talmeric System Audio";
    description.uuid = UUID().uuidString();
    description.excludedProcesses = {excludedProcess};
    description.isMono = false;
    description.isPrivate = true;
    // The tapped audio keeps playing.
    description.muteBehavior = TapDescription::MuteBehavior::unmuted;
    return description;
}

void validate(const AudioStreamBasicDescription& format) {
    const bool nonInterleaved = (format.mFormatFlags & AudioFormatFlags::isNonInterleaved) != 0;
    // Non-interleaved buffers hold one channel, so a frame is 4 bytes whatever the channel count;
    // interleaved stereo needs 8. The product is 64-bit so that a huge channel count cannot wrap
    // round to a matching value.
    const std::uint64_t bytesPerFrame =
        nonInterleaved ? 4 : 4 * std::uint64_t{format.mChannelsPerFrame};
    // A NaN sample rate is refused too, since it fails the comparison with zero.
    const bool valid = format.mFormatID == kAudioFormatLinearPCM &&
                       (format.mFormatFlags & AudioFormatFlags::isFloat) != 0 &&
                       format.mBitsPerChannel == 32 && format.mChannelsPerFrame >= 1 &&
                       format.mSampleRate > 0 && format.mBytesPerFrame == bytesPerFrame;
    if (!valid) throw TapError::invalidValue("validate tap Float32 format");
}

}  // namespace

AudioObjectID SystemTap::currentProcessObjectID() const {
    const std::int32_t pid = ::getpid();
    // The process id travels as the qualifier, as raw bytes, and the object id comes back as the
    // value. `pid` has to outlive the call, because the span points at it.
    return readNonZero<AudioObjectID>(
        hardware_, kAudioObjectSystemObject, AudioSelector::translatePIDToProcessObject,
        "translate PID to process object", std::as_bytes(std::span(&pid, 1)));
}

AudioObjectID SystemTap::defaultSystemOutputDevice() const {
    return readNonZero<AudioObjectID>(hardware_, kAudioObjectSystemObject,
                                      AudioSelector::defaultSystemOutputDevice,
                                      "read default system output device");
}

std::string SystemTap::deviceUID(AudioObjectID device) const {
    constexpr const char* step = "read output device UID";
    std::optional<std::string> uid;
    const ServerErrorCode status =
        hardware_.getPropertyString(device, globalAddress(AudioSelector::deviceUID), uid);
    if (status != ServerError::ok) throw TapError::serverError(step, status);
    if (!uid || uid->empty()) throw TapError::invalidValue(step);
    return *uid;
}

AudioStreamBasicDescription SystemTap::tapFormat(AudioObjectID tap) const {
    AudioStreamBasicDescription format;
    std::uint32_t size = sizeof(format);
    const ServerErrorCode status =
        hardware_.getPropertyData(tap, globalAddress(AudioSelector::tapFormat), {}, size, &format);
    if (status != ServerError::ok) throw TapError::serverError("read tap format", status);
    return format;
}

std::int64_t SystemTap::bufferFrameSize(AudioObjectID aggregate) const {
    return readNonZero<std::uint32_t>(hardware_, aggregate, AudioSelector::bufferFrameSize,
                                      "read aggregate buffer frame size");
}

AggregateDeviceDescription SystemTap::aggregateDescription(const std::string& tapUUID) const {
    // A new UID for each description keeps one aggregate device from being taken for another.
    const std::string uid = "com.vostrel.talmeric.tap." + UUID().uuidString();
    const std::vector<AudioDictionary> taps{AudioDictionary{{"uid", tapUUID}, {"drift", true}}};
    // Without an output device there is no UID to read, so this form leaves out the master and the
    // sub-devices and returns before `deviceUID` is called.
    if (aggregateComposition_.kind() == AggregateComposition::Kind::tapOnly) {
        return AudioDictionary{{"name", std::string("Talmeric System Tap")},
                               {"uid", uid},
                               {"private", true},
                               {"stacked", false},
                               {"tapautostart", true},
                               {"taps", taps}};
    }
    // Relies on `outputDeviceID_` having been set for this preparation, which `prepareLocked` does
    // before it asks for the description.
    const std::string outputUID = deviceUID(outputDeviceID_);
    return AudioDictionary{{"name", std::string("Talmeric System Tap")},
                           {"uid", uid},
                           {"master", outputUID},
                           {"private", true},
                           {"stacked", false},
                           {"tapautostart", true},
                           {"subdevices", std::vector{AudioDictionary{{"uid", outputUID}}}},
                           {"taps", taps}};
}

void SystemTap::prepareLocked() {
    const TapDescription description = makeTapDescription(currentProcessObjectID());
    AudioObjectID tap = kAudioObjectUnknown;
    if (const ServerErrorCode status = hardware_.createProcessTap(description, tap)) {
        throw TapError::serverError("create process tap", status);
    }
    tapID_ = tap;

    switch (aggregateComposition_.kind()) {
        case AggregateComposition::Kind::tapOnly:
            outputDeviceID_ = kAudioObjectUnknown;
            break;
        case AggregateComposition::Kind::defaultSystemOutput:
            outputDeviceID_ = defaultSystemOutputDevice();
            break;
        case AggregateComposition::Kind::outputDevice:
            outputDeviceID_ = aggregateComposition_.deviceID();
            break;
    }
    AudioObjectID aggregate = kAudioObjectUnknown;
    if (const ServerErrorCode status =
            hardware_.createAggregateDevice(aggregateDescription(description.uuid), aggregate)) {
        throw TapError::serverError("create aggregate device", status);
    }
    aggregateID_ = aggregate;

    installLifecycleListeners();

    const AudioStreamBasicDescription format = tapFormat(tapID_);
    validate(format);
    installSampleRateTracking(format.mSampleRate);

    const std::int64_t frames = bufferFrameSize(aggregateID_);
    preparedTapFormat_ = format;
    preparedBufferFrames_ = frames;
    createIOProc(format, frames);
    isPrepared_ = true;
}

}  // namespace talmeric
