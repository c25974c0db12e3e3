#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"

#include <gtest/gtest.h>

#include "Support/FailureText.hpp"
#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

using testing::SimulatedAudioHardware;
using Reader = MicActivityMonitor::AudioHardwareReader;
using Process = MicActivityMonitor::Process;

// A layer with two processes: a Zoom client recording two microphones and playing, and a
// player.
struct TwoProcesses {
    // The input devices are listed as 9 then 4, out of order, so that a reader which merely copied
    // the list would not pass the ascending check.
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

    // Must stay declared before the reader, since members are initialised in declaration order and
    // the reader is constructed from it. Tests change this object afterwards and expect the reader
    // to see the change.
    SimulatedAudioHardware hardware;
    Reader reader{hardware};
    AudioObjectID zoom = 0;
    AudioObjectID player = 0;
};

// Inheriting the layer gives a test body direct access to its members and a fresh layer per test.
// The table test further down builds its own layers instead, one per case.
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

    hardware.removeProcess(zoom);
    hardware.removeProcess(player);
    EXPECT_TRUE(reader.readProcesses(true, true).empty());
}

TEST_F(AudioHardwareReaderTest, AServerThatCannotBeReadFailsTheWholeReadInItsOwnWords) {
    struct Case {
        ServerErrorCode error;
        std::string description;
    };
    for (const auto& testCase : {Case{ServerError::connectionRefused,
                                      "read process object list failed: Connection refused"},
                                 Case{ServerError::connectionTerminated,
                                      "read process object list failed: Connection terminated"}}) {
        SCOPED_TRACE(testCase.description);
        hardware.failSnapshotReads(testCase.error);
        EXPECT_EQ(failure(), testCase.description);
        EXPECT_EQ(failure(false, false), testCase.description);
    }
    hardware.failSnapshotReads(ServerError::ok);
    EXPECT_EQ(reader.readProcesses(false, false).size(), 2u);
}

TEST_F(AudioHardwareReaderTest, AnUnreadableServerMakesTheObservationUnknown) {
    hardware.failSnapshotReads(ServerError::connectionRefused);
    const MicActivityMonitor monitor(std::make_shared<Reader>(hardware), 1);
    EXPECT_EQ(monitor.observation(), MicActivityObservation::unknown(
                                         "read process object list failed: Connection refused"));
    EXPECT_EQ(monitor.snapshot(), MicSnapshot::unknown());
}

}  // namespace
}  // namespace talmeric
