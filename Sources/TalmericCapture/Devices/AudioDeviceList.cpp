#include "TalmericCapture/Devices/AudioDeviceList.hpp"

#include <exception>
#include <optional>

#include "TalmericCapture/Devices/LiveAudioDeviceReads.hpp"
#include "TalmericPlatform/Overloaded.hpp"

namespace talmeric {

namespace {

const char* noun(bool isSink) {
    return isSink ? "output device" : "microphone";
}

std::string describe(const AudioDeviceChoiceError::Case& value) {
    using E = AudioDeviceChoiceError;
    return std::visit(
        Overloaded{
            [](const E::NotFound& e) {
                return std::string("no ") + noun(e.isSink) + " called \"" + e.name +
                       "\" on the sound server (`talmeric-capture --list-devices` lists the "
                       "ones there are)";
            },
            [](const E::Ambiguous& e) {
                std::string names;
                for (const auto& name : e.serverNames) {
                    names += (names.empty() ? "" : ", ") + name;
                }
                return std::to_string(e.serverNames.size()) + " " + noun(e.isSink) +
                       "s are called \"" + e.name + "\": give the name of the one you mean (" +
                       names + ")";
            },
            [](const E::Unreadable& e) {
                return "cannot read the sound server's devices (" + e.reason +
                       "): is PulseAudio or PipeWire running? `pactl info` tells";
            },
        },
        value);
}

std::optional<std::string> readText(AudioHardware& hardware, AudioObjectID device,
                                    std::uint32_t selector) {
    std::optional<std::string> text;
    if (hardware.getPropertyString(device, globalAddress(selector), text) != 0) return std::nullopt;
    return text;
}

std::vector<AudioObjectID> streams(AudioHardware& hardware, AudioObjectID device,
                                   std::uint32_t scope) {
    return LiveAudioDevices::readObjectList(hardware, device,
                                            {AudioSelector::streams, scope, AudioElement::main},
                                            "read device streams");
}

// The device as listed, or nothing when it went away meanwhile or is neither a source nor a
// sink.
std::optional<std::pair<bool, AudioDeviceList::Device>> readDevice(AudioHardware& hardware,
                                                                   AudioObjectID id) {
    try {
        const auto inputs = streams(hardware, id, AudioScope::input);
        const auto outputs = streams(hardware, id, AudioScope::output);
        if (inputs.empty() == outputs.empty()) return std::nullopt;
        AudioDeviceList::Device device;
        device.id = id;
        device.name = readText(hardware, id, AudioSelector::deviceUID).value_or("");
        device.description = readText(hardware, id, AudioSelector::name).value_or("");
        device.sampleRate = LiveAudioDevices::readFixed<double>(
            hardware, id, AudioSelector::nominalSampleRate, "read device sample rate");
        const auto format = LiveAudioDevices::readFixed<AudioStreamBasicDescription>(
            hardware, inputs.empty() ? outputs.front() : inputs.front(),
            AudioSelector::virtualFormat, "read stream format");
        device.channels = format.mChannelsPerFrame;
        if (device.name.empty()) return std::nullopt;
        return std::pair{inputs.empty(), device};
    } catch (const LiveAudioDevices::ReadError&) {
        return std::nullopt;
    }
}

AudioObjectID defaultDevice(AudioHardware& hardware, std::uint32_t selector) {
    try {
        return LiveAudioDevices::readFixed<AudioObjectID>(hardware, kAudioObjectSystemObject,
                                                          selector, "read default device");
    } catch (const LiveAudioDevices::ReadError&) {
        return kAudioObjectUnknown;  // a server without that default
    }
}

}  // namespace

AudioDeviceChoiceError::AudioDeviceChoiceError(Case value)
    : TypedError(std::move(value), &describe) {}

AudioDeviceList AudioDeviceList::read(AudioHardware& hardware) {
    std::vector<AudioObjectID> ids;
    try {
        ids = LiveAudioDevices::readObjectList(hardware, kAudioObjectSystemObject,
                                               globalAddress(AudioSelector::devices),
                                               "read the device list");
    } catch (const LiveAudioDevices::ReadError& error) {
        const bool noServer = error.status() == ServerError::connectionRefused;
        throw AudioDeviceChoiceError(AudioDeviceChoiceError::Unreadable{
            noServer ? "no sound server answers" : "the server's answer was not understood"});
    }
    const AudioObjectID defaultSource = defaultDevice(hardware, AudioSelector::defaultInputDevice);
    const AudioObjectID defaultSink = defaultDevice(hardware, AudioSelector::defaultOutputDevice);
    AudioDeviceList list;
    for (const AudioObjectID id : ids) {
        auto entry = readDevice(hardware, id);
        if (!entry) continue;
        auto& [isSink, device] = *entry;
        device.isDefault = id == (isSink ? defaultSink : defaultSource);
        (isSink ? list.sinks : list.sources).push_back(std::move(device));
    }
    return list;
}

const AudioDeviceList::Device& AudioDeviceList::find(bool isSink, std::string_view text) const {
    const auto& devices = isSink ? sinks : sources;
    for (const auto& device : devices) {
        if (device.name == text) return device;
    }
    if (isSink && text.ends_with(".monitor")) {
        const auto sink = text.substr(0, text.size() - std::string_view(".monitor").size());
        for (const auto& device : devices) {
            if (device.name == sink) return device;
        }
    }
    std::vector<const Device*> described;
    for (const auto& device : devices) {
        if (device.description == text) described.push_back(&device);
    }
    if (described.size() == 1) return *described.front();
    if (described.empty()) {
        throw AudioDeviceChoiceError(AudioDeviceChoiceError::NotFound{isSink, std::string(text)});
    }
    AudioDeviceChoiceError::Ambiguous ambiguous{isSink, std::string(text), {}};
    for (const auto* device : described) ambiguous.serverNames.push_back(device->name);
    throw AudioDeviceChoiceError(std::move(ambiguous));
}

}  // namespace talmeric
