// The JSON form of the device-watch records: writing a journal line and reading one back.
#include <cmath>
#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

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

// ---- The fields of every record ----
//
// One list per record, walked by the writer and by the reader alike, so that a key is named
// once. `Record` is the record itself (reading) or its const form (writing); `field` is
// called with each key and member in turn.

template <typename Record, typename Type>
concept RecordOf = std::same_as<std::remove_const_t<Record>, Type>;

template <RecordOf<AudioDeviceInfo> Record, typename Field>
void forEachField(Record& device, Field&& field) {
    field("id", device.id);
    field("uid", device.uid);
    field("name", device.name);
    field("nominalSampleRate", device.nominalSampleRate);
    field("isAlive", device.isAlive);
    field("error", device.error);
}

template <RecordOf<DefaultAudioDevices> Record, typename Field>
void forEachField(Record& devices, Field&& field) {
    field("input", devices.input);
    field("output", devices.output);
    field("systemOutput", devices.systemOutput);
}

template <RecordOf<DeviceWatchMicActivity> Record, typename Field>
void forEachField(Record& activity, Field&& field) {
    field("status", activity.status);
    field("applications", activity.applications);
}

template <RecordOf<CaptureFormat> Record, typename Field>
void forEachField(Record& format, Field&& field) {
    field("sampleRate", format.sampleRate);
    field("channels", format.channels);
    field("formatID", format.formatID);
    field("formatFlags", format.formatFlags);
    field("callbackBufferFrames", format.callbackBufferFrames);
    field("ringFrameCapacity", format.ringFrameCapacity);
}

template <RecordOf<SystemCaptureStream> Record, typename Field>
void forEachField(Record& stream, Field&& field) {
    field("id", stream.id);
    field("sampleRate", stream.sampleRate);
    field("channels", stream.channels);
    field("isSelected", stream.isSelected);
}

template <RecordOf<SystemCaptureRates> Record, typename Field>
void forEachField(Record& frequency, Field&& field) {
    field("tapSampleRate", frequency.tapSampleRate);
    field("aggregateNominalSampleRate", frequency.aggregateNominalSampleRate);
    field("selectedSampleRate", frequency.selectedSampleRate);
    field("inputStreams", frequency.inputStreams);
    field("error", frequency.error);
}

template <RecordOf<AudioOutputProcess> Record, typename Field>
void forEachField(Record& process, Field&& field) {
    field("pid", process.pid);
    field("bundleID", process.bundleID);
}

template <RecordOf<DeviceWatchSourceSnapshot> Record, typename Field>
void forEachField(Record& snapshot, Field&& field) {
    field("source", snapshot.source);
    field("composition", snapshot.composition);
    field("generation", snapshot.generation);
    field("format", snapshot.format);
    field("voiceProcessingEnabled", snapshot.voiceProcessingEnabled);
    field("systemFrequency", snapshot.systemFrequency);
    field("blockCount", snapshot.blockCount);
    field("frameCount", snapshot.frameCount);
    field("firstBlockHostTime", snapshot.firstBlockHostTime);
    field("lastBlockHostTime", snapshot.lastBlockHostTime);
    field("lastBlockEndHostTime", snapshot.lastBlockEndHostTime);
    field("currentSampleRate", snapshot.currentSampleRate);
    field("maxInterblockGapSeconds", snapshot.maxInterblockGapSeconds);
    field("overflowCount", snapshot.overflowCount);
}

template <RecordOf<DeviceWatchSignalWindow> Record, typename Field>
void forEachField(Record& window, Field&& field) {
    field("source", window.source);
    field("composition", window.composition);
    field("generation", window.generation);
    field("frameCount", window.frameCount);
    field("chunkCount", window.chunkCount);
    field("peakDBFS", window.peakDBFS);
    field("rmsDBFS", window.rmsDBFS);
    field("isDigitalSilence", window.isDigitalSilence);
    field("realSampleRate", window.realSampleRate);
    field("firstChunkHostTime", window.firstChunkHostTime);
    field("lastChunkHostTime", window.lastChunkHostTime);
    field("systemFrequency", window.systemFrequency);
}

template <RecordOf<DeviceWatchEvent> Record, typename Field>
void forEachField(Record& event, Field&& field) {
    field("schemaVersion", event.schemaVersion);
    field("sequence", event.sequence);
    field("hostTime", event.hostTime);
    field("elapsedSeconds", event.elapsedSeconds);
    field("event", event.event);
    field("pass", event.pass);
    field("micMode", event.micMode);
    field("switchID", event.switchID);
    field("source", event.source);
    field("composition", event.composition);
    field("generation", event.generation);
    field("roles", event.roles);
    field("message", event.message);
    field("devices", event.devices);
    field("micActivity", event.micActivity);
    field("sources", event.sources);
    field("lifecycleStep", event.lifecycleStep);
    field("lifecycleDurationMs", event.lifecycleDurationMs);
    field("lifecycleResult", event.lifecycleResult);
    field("drainGapSeconds", event.drainGapSeconds);
    field("signalWindows", event.signalWindows);
    field("outputProcesses", event.outputProcesses);
}

// A field visitor that does nothing, to tell the records from other types.
struct IgnoredField {
    template <typename Value>
    void operator()(const char*, Value&) const {}
};

// A type with a field list above.
template <typename Record>
concept FieldRecord = requires(Record& record, IgnoredField ignored) {
    forEachField(record, ignored);
};

// Records and arrays are written and read by the templates below, declared up front so that
// the writers and readers of their members find them.
template <FieldRecord Record>
Json toJSON(const Record& record, const KeyPath& path);
template <typename Element>
Json toJSON(const std::vector<Element>& values, const KeyPath& path);
template <FieldRecord Record>
void read(const Json& value, const KeyPath& path, Record& out);
template <typename Element>
void read(const Json& value, const KeyPath& path, std::vector<Element>& out);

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
    // One field of a record walk.
    template <typename Value>
    void operator()(const char* key, const Value& value) {
        put(key, value);
    }
    Json take() { return std::move(object_); }

  private:
    const KeyPath& path_;
    Json object_ = Json::object();
};

template <FieldRecord Record>
Json toJSON(const Record& record, const KeyPath& path) {
    ObjectWriter writer(path);
    forEachField(record, writer);
    return writer.take();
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
    // One field of a record walk.
    template <typename Value>
    void operator()(const char* key, Value& out) const {
        get(key, out);
    }

  private:
    const Json* member(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    const Json& object_;
    const KeyPath& path_;
};

template <FieldRecord Record>
void read(const Json& value, const KeyPath& path, Record& out) {
    forEachField(out, ObjectReader(value, path));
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
