#include "TalmericCaptureCLI/DeviceListing.hpp"

#include <algorithm>
#include <cmath>

#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric::DeviceListing {

namespace {

std::string padded(const std::string& text, std::size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string format(const AudioDeviceList::Device& device) {
    const auto rate = static_cast<long long>(std::llround(device.sampleRate));
    return std::to_string(rate) + " Hz  " + std::to_string(device.channels) +
           (device.channels == 1 ? " channel" : " channels");
}

void append(std::vector<std::string>& lines, const std::vector<AudioDeviceList::Device>& devices,
            std::size_t nameWidth, std::size_t descriptionWidth) {
    if (devices.empty()) lines.emplace_back("  (none)");
    for (const auto& device : devices) {
        lines.push_back(std::string(device.isDefault ? "* " : "  ") +
                        padded(device.name, nameWidth) + "  " +
                        padded(device.description, descriptionWidth) + "  " + format(device));
    }
}

}  // namespace

std::vector<std::string> lines(const AudioDeviceList& devices) {
    // One column width for both lists, so that they read as one table.
    std::size_t nameWidth = 0;
    std::size_t descriptionWidth = 0;
    for (const auto* list : {&devices.sources, &devices.sinks}) {
        for (const auto& device : *list) {
            nameWidth = std::max(nameWidth, device.name.size());
            descriptionWidth = std::max(descriptionWidth, device.description.size());
        }
    }
    std::vector<std::string> lines{"Microphones (sources), for --mic-device:"};
    append(lines, devices.sources, nameWidth, descriptionWidth);
    lines.emplace_back("Output devices (sinks, what they play is recorded), for --system-device:");
    append(lines, devices.sinks, nameWidth, descriptionWidth);
    lines.emplace_back("(* the default)");
    return lines;
}

AudioDeviceList readLive() {
    return AudioDeviceList::read(PulseAudioHardware::shared());
}

}  // namespace talmeric::DeviceListing
