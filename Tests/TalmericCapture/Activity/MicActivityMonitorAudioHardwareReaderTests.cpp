#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"

#include <gtest/gtest.h>

#include "Support/FailureText.hpp"
#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

using testing::SimulatedAudioHardware;
using Reader = MicActivityMonitor::AudioHardwareReader;
using Process = MicActivityMonitor::Process;

constexpr ServerErrorCode serverGone = ServerError::connectionRefused;

// A layer with two processes: a Zoom client recording two microphones and playing, and a
// player.
struct TwoProcesses {
    TwoProcesses() {
        zoom = hardware.addProcess({.pid = 41,
                                    .bundleID = "us.zoom.xos",
                                    .isRunningInput = true,
                                    .isRunningOutput = true,
                                    .inputDevices = {9, 4},
                                    .outputDevices = {5}});
        player = hardware.addProcess(
            {.pid = 42, .bundleID = "org.example.Player", .isRunningOutput = true});
    }

    std::string failure(bool includeInputDevices = true, bool includeOutputState = true) {
        return testing::failureText<Reader::ReadError>(
            [&] { reader.readProcesses(includeInputDevices, includeOutputState); });
    }
    std::string forZoom(const std::string& step) const {
        return step + " for objectID " + std::to_string(zoom);
    }

    SimulatedAudioHardware hardware;
    Reader reader{hardware};
    AudioObjectID zoom = 0;
    AudioObjectID player = 0;
};

class AudioHardwareReaderTest : public ::testing::Test, protected TwoProcesses {};

TEST_F(AudioHardwareReaderTest, ReadsEveryProcessWithWhatWasAskedFor) {
    const Process zoomWithEverything{zoom, 41, "us.zoom.xos", true, true, {4, 9}};
    const Process playerWithEverything{player, 42, "org.example.Player", false, true, {}};
    EXPECT_EQ(reader.readProcesses(true, true),
              (std::vector<Process>{zoomWithEverything, playerWithEverything}));
    // Output state and input devices only when asked for.
    EXPECT_EQ(reader.readProcesses(false, false),
              (std::vector<Process>{{zoom, 41, "us.zoom.xos", true, false, {}},
                                    {player, 42, "org.example.Player", false, false, {}}}));
    // Devices come back ascending whatever order the layer lists them in.
    hardware.overrideProperty(zoom, {AudioSelector::processDevices, AudioScope::input, 0},
                              AudioPropertyValue::objectList({12, 3, 7}));
    EXPECT_EQ(reader.readProcesses(true, false).front().inputDevices,
              (std::vector<AudioObjectID>{3, 7, 12}));

    hardware.removeProcess(zoom);
    hardware.removeProcess(player);
    EXPECT_TRUE(reader.readProcesses(true, true).empty());
}

TEST(AudioHardwareReader, AnyFailedOrMalformedReadFailsTheWholeReadNamingItsStep) {
    struct Case {
        std::string name;
        std::function<void(TwoProcesses&)> inject;
        std::string step;         // without the object suffix for the list
        std::string description;  // what follows the step
    };
    const auto set = [](AudioObjectID TwoProcesses::*object, std::uint32_t selector,
                        AudioPropertyValue value) {
        return [=](TwoProcesses& layer) {
            const AudioObjectID id = object ? layer.*object : kAudioObjectSystemObject;
            layer.hardware.overrideProperty(id, globalAddress(selector), value);
        };
    };
    const auto fail = [](std::uint32_t selector, ServerErrorCode status) {
        return
            [=](TwoProcesses& layer) { layer.hardware.failProperty(layer.zoom, selector, status); };
    };
    const std::vector<Case> cases = {
        {"list fails",
         [](TwoProcesses& layer) {
             layer.hardware.failProperty(kAudioObjectSystemObject, AudioSelector::processObjectList,
                                         serverGone);
         },
         "", " failed: Connection refused"},
        {"list of partial IDs",
         set(nullptr, AudioSelector::processObjectList,
             AudioPropertyValue::rawBytes(std::vector<std::byte>(6))),
         "", " returned an invalid value"},
        {"pid fails", fail(AudioSelector::processPID, ServerError::noEntity), "read process PID",
         " failed: No such entity"},
        {"pid of two bytes",
         set(&TwoProcesses::zoom, AudioSelector::processPID,
             AudioPropertyValue::rawBytes(std::vector<std::byte>(2))),
         "read process PID", " returned an invalid value"},
        {"null bundle ID",
         set(&TwoProcesses::zoom, AudioSelector::processBundleID, AudioPropertyValue::nullString()),
         "read process bundle ID", " returned an invalid value"},
        {"input state 2",
         set(&TwoProcesses::zoom, AudioSelector::processIsRunningInput,
             AudioPropertyValue::uint32(2)),
         "read process input state", " returned an invalid value"},
        {"output state fails", fail(AudioSelector::processIsRunningOutput, ServerError::invalid),
         "read process output state", " failed: Invalid argument"},
        {"input devices fail", fail(AudioSelector::processDevices, serverGone),
         "read process input devices", " failed: Connection refused"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TwoProcesses layer;
        testCase.inject(layer);
        const std::string step =
            testCase.step.empty() ? "read process object list" : layer.forZoom(testCase.step);
        EXPECT_EQ(layer.failure(), step + testCase.description);
    }
}

TEST_F(AudioHardwareReaderTest, StatesAndDevicesThatWereNotAskedForCannotFailTheRead) {
    hardware.overrideProperty(zoom, globalAddress(AudioSelector::processIsRunningOutput),
                              AudioPropertyValue::uint32(7));
    hardware.failProperty(zoom, AudioSelector::processDevices, serverGone);
    EXPECT_EQ(reader.readProcesses(false, false).size(), 2u);
    EXPECT_EQ(failure(false, true),
              forZoom("read process output state") + " returned an invalid value");
}

TEST_F(AudioHardwareReaderTest, AnInvalidInputStateMakesTheObservationUnknown) {
    hardware.overrideProperty(zoom, globalAddress(AudioSelector::processIsRunningInput),
                              AudioPropertyValue::uint32(2));
    const MicActivityMonitor monitor(std::make_shared<Reader>(hardware), 1);
    EXPECT_EQ(monitor.observation(),
              MicActivityObservation::unknown(forZoom("read process input state") +
                                              " returned an invalid value"));
    EXPECT_EQ(monitor.snapshot(), MicSnapshot::unknown());
}

}  // namespace
}  // namespace talmeric
