#include "TalmericCapture/Devices/AudioDeviceList.hpp"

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

// The device as listed: the server's name, description and sample spec.
AudioDeviceList::Device listed(const ServerDeviceInfo& info, ServerObjectID defaultDevice) {
    return AudioDeviceList::Device{info.id,         info.name,     info.description,
                                   info.sampleRate, info.channels, info.id == defaultDevice};
}

}  // namespace

AudioDeviceChoiceError::AudioDeviceChoiceError(Case value)
    : TypedError(std::move(value), &describe) {}

AudioDeviceList AudioDeviceList::read(const SoundServer& server) {
    ServerSnapshot snapshot;
    if (const ServerErrorCode error = server.readSnapshot(snapshot)) {
        const bool noServer = error == ServerError::connectionRefused;
        throw AudioDeviceChoiceError(AudioDeviceChoiceError::Unreadable{
            noServer ? "no sound server answers" : "the server's answer was not understood"});
    }
    AudioDeviceList list;
    for (const auto& source : snapshot.sources) {
        // A monitor is recorded by naming its sink; an unnamed device cannot be chosen.
        if (source.isMonitor() || source.name.empty()) continue;
        list.sources.push_back(listed(source, snapshot.defaultSource));
    }
    for (const auto& sink : snapshot.sinks) {
        if (!sink.name.empty()) list.sinks.push_back(listed(sink, snapshot.defaultSink));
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
