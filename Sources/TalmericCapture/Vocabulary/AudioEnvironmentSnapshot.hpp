#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TalmericCapture/Vocabulary/MicActiveProcess.hpp"
#include "TalmericPlatform/AudioHardwareTypes.hpp"

namespace talmeric {

struct AudioDeviceMonitorAPI;
class MicProcessReading;

// The machine's audio setup at one moment, for a log: the three default devices, every
// device with its stream counts, the processes that hold the microphone and the microphone
// modes. Capturing never fails as a whole: each piece that cannot be read keeps the reason
// in its place (Activity/AudioEnvironmentSnapshot+Capture.cpp, beside the readers), and the
// result renders as a fixed set of log lines (AudioEnvironmentSnapshot+Text.cpp).
struct AudioEnvironmentSnapshot {
    // A value that was read, or the reason it could not be read: a failed read keeps its
    // reason instead of failing the whole snapshot. Equal when the case and content match.
    template <typename T>
    class Field {
      public:
        static Field value(T value) { return Field(std::in_place_index<0>, std::move(value)); }
        static Field unavailable(std::string reason) {
            return Field(std::in_place_index<1>, std::move(reason));
        }

        bool isValue() const noexcept { return storage_.index() == 0; }
        // The value, or null when unavailable.
        const T* valueIfPresent() const noexcept { return std::get_if<0>(&storage_); }
        // The reason, or null when a value is present.
        const std::string* reasonIfUnavailable() const noexcept {
            return std::get_if<1>(&storage_);
        }

        bool operator==(const Field&) const = default;

      private:
        template <std::size_t Index, typename U>
        Field(std::in_place_index_t<Index> index, U&& content)
            : storage_(index, std::forward<U>(content)) {}

        std::variant<T, std::string> storage_;
    };

    struct DefaultDevice {
        AudioObjectID id = kAudioObjectUnknown;
        Field<std::string> name = Field<std::string>::unavailable("");
        Field<std::string> uid = Field<std::string>::unavailable("");
        Field<std::uint32_t> transport = Field<std::uint32_t>::unavailable("");
        Field<double> nominalSampleRate = Field<double>::unavailable("");
        Field<bool> isAlive = Field<bool>::unavailable("");
        bool operator==(const DefaultDevice&) const = default;
    };

    struct Device {
        AudioObjectID id = kAudioObjectUnknown;
        Field<std::string> name = Field<std::string>::unavailable("");
        Field<std::uint32_t> transport = Field<std::uint32_t>::unavailable("");
        Field<double> nominalSampleRate = Field<double>::unavailable("");
        Field<std::int64_t> inputStreamCount = Field<std::int64_t>::unavailable("");
        Field<std::int64_t> outputStreamCount = Field<std::int64_t>::unavailable("");
        bool operator==(const Device&) const = default;
    };

    // The platform's preferred and active microphone modes, as text.
    struct MicrophoneModes {
        std::string preferred;
        std::string active;
    };

    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point completedAt;
    Field<DefaultDevice> defaultInput = Field<DefaultDevice>::unavailable("");
    Field<DefaultDevice> defaultOutput = Field<DefaultDevice>::unavailable("");
    Field<DefaultDevice> defaultSystemOutput = Field<DefaultDevice>::unavailable("");
    Field<std::vector<Device>> devices = Field<std::vector<Device>>::unavailable("");
    // Sorted by identifier, then pid; this process included.
    Field<std::vector<MicActiveProcess>> microphoneProcesses =
        Field<std::vector<MicActiveProcess>>::unavailable("");
    std::string preferredMicrophoneMode;
    std::string activeMicrophoneMode;

    // The live sound server, the platform's process reader, and the fixed texts of a platform
    // without microphone modes. Blocks the calling thread while it reads; never throws.
    static AudioEnvironmentSnapshot capture();
    // The same over any device table and process reader. Never throws: every failed read
    // becomes `unavailable` with the failure's description.
    static AudioEnvironmentSnapshot capture(
        const AudioDeviceMonitorAPI& api, std::shared_ptr<const MicProcessReading> processReader,
        const std::function<MicrophoneModes()>& microphoneModes);

    // The microphone-mode text: 0 "standard(0)", 1 "wideSpectrum(1)", 2 "voiceIsolation(2)",
    // any other n "unknown(n)".
    static std::string microphoneModeDescription(std::int64_t mode);
    // Linux has no system-wide microphone modes; both are reported as this.
    static constexpr const char* unsupportedMicrophoneMode = "unsupported";

    // The snapshot as log lines: the time stamps, the three defaults, the devices, the
    // microphone processes and the modes, in that order.
    std::vector<std::string> logLines() const;
    // `text` as a source-code string literal: in double quotes, with backslash, double quote
    // and control characters escaped by a backslash.
    static std::string quoted(const std::string& text);
};

}  // namespace talmeric
