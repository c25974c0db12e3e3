// The JSON form of the device-watch records: writing a journal line and reading one back.
#include <cmath>
#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

namespace talmeric {
namespace {

using Json = nlohmann::json;

// Where a value sits in a record ("sources[0].format.channels"). Lives on the stack while
// a record is walked and is spelled out only for an error message, so a line costs no
// string building unless it fails.
struct KeyPath {
    const KeyPath* parent = nullptr;
    const char* key = nullptr;  // null for an array element
    std::size_t index = 0;

    std::string text() const {
        if (parent == nullptr) return key != nullptr ? key : "";
        const std::string prefix = parent->text();
        if (key == nullptr) return prefix + "[" + std::to_string(index) + "]";
        return prefix.empty() ? std::string(key) : prefix + "." + key;
    }
};

// The root of a record: no key of its own.
const KeyPath root{};

// Every record's writer and reader, declared up front so that the templates for arrays and
// optionals below find them.
#define TALMERIC_DECLARE_RECORD(Record)                    \
    Json toJSON(const Record& value, const KeyPath& path); \
    void read(const Json& value, const KeyPath& path, Record& out);
TALMERIC_DECLARE_RECORD(DeviceWatchDevice)
TALMERIC_DECLARE_RECORD(DeviceWatchDevices)
TALMERIC_DECLARE_RECORD(DeviceWatchMicActivity)
TALMERIC_DECLARE_RECORD(DeviceWatchFormat)
TALMERIC_DECLARE_RECORD(DeviceWatchInputStreamFormat)
TALMERIC_DECLARE_RECORD(DeviceWatchSystemFrequency)
TALMERIC_DECLARE_RECORD(DeviceWatchOutputProcess)
TALMERIC_DECLARE_RECORD(DeviceWatchSourceSnapshot)
TALMERIC_DECLARE_RECORD(DeviceWatchSignalWindow)
TALMERIC_DECLARE_RECORD(DeviceWatchEvent)
#undef TALMERIC_DECLARE_RECORD

// ---- Writing ----

Json toJSON(const std::string& value, const KeyPath&) {
    return value;
}
Json toJSON(bool value, const KeyPath&) {
    return value;
}

template <std::integral Integer>
requires(!std::same_as<Integer, bool>) Json toJSON(Integer value, const KeyPath&) {
    return value;  // stored as a signed or unsigned 64-bit integer, never through a double
}

Json toJSON(double value, const KeyPath& path) {
    // The library would write NaN and infinities as null, which reads back as "absent".
    if (!std::isfinite(value)) {
        throw DeviceWatchJSONError::encoding("key \"" + path.text() + "\" is not a finite number");
    }
    return value;
}

template <typename Element>
Json toJSON(const std::vector<Element>& values, const KeyPath& path) {
    Json array = Json::array();
    for (std::size_t index = 0; index < values.size(); ++index) {
        array.push_back(toJSON(values[index], KeyPath{&path, nullptr, index}));
    }
    return array;
}

// Writes the members of one record; the library keeps an object in a std::map, so the keys
// come out in ascending byte order.
class ObjectWriter {
  public:
    explicit ObjectWriter(const KeyPath& path) : path_(path) {}

    template <typename Value>
    ObjectWriter& put(const char* key, const Value& value) {
        object_[key] = toJSON(value, KeyPath{&path_, key});
        return *this;
    }
    template <typename Value>
    ObjectWriter& put(const char* key, const std::optional<Value>& value) {
        if (value) put(key, *value);
        return *this;
    }
    Json take() { return std::move(object_); }

  private:
    const KeyPath& path_;
    Json object_ = Json::object();
};

Json toJSON(const DeviceWatchDevice& device, const KeyPath& path) {
    return ObjectWriter(path)
        .put("id", device.id)
        .put("uid", device.uid)
        .put("name", device.name)
        .put("nominalSampleRate", device.nominalSampleRate)
        .put("isAlive", device.isAlive)
        .put("error", device.error)
        .take();
}

Json toJSON(const DeviceWatchDevices& devices, const KeyPath& path) {
    return ObjectWriter(path)
        .put("input", devices.input)
        .put("output", devices.output)
        .put("systemOutput", devices.systemOutput)
        .take();
}

Json toJSON(const DeviceWatchMicActivity& activity, const KeyPath& path) {
    return ObjectWriter(path)
        .put("status", activity.status)
        .put("applications", activity.applications)
        .take();
}

Json toJSON(const DeviceWatchFormat& format, const KeyPath& path) {
    return ObjectWriter(path)
        .put("sampleRate", format.sampleRate)
        .put("channels", format.channels)
        .put("formatID", format.formatID)
        .put("formatFlags", format.formatFlags)
        .put("callbackBufferFrames", format.callbackBufferFrames)
        .put("ringFrameCapacity", format.ringFrameCapacity)
        .take();
}

Json toJSON(const DeviceWatchInputStreamFormat& stream, const KeyPath& path) {
    return ObjectWriter(path)
        .put("id", stream.id)
        .put("sampleRate", stream.sampleRate)
        .put("channels", stream.channels)
        .put("isSelected", stream.isSelected)
        .take();
}

Json toJSON(const DeviceWatchSystemFrequency& frequency, const KeyPath& path) {
    return ObjectWriter(path)
        .put("tapSampleRate", frequency.tapSampleRate)
        .put("aggregateNominalSampleRate", frequency.aggregateNominalSampleRate)
        .put("selectedSampleRate", frequency.selectedSampleRate)
        .put("inputStreams", frequency.inputStreams)
        .put("error", frequency.error)
        .take();
}

Json toJSON(const DeviceWatchOutputProcess& process, const KeyPath& path) {
    return ObjectWriter(path).put("pid", process.pid).put("bundleID", process.bundleID).take();
}

Json toJSON(const DeviceWatchSourceSnapshot& snapshot, const KeyPath& path) {
    return ObjectWriter(path)
        .put("source", snapshot.source)
        .put("composition", snapshot.composition)
        .put("generation", snapshot.generation)
        .put("format", snapshot.format)
        .put("voiceProcessingEnabled", snapshot.voiceProcessingEnabled)
        .put("systemFrequency", snapshot.systemFrequency)
        .put("blockCount", snapshot.blockCount)
        .put("frameCount", snapshot.frameCount)
        .put("firstBlockHostTime", snapshot.firstBlockHostTime)
        .put("lastBlockHostTime", snapshot.lastBlockHostTime)
        .put("lastBlockEndHostTime", snapshot.lastBlockEndHostTime)
        .put("currentSampleRate", snapshot.currentSampleRate)
        .put("maxInterblockGapSeconds", snapshot.maxInterblockGapSeconds)
        .put("overflowCount", snapshot.overflowCount)
        .take();
}

Json toJSON(const DeviceWatchSignalWindow& window, const KeyPath& path) {
    return ObjectWriter(path)
        .put("source", window.source)
        .put("composition", window.composition)
        .put("generation", window.generation)
        .put("frameCount", window.frameCount)
        .put("chunkCount", window.chunkCount)
        .put("peakDBFS", window.peakDBFS)
        .put("rmsDBFS", window.rmsDBFS)
        .put("isDigitalSilence", window.isDigitalSilence)
        .put("realSampleRate", window.realSampleRate)
        .put("firstChunkHostTime", window.firstChunkHostTime)
        .put("lastChunkHostTime", window.lastChunkHostTime)
        .put("systemFrequency", window.systemFrequency)
        .take();
}

Json toJSON(const DeviceWatchEvent& event, const KeyPath& path) {
    return ObjectWriter(path)
        .put("schemaVersion", event.schemaVersion)
        .put("sequence", event.sequence)
        .put("hostTime", event.hostTime)
        .put("elapsedSeconds", event.elapsedSeconds)
        .put("event", event.event)
        .put("pass", event.pass)
        .put("micMode", event.micMode)
        .put("switchID", event.switchID)
        .put("source", event.source)
        .put("composition", event.composition)
        .put("generation", event.generation)
        .put("roles", event.roles)
        .put("message", event.message)
        .put("devices", event.devices)
        .put("micActivity", event.micActivity)
        .put("sources", event.sources)
        .put("lifecycleStep", event.lifecycleStep)
        .put("lifecycleDurationMs", event.lifecycleDurationMs)
        .put("lifecycleResult", event.lifecycleResult)
        .put("drainGapSeconds", event.drainGapSeconds)
        .put("signalWindows", event.signalWindows)
        .put("outputProcesses", event.outputProcesses)
        .take();
}

// The journal reader breaks lines at U+0085, U+2028 and U+2029 as well as at line feeds,
// and the library writes those three raw inside strings. Escaping them keeps a device name
// or message that holds one from splitting its line. In well-formed UTF-8 these byte
// sequences stand only for these characters, and keys are ASCII, so this touches strings
// only.
std::string escapingUnicodeLineBreaks(std::string text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte == 0xC2 && index + 1 < text.size() &&
            static_cast<unsigned char>(text[index + 1]) == 0x85) {
            result += "\\u0085";
            index += 1;
        } else if (byte == 0xE2 && index + 2 < text.size() &&
                   static_cast<unsigned char>(text[index + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[index + 2]) & 0xFE) == 0xA8) {
            result += static_cast<unsigned char>(text[index + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            index += 2;
        } else {
            result.push_back(text[index]);
        }
    }
    return result;
}

// ---- Reading ----

[[noreturn]] void fail(const KeyPath& path, std::string_view problem) {
    throw DeviceWatchJSONError::decoding("key \"" + path.text() + "\" " + std::string(problem));
}

void expectObject(const Json& value, const KeyPath& path) {
    if (!value.is_object()) fail(path, "is not an object");
}

void read(const Json& value, const KeyPath& path, std::string& out) {
    if (!value.is_string()) fail(path, "is not a string");
    out = value.get_ref<const std::string&>();
}

void read(const Json& value, const KeyPath& path, bool& out) {
    if (!value.is_boolean()) fail(path, "is not a Boolean");
    out = value.get<bool>();
}

void read(const Json& value, const KeyPath& path, double& out) {
    if (!value.is_number()) fail(path, "is not a number");
    out = value.get<double>();
}

// Integers must be written as integers: 3.0 or 1e3 is rejected rather than rounded.
template <std::integral Integer>
requires(!std::same_as<Integer, bool>) void read(const Json& value, const KeyPath& path,
                                                 Integer& out) {
    using Limits = std::numeric_limits<Integer>;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(Limits::max())) fail(path, "is out of range");
        out = static_cast<Integer>(number);
    } else if (value.is_number_integer()) {  // negative: the parser keeps others unsigned
        const auto number = value.get<std::int64_t>();
        if constexpr (Limits::is_signed) {
            if (number < static_cast<std::int64_t>(Limits::min())) fail(path, "is out of range");
            out = static_cast<Integer>(number);
        } else {
            fail(path, "is negative");
        }
    } else {
        fail(path, "is not an integer");
    }
}

template <typename Element>
void read(const Json& value, const KeyPath& path, std::vector<Element>& out) {
    if (!value.is_array()) fail(path, "is not an array");
    out.clear();
    out.reserve(value.size());
    std::size_t index = 0;
    for (const Json& element : value) {
        read(element, KeyPath{&path, nullptr, index++}, out.emplace_back());
    }
}

// Reads the members of one record. A null counts as a missing key.
class ObjectReader {
  public:
    ObjectReader(const Json& value, const KeyPath& path) : object_(value), path_(path) {
        expectObject(value, path);
    }

    template <typename Value>
    const ObjectReader& get(const char* key, Value& out) const {
        const KeyPath path{&path_, key};
        const Json* value = member(key);
        if (value == nullptr) {
            throw DeviceWatchJSONError::decoding("missing key \"" + path.text() + "\"");
        }
        read(*value, path, out);
        return *this;
    }
    template <typename Value>
    const ObjectReader& get(const char* key, std::optional<Value>& out) const {
        const Json* value = member(key);
        if (value == nullptr) {
            out.reset();
        } else {
            read(*value, KeyPath{&path_, key}, out.emplace());
        }
        return *this;
    }

  private:
    const Json* member(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    const Json& object_;
    const KeyPath& path_;
};

void read(const Json& value, const KeyPath& path, DeviceWatchDevice& out) {
    ObjectReader(value, path)
        .get("id", out.id)
        .get("uid", out.uid)
        .get("name", out.name)
        .get("nominalSampleRate", out.nominalSampleRate)
        .get("isAlive", out.isAlive)
        .get("error", out.error);
}

void read(const Json& value, const KeyPath& path, DeviceWatchDevices& out) {
    ObjectReader(value, path)
        .get("input", out.input)
        .get("output", out.output)
        .get("systemOutput", out.systemOutput);
}

void read(const Json& value, const KeyPath& path, DeviceWatchMicActivity& out) {
    ObjectReader(value, path).get("status", out.status).get("applications", out.applications);
}

void read(const Json& value, const KeyPath& path, DeviceWatchFormat& out) {
    ObjectReader(value, path)
        .get("sampleRate", out.sampleRate)
        .get("channels", out.channels)
        .get("formatID", out.formatID)
        .get("formatFlags", out.formatFlags)
        .get("callbackBufferFrames", out.callbackBufferFrames)
        .get("ringFrameCapacity", out.ringFrameCapacity);
}

void read(const Json& value, const KeyPath& path, DeviceWatchInputStreamFormat& out) {
    ObjectReader(value, path)
        .get("id", out.id)
        .get("sampleRate", out.sampleRate)
        .get("channels", out.channels)
        .get("isSelected", out.isSelected);
}

void read(const Json& value, const KeyPath& path, DeviceWatchSystemFrequency& out) {
    ObjectReader(value, path)
        .get("tapSampleRate", out.tapSampleRate)
        .get("aggregateNominalSampleRate", out.aggregateNominalSampleRate)
        .get("selectedSampleRate", out.selectedSampleRate)
        .get("inputStreams", out.inputStreams)
        .get("error", out.error);
}

void read(const Json& value, const KeyPath& path, DeviceWatchOutputProcess& out) {
    ObjectReader(value, path).get("pid", out.pid).get("bundleID", out.bundleID);
}

void read(const Json& value, const KeyPath& path, DeviceWatchSourceSnapshot& out) {
    ObjectReader(value, path)
        .get("source", out.source)
        .get("composition", out.composition)
        .get("generation", out.generation)
        .get("format", out.format)
        .get("voiceProcessingEnabled", out.voiceProcessingEnabled)
        .get("systemFrequency", out.systemFrequency)
        .get("blockCount", out.blockCount)
        .get("frameCount", out.frameCount)
        .get("firstBlockHostTime", out.firstBlockHostTime)
        .get("lastBlockHostTime", out.lastBlockHostTime)
        .get("lastBlockEndHostTime", out.lastBlockEndHostTime)
        .get("currentSampleRate", out.currentSampleRate)
        .get("maxInterblockGapSeconds", out.maxInterblockGapSeconds)
        .get("overflowCount", out.overflowCount);
}

void read(const Json& value, const KeyPath& path, DeviceWatchSignalWindow& out) {
    ObjectReader(value, path)
        .get("source", out.source)
        .get("composition", out.composition)
        .get("generation", out.generation)
        .get("frameCount", out.frameCount)
        .get("chunkCount", out.chunkCount)
        .get("peakDBFS", out.peakDBFS)
        .get("rmsDBFS", out.rmsDBFS)
        .get("isDigitalSilence", out.isDigitalSilence)
        .get("realSampleRate", out.realSampleRate)
        .get("firstChunkHostTime", out.firstChunkHostTime)
        .get("lastChunkHostTime", out.lastChunkHostTime)
        .get("systemFrequency", out.systemFrequency);
}

void read(const Json& value, const KeyPath& path, DeviceWatchEvent& out) {
    ObjectReader(value, path)
        .get("schemaVersion", out.schemaVersion)
        .get("sequence", out.sequence)
        .get("hostTime", out.hostTime)
        .get("elapsedSeconds", out.elapsedSeconds)
        .get("event", out.event)
        .get("pass", out.pass)
        .get("micMode", out.micMode)
        .get("switchID", out.switchID)
        .get("source", out.source)
        .get("composition", out.composition)
        .get("generation", out.generation)
        .get("roles", out.roles)
        .get("message", out.message)
        .get("devices", out.devices)
        .get("micActivity", out.micActivity)
        .get("sources", out.sources)
        .get("lifecycleStep", out.lifecycleStep)
        .get("lifecycleDurationMs", out.lifecycleDurationMs)
        .get("lifecycleResult", out.lifecycleResult)
        .get("drainGapSeconds", out.drainGapSeconds)
        .get("signalWindows", out.signalWindows)
        .get("outputProcesses", out.outputProcesses);
}

// The library's message without its "[json.exception…]" tag and without the echo of the
// text it read: a hostile line should not be copied into an error message.
std::string parseFailure(const Json::exception& error) {
    std::string_view message = error.what();
    if (const auto tagEnd = message.find("] "); tagEnd != std::string_view::npos) {
        message.remove_prefix(tagEnd + 2);
    }
    if (message.starts_with("parse error")) {
        if (const auto colon = message.find(": "); colon != std::string_view::npos) {
            message.remove_prefix(colon + 2);
        }
    }
    if (const auto echo = message.find("; last read"); echo != std::string_view::npos) {
        message = message.substr(0, echo);
    }
    if (const auto* parseError = dynamic_cast<const Json::parse_error*>(&error)) {
        return "invalid JSON at byte " + std::to_string(parseError->byte) + ": " +
               std::string(message);
    }
    return "invalid JSON: " + std::string(message);
}

}  // namespace

std::string DeviceWatchEvent::jsonLine() const {
    const Json object = toJSON(*this, root);
    // Ill-formed UTF-8 in a string (a device name, say) becomes U+FFFD instead of an error:
    // the line must stay readable, and nothing else in it depends on those bytes.
    std::string line = escapingUnicodeLineBreaks(
        object.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
    line.push_back('\n');
    return line;
}

DeviceWatchEvent DeviceWatchEvent::fromJSONLine(std::string_view line) {
    Json document;
    try {
        document = Json::parse(line.data(), line.data() + line.size());
    } catch (const Json::exception& error) {
        throw DeviceWatchJSONError::decoding(parseFailure(error));
    }
    if (!document.is_object())
        throw DeviceWatchJSONError::decoding("the line is not a JSON object");
    DeviceWatchEvent event;
    read(document, root, event);
    return event;
}

}  // namespace talmeric
