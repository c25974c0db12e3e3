#include "TalmericCapture/Vocabulary/AudioEnvironmentSnapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "TalmericCapture/Activity/ScriptedProcessReader.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

namespace talmeric {
namespace {

using testing::ScriptedProcessReader;
using Snapshot = AudioEnvironmentSnapshot;
template <typename T>
using Field = Snapshot::Field<T>;

struct FakeDevice {
    std::string name;
    std::uint32_t transport;
    double rate;
    std::int64_t inputs;
    std::int64_t outputs;
};

// A device table over a map of devices; `failing` names entries that throw.
struct FakeTable {
    std::map<AudioObjectID, FakeDevice> devices;
    std::map<std::uint32_t, AudioObjectID> defaults;
    std::set<std::string> failing;

    AudioDeviceMonitorAPI api() const {
        AudioDeviceMonitorAPI api;
        const auto fail = [this](const std::string& entry) {
            if (failing.count(entry) != 0) throw std::runtime_error(entry + " failed");
        };
        api.defaultDevice = [this, fail](std::uint32_t selector) {
            fail("default " + fourCCString(selector));
            return defaults.at(selector);
        };
        api.allDevices = [this, fail] {
            fail("allDevices");
            std::vector<AudioObjectID> ids;
            // Listed backwards: the snapshot orders them.
            for (auto it = devices.rbegin(); it != devices.rend(); ++it) ids.push_back(it->first);
            return ids;
        };
        api.describeDeviceFields = [this](AudioObjectID id) {
            const auto& device = devices.at(id);
            return AudioDeviceMonitorAPI::DescriptionFields{
                Field<std::string>::value("uid-" + std::to_string(id)),
                Field<std::string>::value(device.name), Field<double>::value(device.rate),
                Field<bool>::value(true)};
        };
        api.transportType = [this, fail](AudioObjectID id) {
            fail("transport " + std::to_string(id));
            return devices.at(id).transport;
        };
        api.streamCount = [this](AudioObjectID id, std::uint32_t scope) {
            const auto& device = devices.at(id);
            return scope == AudioScope::input ? device.inputs : device.outputs;
        };
        return api;
    }
};

FakeTable twoDevices() {
    FakeTable table;
    table.devices = {{2, {"Built-in \"Mic\"", fourCC("bltn"), 48000, 1, 0}},
                     {3, {"Headset\\2", 0x75736200, 44100.5, 0, 1}}};
    table.defaults = {{AudioSelector::defaultInputDevice, 2},
                      {AudioSelector::defaultOutputDevice, 3},
                      {AudioSelector::defaultSystemOutputDevice, 3}};
    return table;
}

Snapshot captureFrom(const FakeTable& table, ScriptedProcessReader::Answer processes) {
    return Snapshot::capture(table.api(),
                             std::make_shared<ScriptedProcessReader>(
                                 std::vector<ScriptedProcessReader::Answer>{std::move(processes)}),
                             [] {
                                 return Snapshot::MicrophoneModes{"standard(0)", "unknown(7)"};
                             });
}

TEST(AudioEnvironmentSnapshot, RendersEveryPieceInItsLine) {
    const auto ownPID = static_cast<std::int32_t>(::getpid());
    const auto snapshot = captureFrom(
        twoDevices(), ScriptedProcessReader::Processes{{9, 40, "us.zoom.xos", true, false, {}},
                                                       {8, ownPID, "talmeric", true, false, {}},
                                                       {7, 41, "idle.app", false, false, {}},
                                                       {6, 12, "us.zoom.xos", true, false, {}}});
    auto lines = snapshot.logLines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_TRUE(lines[0].starts_with("audio environment startedAt=")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Z")) << lines[0];
    const std::vector<std::string> expected = {
        "default input id=2 name=\"Built-in \\\"Mic\\\"\" uid=\"uid-2\" transport=bltn "
        "rate=48000.0 alive=true",
        "default output id=3 name=\"Headset\\\\2\" uid=\"uid-3\" transport=usb? rate=44100.5 "
        "alive=true",
        "default systemOutput id=3 name=\"Headset\\\\2\" uid=\"uid-3\" transport=usb? "
        "rate=44100.5 alive=true",
        "devices count=2",
        "device id=2 name=\"Built-in \\\"Mic\\\"\" transport=bltn rate=48000.0 inputStreams=1 "
        "outputStreams=0",
        "device id=3 name=\"Headset\\\\2\" transport=usb? rate=44100.5 inputStreams=0 "
        "outputStreams=1",
        "microphoneProcesses count=3",
        "microphoneProcess bundleID=\"talmeric\" pid=" + std::to_string(ownPID),
        "microphoneProcess bundleID=\"us.zoom.xos\" pid=12",
        "microphoneProcess bundleID=\"us.zoom.xos\" pid=40",
        "microphoneMode preferred=standard(0) active=unknown(7)",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    EXPECT_LE(snapshot.startedAt, snapshot.completedAt);
}

TEST(AudioEnvironmentSnapshot, KeepsEachFailureInItsOwnPlace) {
    struct Case {
        const char* name;
        std::set<std::string> failing;
        std::map<std::uint32_t, AudioObjectID> defaults;
        bool processesFail;
        std::vector<std::pair<std::size_t, std::string>> lines;  // index → expected line
    };
    const auto twoDefaults = twoDevices().defaults;
    const std::vector<Case> cases = {
        {"the default input",
         {"default dIn "},
         twoDefaults,
         false,
         {{1, "default input error=\"default dIn  failed\""},
          {2,
           "default output id=3 name=\"Headset\\\\2\" uid=\"uid-3\" transport=usb? "
           "rate=44100.5 alive=true"}}},
        {"no default output",
         {},
         {{AudioSelector::defaultInputDevice, 2},
          {AudioSelector::defaultOutputDevice, 0},
          {AudioSelector::defaultSystemOutputDevice, 0}},
         false,
         {{2, "default output error=\"noDefaultDevice\""},
          {3, "default systemOutput error=\"noDefaultDevice\""}}},
        {"one transport",
         {"transport 3"},
         twoDefaults,
         false,
         {{6,
           "device id=3 name=\"Headset\\\\2\" transport=error(\"transport 3 failed\") "
           "rate=44100.5 inputStreams=0 outputStreams=1"}}},
        {"the device list",
         {"allDevices"},
         twoDefaults,
         false,
         {{4, "devices error=\"allDevices failed\""},
          {5, "microphoneProcesses count=0"},
          {6, "microphoneMode preferred=standard(0) active=unknown(7)"}}},
        {"the process list",
         {},
         twoDefaults,
         true,
         {{7, "microphoneProcesses error=\"read \\\"prs#\\\"\\n failed\""}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto table = twoDevices();
        table.failing = testCase.failing;
        table.defaults = testCase.defaults;
        const auto lines =
            captureFrom(table,
                        testCase.processesFail
                            ? ScriptedProcessReader::Answer(
                                  ScriptedProcessReader::Failure{"read \"prs#\"\n failed"})
                            : ScriptedProcessReader::Answer(ScriptedProcessReader::Processes{}))
                .logLines();
        for (const auto& [index, line] : testCase.lines) {
            ASSERT_LT(index, lines.size());
            EXPECT_EQ(lines[index], line);
        }
    }
}

TEST(AudioEnvironmentSnapshot, RendersUnavailableFieldsNumbersAndControlCharacters) {
    Snapshot snapshot;
    snapshot.startedAt =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'000'000'123));
    snapshot.completedAt = snapshot.startedAt + std::chrono::milliseconds(5);
    Snapshot::DefaultDevice device;
    device.id = 4;
    device.name = Field<std::string>::unavailable("gone");
    device.uid = Field<std::string>::value("tab\there\x01");
    device.transport = Field<std::uint32_t>::value(fourCC("blea"));
    device.nominalSampleRate = Field<double>::unavailable("no rate");
    device.isAlive = Field<bool>::value(false);
    snapshot.defaultInput = Field<Snapshot::DefaultDevice>::value(device);
    snapshot.defaultOutput = Field<Snapshot::DefaultDevice>::unavailable("x");
    snapshot.defaultSystemOutput = Field<Snapshot::DefaultDevice>::unavailable("x");
    snapshot.devices = Field<std::vector<Snapshot::Device>>::value(
        {{5, Field<std::string>::value(""), Field<std::uint32_t>::unavailable("t"),
          Field<double>::value(96000.25), Field<std::int64_t>::unavailable("in"),
          Field<std::int64_t>::value(2)}});
    snapshot.microphoneProcesses = Field<std::vector<MicActiveProcess>>::value({});
    snapshot.preferredMicrophoneMode = Snapshot::unsupportedMicrophoneMode;
    snapshot.activeMicrophoneMode = Snapshot::unsupportedMicrophoneMode;
    EXPECT_EQ(snapshot.logLines(),
              (std::vector<std::string>{
                  "audio environment startedAt=2026-06-09T10:13:20.123Z "
                  "completedAt=2026-06-09T10:13:20.128Z",
                  "default input id=4 name=error(\"gone\") uid=\"tab\\there\\u{1}\" "
                  "transport=blea rate=error(\"no rate\") alive=false",
                  "default output error=\"x\"",
                  "default systemOutput error=\"x\"",
                  "devices count=1",
                  "device id=5 name=\"\" transport=error(\"t\") rate=96000.25 "
                  "inputStreams=error(\"in\") outputStreams=2",
                  "microphoneProcesses count=0",
                  "microphoneMode preferred=unsupported active=unsupported",
              }));
}

TEST(AudioEnvironmentSnapshot, NamesTheMicrophoneModes) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "standard(0)"}, {1, "wideSpectrum(1)"}, {2, "voiceIsolation(2)"},
        {7, "unknown(7)"},  {-1, "unknown(-1)"},
    };
    for (const auto& [mode, text] : cases) {
        EXPECT_EQ(Snapshot::microphoneModeDescription(mode), text);
    }
}

}  // namespace
}  // namespace talmeric
