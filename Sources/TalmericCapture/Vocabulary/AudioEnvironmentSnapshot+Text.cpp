// The snapshot's log lines and the renderings of its fields.
#include <charconv>
#include <cstdio>
#include <system_error>

#include "TalmericCapture/Vocabulary/AudioEnvironmentSnapshot.hpp"
#include "TalmericLogging/ISO8601Timestamp.hpp"

namespace talmeric {

namespace {

using EnvironmentText = AudioEnvironmentSnapshot;

template <typename T>
std::string unavailableText(const EnvironmentText::Field<T>& field) {
    return "error(" + EnvironmentText::quoted(*field.reasonIfUnavailable()) + ")";
}

std::string render(const EnvironmentText::Field<std::string>& field) {
    const auto* value = field.valueIfPresent();
    return value != nullptr ? EnvironmentText::quoted(*value) : unavailableText(field);
}

// The shortest decimal that reads back as the same double, with ".0" for whole numbers.
std::string decimal(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    if (result.ec != std::errc()) return "nan";
    std::string decimalText(text, result.ptr);
    if (decimalText.find_first_not_of("-0123456789") == std::string::npos) decimalText += ".0";
    return decimalText;
}

std::string render(const EnvironmentText::Field<double>& field) {
    const auto* value = field.valueIfPresent();
    return value != nullptr ? decimal(*value) : unavailableText(field);
}

std::string render(const EnvironmentText::Field<bool>& field) {
    const auto* value = field.valueIfPresent();
    return value != nullptr ? (*value ? "true" : "false") : unavailableText(field);
}

std::string render(const EnvironmentText::Field<std::int64_t>& field) {
    const auto* value = field.valueIfPresent();
    return value != nullptr ? std::to_string(*value) : unavailableText(field);
}

// Four characters, most significant byte first; bytes outside printable ASCII become "?".
std::string renderTransport(const EnvironmentText::Field<std::uint32_t>& field) {
    const auto* value = field.valueIfPresent();
    return value != nullptr ? fourCCString(*value) : unavailableText(field);
}

std::string defaultLine(const char* role,
                        const EnvironmentText::Field<EnvironmentText::DefaultDevice>& field) {
    const std::string prefix = std::string("default ") + role;
    const auto* device = field.valueIfPresent();
    if (device == nullptr)
        return prefix + " error=" + EnvironmentText::quoted(*field.reasonIfUnavailable());
    return prefix + " id=" + std::to_string(device->id) + " name=" + render(device->name) +
           " uid=" + render(device->uid) + " transport=" + renderTransport(device->transport) +
           " rate=" + render(device->nominalSampleRate) + " alive=" + render(device->isAlive);
}

}  // namespace

std::string AudioEnvironmentSnapshot::quoted(const std::string& text) {
    std::string result = "\"";
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        switch (character) {
            case '\\':
                result += "\\\\";
                break;
            case '"':
                result += "\\\"";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\0':
                result += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
                    result += escape;
                } else {
                    result += character;
                }
        }
    }
    return result + "\"";
}

std::vector<std::string> AudioEnvironmentSnapshot::logLines() const {
    std::vector<std::string> lines;
    lines.push_back("audio environment startedAt=" + iso8601Timestamp(startedAt) +
                    " completedAt=" + iso8601Timestamp(completedAt));
    lines.push_back(defaultLine("input", defaultInput));
    lines.push_back(defaultLine("output", defaultOutput));
    lines.push_back(defaultLine("systemOutput", defaultSystemOutput));

    if (const auto* list = devices.valueIfPresent()) {
        lines.push_back("devices count=" + std::to_string(list->size()));
        for (const auto& device : *list) {
            lines.push_back("device id=" + std::to_string(device.id) +
                            " name=" + render(device.name) +
                            " transport=" + renderTransport(device.transport) +
                            " rate=" + render(device.nominalSampleRate) +
                            " inputStreams=" + render(device.inputStreamCount) +
                            " outputStreams=" + render(device.outputStreamCount));
        }
    } else {
        lines.push_back("devices error=" + quoted(*devices.reasonIfUnavailable()));
    }

    if (const auto* processes = microphoneProcesses.valueIfPresent()) {
        lines.push_back("microphoneProcesses count=" + std::to_string(processes->size()));
        for (const auto& process : *processes) {
            lines.push_back("microphoneProcess bundleID=" + quoted(process.bundleID) +
                            " pid=" + std::to_string(process.pid));
        }
    } else {
        lines.push_back("microphoneProcesses error=" +
                        quoted(*microphoneProcesses.reasonIfUnavailable()));
    }

    lines.push_back("microphoneMode preferred=" + preferredMicrophoneMode +
                    " active=" + activeMicrophoneMode);
    return lines;
}

}  // namespace talmeric
