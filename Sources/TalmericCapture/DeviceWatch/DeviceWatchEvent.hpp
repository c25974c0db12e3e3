#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TalmericCapture/Vocabulary/AudioOutputProcess.hpp"
#include "TalmericCapture/Vocabulary/CaptureFormat.hpp"
#include "TalmericCapture/Vocabulary/DefaultAudioDevices.hpp"
#include "TalmericCapture/Vocabulary/SystemCaptureRates.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The records of a device-watch journal (`events.jsonl`): one `DeviceWatchEvent` per line.
// All are plain values compared member by member. Their JSON form uses the member names as
// keys; absent optionals are left out, and a reader takes a missing key or a null as absent.

// Which applications use the microphone.
struct DeviceWatchMicActivity {
    std::string status;                     // "known" or "unknown"
    std::vector<std::string> applications;  // ascending; empty when the status is "unknown"

    bool operator==(const DeviceWatchMicActivity&) const = default;
};

// Counters of one capture source since it started.
struct DeviceWatchSourceSnapshot {
    std::string source;  // "microphone" or "systemAudio"
    std::optional<std::string> composition;
    std::int64_t generation = 0;
    std::optional<CaptureFormat> format;
    std::optional<bool> voiceProcessingEnabled;
    std::optional<SystemCaptureRates> systemFrequency;
    std::int64_t blockCount = 0;
    std::int64_t frameCount = 0;
    std::optional<HostTime> firstBlockHostTime;
    std::optional<HostTime> lastBlockHostTime;
    std::optional<HostTime> lastBlockEndHostTime;  // just after the latest chunk's last frame
    std::optional<double> currentSampleRate;
    double maxInterblockGapSeconds = 0;
    std::int64_t overflowCount = 0;

    bool operator==(const DeviceWatchSourceSnapshot&) const = default;
};

// The signal of one source since its previous window.
struct DeviceWatchSignalWindow {
    std::string source;
    std::optional<std::string> composition;
    std::int64_t generation = 0;
    std::int64_t frameCount = 0;
    std::int64_t chunkCount = 0;  // chunks with at least one frame
    double peakDBFS = -160;       // -160 when the peak is 0
    double rmsDBFS = -160;        // -160 when the RMS is 0
    bool isDigitalSilence = false;
    std::optional<double> realSampleRate;  // measured frame rate, Hz
    std::optional<HostTime> firstChunkHostTime;
    std::optional<HostTime> lastChunkHostTime;
    std::optional<SystemCaptureRates> systemFrequency;

    bool operator==(const DeviceWatchSignalWindow&) const = default;
};

// One journal line. `sequence`, `hostTime` and `elapsedSeconds` are set by the journal
// writer when the line is appended.
struct DeviceWatchEvent {
    std::int64_t schemaVersion = 1;  // the only version there is
    std::uint64_t sequence = 0;      // 1-based position in the journal
    HostTime hostTime = 0;
    double elapsedSeconds = 0;  // from the run's start to `hostTime`
    std::string event;
    std::string pass = "observe";  // the only pass there is
    std::optional<std::string> micMode;
    std::optional<std::int64_t> switchID;
    std::optional<std::string> source;
    std::optional<std::string> composition;
    std::optional<std::int64_t> generation;
    std::optional<std::vector<std::string>> roles;  // "input", "output", "systemOutput"; sorted
    std::optional<std::string> message;
    std::optional<DefaultAudioDevices> devices;
    std::optional<DeviceWatchMicActivity> micActivity;
    std::optional<std::vector<DeviceWatchSourceSnapshot>> sources;
    std::optional<std::string> lifecycleStep;  // "prepare", "start" or "stopCapture"
    std::optional<double> lifecycleDurationMs;
    std::optional<std::string> lifecycleResult;  // "success" or "failure"
    std::optional<double> drainGapSeconds;
    std::optional<std::vector<DeviceWatchSignalWindow>> signalWindows;
    std::optional<std::vector<AudioOutputProcess>> outputProcesses;

    bool operator==(const DeviceWatchEvent&) const = default;

    // The journal line: one compact JSON object with the keys of every object in ascending
    // byte order, "/" unescaped, followed by one line feed. Strings that are not UTF-8 are
    // written with U+FFFD in place of the ill-formed bytes, so the line is always valid.
    // Throws DeviceWatchJSONError (encoding) for a non-finite float: JSON has no form for it.
    std::string jsonLine() const;

    // Reads one line (surrounding white space allowed). Throws DeviceWatchJSONError
    // (decoding) when the text is not one JSON object, lacks a required key, or holds a value
    // of the wrong type or range.
    static DeviceWatchEvent fromJSONLine(std::string_view line);
};

// The cases of `DeviceWatchJSONError`: each with its reason, and the journal line when the
// error was located.
struct DeviceWatchJSONErrorCases {
    struct Encoding {
        std::string reason;
        std::optional<std::int64_t> lineNumber;
        bool operator==(const Encoding&) const = default;
    };
    struct Decoding {
        std::string reason;
        std::optional<std::int64_t> lineNumber;
        bool operator==(const Decoding&) const = default;
    };
    using Case = std::variant<Encoding, Decoding>;
};

// A record that has no JSON form, or a line that is not a valid record.
class DeviceWatchJSONError : public TypedError<DeviceWatchJSONError, DeviceWatchJSONErrorCases> {
  public:
    enum class Kind { encoding, decoding };

    explicit DeviceWatchJSONError(Case value);

    // "device-watch record cannot be written: <reason>"
    static DeviceWatchJSONError encoding(std::string reason);
    // "device-watch record does not decode: <reason>"
    static DeviceWatchJSONError decoding(std::string reason);
    // The same decoding failure, located: "device-watch journal line <n> does not decode:
    // <reason>".
    DeviceWatchJSONError atLine(std::int64_t lineNumber) const;

    Kind kind() const noexcept { return as<Encoding>() ? Kind::encoding : Kind::decoding; }
    const std::string& reason() const noexcept;
    const std::optional<std::int64_t>& lineNumber() const noexcept;
};

}  // namespace talmeric
