#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace talmeric {
namespace {

constexpr std::uint64_t maxUInt64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t minInt64 = std::numeric_limits<std::int64_t>::min();
// 2^53 + 1 is the first whole number a double cannot hold: 9007199254740993 would round to
// 9007199254740992. A host time that passes through a double on its way out or in therefore fails
// the comparisons below.
constexpr HostTime beyondDoubles = (HostTime{1} << 53) + 1;

std::uint32_t maxUInt32() {
    return std::numeric_limits<std::uint32_t>::max();
}

SystemCaptureRates everyFrequencyField() {
    return SystemCaptureRates{44100,
                              48000.000000001,
                              0.1,
                              {{75, 48000, 2, true}, {maxUInt32(), 5e-324, 1, false}},
                              "tap format could not be read"};
}

// Every member of every record set, at the edges of their ranges.
DeviceWatchEvent everyField() {
    DeviceWatchEvent event;
    event.schemaVersion = minInt64;
    event.sequence = maxUInt64;
    event.hostTime = maxUInt64 - 1;
    event.elapsedSeconds = 86400.123456789;
    event.event = "defaultsChanged";
    event.pass = "observe";
    event.micMode = "raw";
    event.switchID = minInt64;
    event.source = "systemAudio";
    event.composition = "built-in-output";
    event.generation = std::numeric_limits<std::int64_t>::max();
    event.roles = {"input", "output", "systemOutput"};
    event.message = "stream \"A\"\\B\t\u00e9\u6f22";
    event.devices = DefaultAudioDevices{
        {maxUInt32(), "alsa_input.usb", "Yeti", 48000, true, std::nullopt},
        {0, "", "", -0.0, false, "default output could not be read"},
        {},
    };
    event.micActivity = DeviceWatchMicActivity{"known", {"com.microsoft.teams2", "us.zoom.xos"}};

    DeviceWatchSourceSnapshot snapshot;
    snapshot.source = "systemAudio";
    snapshot.composition = "tap-only";
    snapshot.generation = -3;
    snapshot.format = CaptureFormat{48000, 2, 0x6C70636D, maxUInt32(), 512, minInt64};
    snapshot.voiceProcessingEnabled = false;
    snapshot.systemFrequency = everyFrequencyField();
    snapshot.blockCount = 1;
    snapshot.frameCount = 1024;
    snapshot.firstBlockHostTime = beyondDoubles;
    snapshot.lastBlockHostTime = beyondDoubles + 2;
    snapshot.lastBlockEndHostTime = maxUInt64;
    snapshot.currentSampleRate = 44100;
    snapshot.maxInterblockGapSeconds = 1e-9;
    snapshot.overflowCount = 7;
    event.sources = {snapshot, DeviceWatchSourceSnapshot{}};

    event.lifecycleStep = "stopCapture";
    event.lifecycleDurationMs = 0.5;
    event.lifecycleResult = "failure";
    event.drainGapSeconds = 0.021;

    DeviceWatchSignalWindow window;
    window.source = "systemAudio";
    window.composition = "tap-only";
    window.generation = 1;
    window.frameCount = 48000;
    window.chunkCount = 94;
    window.peakDBFS = -0.0001;
    window.rmsDBFS = -160;
    window.isDigitalSilence = true;
    window.realSampleRate = 47999.99999;
    window.firstChunkHostTime = beyondDoubles;
    window.lastChunkHostTime = maxUInt64;
    window.systemFrequency = everyFrequencyField();
    event.signalWindows = {window, DeviceWatchSignalWindow{}};
    event.outputProcesses = {{std::numeric_limits<std::int32_t>::min(), "org.mozilla.firefox"},
                             {812, "com.microsoft.teams2"}};
    return event;
}

TEST(DeviceWatchEvent, ReadsBackEveryRecordItWrites) {
    DeviceWatchEvent requiredOnly;
    requiredOnly.event = "start";

    DeviceWatchEvent emptyNested;  // nested records with nothing but their required members
    emptyNested.event = "periodic";
    emptyNested.roles.emplace();
    emptyNested.devices = DefaultAudioDevices{};
    emptyNested.micActivity = DeviceWatchMicActivity{"unknown", {}};
    emptyNested.sources = {DeviceWatchSourceSnapshot{}};
    emptyNested.signalWindows = {DeviceWatchSignalWindow{}};
    emptyNested.signalWindows->front().systemFrequency = SystemCaptureRates{};
    emptyNested.outputProcesses.emplace();

    DeviceWatchEvent awkwardText;  // escapes, a NUL, the characters the reader splits lines at
    awkwardText.event = "sourceEvent";
    awkwardText.message =
        std::string("a/b\n\r\v\f\x1b\x7f") + std::string(1, '\0') + "\u0085\u2028\u2029 end";
    awkwardText.devices = DefaultAudioDevices{{}, {}, {}};
    awkwardText.devices->input.name = "Mic \u2028 two";

    const std::vector<std::pair<std::string, DeviceWatchEvent>> cases = {
        {"every field", everyField()},
        {"required fields only", requiredOnly},
        {"nested records with required members only", emptyNested},
        {"awkward text", awkwardText},
    };
    for (const auto& [name, event] : cases) {
        SCOPED_TRACE(name);
        const std::string line = event.jsonLine();
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(DeviceWatchEvent::fromJSONLine(line), event) << line;
    }
}

// The test sets four fields, yet six keys are expected: "pass" and "schemaVersion" come from the
// event's defaults. Unset optional members must leave no key behind, not even a null.
TEST(DeviceWatchEvent, WritesTheRequiredFieldsAsSixSortedKeys) {
    DeviceWatchEvent event;
    event.sequence = 1;
    event.hostTime = beyondDoubles;
    event.elapsedSeconds = 0.25;
    event.event = "start";
    EXPECT_EQ(event.jsonLine(),
              "{\"elapsedSeconds\":0.25,\"event\":\"start\",\"hostTime\":9007199254740993,"
              "\"pass\":\"observe\",\"schemaVersion\":1,\"sequence\":1}\n");
}

// Fails the test when any object in `value` has keys out of byte order.
void expectSortedKeys(const nlohmann::ordered_json& value, const std::string& path) {
    // Needs ordered_json, which keeps keys in the order of the text. The plain json type sorts its
    // keys while parsing, so this check would then pass for unsorted input. Array elements share
    // the path suffix "[]", as in ".sources[].format".
    if (value.is_object()) {
        std::string previous;
        // The first key has no predecessor. Without this flag an empty first key would be compared
        // with the empty initial value and reported as unsorted.
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            EXPECT_TRUE(first || previous < key) << path << ": " << previous << " before " << key;
            first = false;
            previous = key;
            expectSortedKeys(member, path + "." + key);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) expectSortedKeys(element, path + "[]");
    }
}

TEST(DeviceWatchEvent, WritesCompactLinesWithSortedKeysAndPlainSlashes) {
    DeviceWatchEvent event = everyField();
    event.message = "alsa_output/pci-0000";
    const std::string line = event.jsonLine();

    const auto parsed = nlohmann::ordered_json::parse(line);
    expectSortedKeys(parsed, "");
    // The library's own compact form of the same document: no spaces, nothing reordered.
    EXPECT_EQ(parsed.dump() + "\n", line);
    EXPECT_NE(line.find("\"message\":\"alsa_output/pci-0000\""), std::string::npos);
    // JSON also allows a slash to be written with a backslash before it, and both forms parse to
    // the same text, so only a search of the raw line can tell them apart.
    EXPECT_EQ(line.find("\\/"), std::string::npos);
    // A nested record's absent members are left out one by one.
    EXPECT_NE(line.find("\"output\":{\"error\":\"default output could not be read\",\"id\":0,"),
              std::string::npos);
    // The empty object has to be written, because the reader rejects a "devices" object that lacks
    // "systemOutput".
    EXPECT_NE(line.find("\"systemOutput\":{}"), std::string::npos);
}

TEST(DeviceWatchEvent, WritesIllFormedUTF8AsReplacementCharacters) {
    DeviceWatchEvent event;
    event.event = "defaultsChanged";
    // The bytes 0xFF and 0xFE never occur in UTF-8. Each is replaced on its own, so two bad bytes
    // give two U+FFFD, and the text around them stays. Writing must not throw here.
    event.message = "USB \xff\xfe Mic";
    const std::string line = event.jsonLine();
    EXPECT_EQ(DeviceWatchEvent::fromJSONLine(line).message, "USB \uFFFD\uFFFD Mic");
}

// JSON has no notation for NaN or infinity. Writing null instead would lose the value unnoticed,
// since the reader takes null as absent, so the writer has to throw and give the full path to the
// number, array indexes included.
TEST(DeviceWatchEvent, RefusesToWriteNonFiniteNumbersAndNamesTheKey) {
    struct Case {
        std::function<void(DeviceWatchEvent&)> damage;
        std::string key;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {[&](DeviceWatchEvent& e) { e.elapsedSeconds = nan; }, "elapsedSeconds"},
        {[&](DeviceWatchEvent& e) { e.drainGapSeconds = infinity; }, "drainGapSeconds"},
        {[&](DeviceWatchEvent& e) { e.sources->at(0).format->sampleRate = infinity; },
         "sources[0].format.sampleRate"},
        {[&](DeviceWatchEvent& e) {
             e.signalWindows->at(0).systemFrequency->inputStreams.at(1).sampleRate = -infinity;
         },
         "signalWindows[0].systemFrequency.inputStreams[1].sampleRate"},
        {[&](DeviceWatchEvent& e) { e.devices->input.nominalSampleRate = nan; },
         "devices.input.nominalSampleRate"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.key);
        // Built anew for each case, so the damage from one case cannot cause the error expected in
        // the next.
        DeviceWatchEvent event = everyField();
        testCase.damage(event);
        try {
            (void)event.jsonLine();
            // Reached when nothing was thrown. ADD_FAILURE records that and lets the loop go on,
            // where FAIL would return and skip the remaining cases.
            ADD_FAILURE() << "written";
        } catch (const DeviceWatchJSONError& error) {
            EXPECT_EQ(error.kind(), DeviceWatchJSONError::Kind::encoding);
            EXPECT_EQ(error.description(), "device-watch record cannot be written: key \"" +
                                               testCase.key + "\" is not a finite number");
        }
    }
}

// Kept without braces so that line() can append to it. A fragment passed to line() must start with
// its own comma.
const std::string required =
    R"("elapsedSeconds":1.5,"event":"periodic","hostTime":2,"pass":"observe","schemaVersion":1,"sequence":3)";

std::string line(const std::string& extra) {
    return "{" + required + extra + "}";
}

// Covers null and unknown keys both at the top level and inside a nested source, so older readers'
// tolerance has to hold at either depth.
TEST(DeviceWatchEvent, ReadsNullAsAbsentAndIgnoresUnknownKeys) {
    const auto event = DeviceWatchEvent::fromJSONLine(
        line(R"(,"micMode":null,"devices":null,"future":{"x":[1,2]},)"
             R"("sources":[{"source":"microphone","generation":0,"blockCount":1,"frameCount":2,)"
             R"("maxInterblockGapSeconds":0,"overflowCount":0,"format":null,"extra":true}])"));
    EXPECT_EQ(event.micMode, std::nullopt);
    EXPECT_EQ(event.devices, std::nullopt);
    ASSERT_TRUE(event.sources);
    EXPECT_EQ(event.sources->at(0).format, std::nullopt);
    EXPECT_EQ(event.sequence, 3u);
    EXPECT_EQ(event.elapsedSeconds, 1.5);
}

TEST(DeviceWatchEvent, RejectsLinesThatAreNotValidRecordsWithAClearReason) {
    struct Case {
        std::string line;
        std::string reason;
    };
    // Holds the required window members so that the bad sample rate is the one defect in its case.
    // Leaving one out could make the reader report a missing key instead.
    const std::string windowRequired =
        R"("source":"microphone","generation":0,"frameCount":1,"chunkCount":1,"peakDBFS":0,"rmsDBFS":0,"isDigitalSilence":false)";
    // Range cases sit one step outside the type: 9223372036854775808 is 2^63 for a signed 64-bit
    // field, 4294967296 is 2^32 for an unsigned 32-bit one, and the two pids lie just past either
    // end of a signed 32-bit one. Integers are judged by how they are written, so 3.0 and 1e3 are
    // refused although their values are whole. The last two lines are valid JSON, but not objects.
    const std::vector<Case> cases = {
        {R"({"elapsedSeconds":1.5,"event":"periodic","hostTime":2,"schemaVersion":1,"sequence":3})",
         "missing key \"pass\""},
        {line(R"(,"pass":null)"), "missing key \"pass\""},  // a later duplicate key wins
        {R"({"elapsedSeconds":1.5,"event":"periodic","hostTime":2,"pass":"observe","schemaVersion":1,"sequence":3.0})",
         "key \"sequence\" is not an integer"},
        {R"({"elapsedSeconds":1.5,"event":"periodic","hostTime":-2,"pass":"observe","schemaVersion":1,"sequence":3})",
         "key \"hostTime\" is negative"},
        {line(R"(,"switchID":9223372036854775808)"), "key \"switchID\" is out of range"},
        {line(R"(,"switchID":1e3)"), "key \"switchID\" is not an integer"},
        {line(R"(,"roles":["input",5])"), "key \"roles[1]\" is not a string"},
        {line(R"(,"roles":"input")"), "key \"roles\" is not an array"},
        {line(R"(,"devices":{"input":{},"output":{}})"), "missing key \"devices.systemOutput\""},
        {line(R"(,"devices":{"input":{"isAlive":"yes"},"output":{},"systemOutput":{}})"),
         "key \"devices.input.isAlive\" is not a Boolean"},
        {line(R"(,"devices":{"input":{"id":4294967296},"output":{},"systemOutput":{}})"),
         "key \"devices.input.id\" is out of range"},
        {line(R"(,"outputProcesses":[{"pid":2147483648,"bundleID":"a"}])"),
         "key \"outputProcesses[0].pid\" is out of range"},
        {line(R"(,"outputProcesses":[{"pid":-2147483649,"bundleID":"a"}])"),
         "key \"outputProcesses[0].pid\" is out of range"},
        {line(R"(,"sources":[null])"), "key \"sources[0]\" is not an object"},
        {line(
             R"(,"signalWindows":[{)" + windowRequired +
             R"(,"systemFrequency":{"inputStreams":[{"id":1,"sampleRate":"48000","channels":2,"isSelected":true}]}}])"),
         "key \"signalWindows[0].systemFrequency.inputStreams[0].sampleRate\" is not a number"},
        {line(R"(,"micActivity":{"status":"known"})"), "missing key \"micActivity.applications\""},
        {"[1,2]", "the line is not a JSON object"},
        {"\"start\"", "the line is not a JSON object"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.line);
        try {
            (void)DeviceWatchEvent::fromJSONLine(testCase.line);
            ADD_FAILURE() << "decoded";
        } catch (const DeviceWatchJSONError& error) {
            EXPECT_EQ(error.kind(), DeviceWatchJSONError::Kind::decoding);
            EXPECT_EQ(error.reason(), testCase.reason);
            EXPECT_EQ(error.description(),
                      "device-watch record does not decode: " + testCase.reason);
        }
    }
}

TEST(DeviceWatchEvent, DescribesMalformedJSONWithoutEchoingTheLine) {
    // Covers text that stops early, a number too large for a double, a second value after the
    // first, an empty line, and a raw control character inside a string. The last would also act
    // on a terminal if it were echoed. The empty line has nothing to leak, so it tests the prefix
    // alone.
    const std::vector<std::string> lines = {
        "{\"secret-text\":",          "{\"elapsedSeconds\":1e400,\"secret-text\":1}",
        "{} {\"secret-text\":1}",     "",
        "{\"secret-text\x1b[2J\":x}",
    };
    for (const auto& text : lines) {
        SCOPED_TRACE(text);
        try {
            (void)DeviceWatchEvent::fromJSONLine(text);
            ADD_FAILURE() << "decoded";
        } catch (const DeviceWatchJSONError& error) {
            EXPECT_TRUE(error.reason().starts_with("invalid JSON")) << error.reason();
            EXPECT_EQ(error.reason().find("secret"), std::string::npos) << error.reason();
        }
    }
}

TEST(DeviceWatchEvent, LocatesADecodingErrorOnItsLine) {
    const auto error = DeviceWatchJSONError::decoding("missing key \"pass\"").atLine(12);
    EXPECT_EQ(error.lineNumber(), 12);
    EXPECT_EQ(error.description(),
              "device-watch journal line 12 does not decode: missing key \"pass\"");
}

TEST(AudioOutputProcess, CountsOnceInASetOnlyWithTheSamePidAndIdentifier) {
    const std::unordered_set<AudioOutputProcess> processes = {{812, "com.microsoft.teams2"},
                                                              {812, "com.microsoft.teams2"},
                                                              {377, "com.microsoft.teams2"},
                                                              {812, "org.mozilla.firefox"}};
    EXPECT_EQ(processes.size(), 3u);
}

}  // namespace
}  // namespace talmeric
