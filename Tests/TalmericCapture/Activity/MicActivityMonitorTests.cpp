#include "TalmericCapture/Activity/MicActivityMonitor.hpp"

#include <gtest/gtest.h>

#include "TalmericCapture/Activity/ScriptedProcessReader.hpp"

namespace talmeric {
namespace {

using testing::ScriptedProcessReader;
using Process = MicActivityMonitor::Process;

// Differs from the other process IDs in these tests, so a record carrying it is meant to be the
// monitoring process itself.
constexpr std::int32_t ownPID = 500;

// Leaves the input devices empty, as no test here depends on them.
Process process(AudioObjectID id, std::int32_t pid, std::string bundleID, bool input,
                bool output = false) {
    return {id, pid, std::move(bundleID), input, output, {}};
}

// A script of one answer is enough for several calls on the monitor, because the reader repeats
// its last answer.
MicActivityMonitor monitorReading(std::vector<ScriptedProcessReader::Answer> script) {
    return MicActivityMonitor(std::make_shared<ScriptedProcessReader>(std::move(script)), ownPID);
}

TEST(MicActivityMonitor, KnowsExactlyTheSixMeetingApplications) {
    const std::map<std::string, std::string> expected = {
        {"com.microsoft.teams2", "Teams"},     {"us.zoom.xos", "Zoom"},
        {"com.google.Chrome", "Chrome"},       {"ru.keepcoder.Telegram", "Telegram"},
        {"com.tdesktop.Telegram", "Telegram"}, {"org.mozilla.firefox", "Firefox"},
    };
    EXPECT_EQ(MicActivityMonitor::applicationNamesByBundleRoot(), expected);
    EXPECT_EQ(MicActivityMonitor::allowedBundleRoots(),
              (std::set<std::string>{"com.microsoft.teams2", "us.zoom.xos", "com.google.Chrome",
                                     "ru.keepcoder.Telegram", "com.tdesktop.Telegram",
                                     "org.mozilla.firefox"}));
}

// A root matches when the identifier equals it or continues with a dot. With us.zoom.xos, the
// identifier us.zoom.xosx fails because an x stands where the dot must be, while us.zoom.xos.
// passes with nothing after the dot.
TEST(MicActivityMonitor, MatchesARootOnlyAtADotBoundary) {
    struct Case {
        std::string bundleID;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"us.zoom.xos", true},   {"us.zoom.xos.ZoomAudioDevice", true},
        {"us.zoom.xosx", false}, {"us.zoom.xo", false},
        {"us.zoom", false},      {"", false},
        {"xus.zoom.xos", false}, {"us.zoom.xos.", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.bundleID);
        EXPECT_EQ(MicActivityMonitor::matchesRoot(testCase.bundleID, "us.zoom.xos"),
                  testCase.matches);
        const auto observation =
            monitorReading(
                {ScriptedProcessReader::Processes{process(9, 1, testCase.bundleID, true)}})
                .observation();
        // The expected entry is the root, not the process's own identifier, so a helper is
        // reported under its application.
        const auto expected =
            testCase.matches ? std::set<std::string>{"us.zoom.xos"} : std::set<std::string>{};
        // The active process is expected in both outcomes, even for the empty identifier; matching
        // decides the application set alone.
        EXPECT_EQ(observation, MicActivityObservation::known(
                                   expected, {MicActiveProcess(testCase.bundleID, 1)}));
    }
}

TEST(MicActivityMonitor, ObservesApplicationsAndActiveProcessesButNeverItselfAsAnApplication) {
    const auto monitor = monitorReading({ScriptedProcessReader::Processes{
        process(10, 11, "us.zoom.xos", true),
        process(12, 13, "com.google.Chrome.helper", true),
        process(14, 15, "com.google.Chrome.helper.Renderer", true),
        process(16, 17, "com.microsoft.teams2", false),  // not recording
        process(18, ownPID, "com.tdesktop.Telegram", true),
        process(20, 21, "org.example.Recorder", true),
    }});
    // Six processes give two applications: the two Chrome helpers collapse into one root, Teams is
    // not recording, the Telegram entry is this process, and the recorder matches no root. The
    // last two still count as active processes.
    const auto observation = monitor.observation();
    EXPECT_EQ(observation, MicActivityObservation::known(
                               {"us.zoom.xos", "com.google.Chrome"},
                               {MicActiveProcess("us.zoom.xos", 11),
                                MicActiveProcess("com.google.Chrome.helper", 13),
                                MicActiveProcess("com.google.Chrome.helper.Renderer", 15),
                                MicActiveProcess("com.tdesktop.Telegram", ownPID),
                                MicActiveProcess("org.example.Recorder", 21)}));
    EXPECT_EQ(monitor.snapshot(), MicSnapshot::known({"us.zoom.xos", "com.google.Chrome"}));

    // Polling leaves this process out and keeps the reader's order.
    std::vector<AudioObjectID> polled;
    // Object 16 is kept although it is not recording, so a poll filters by process ID and not by
    // input state.
    for (const auto& each : monitor.poll(true, true)) polled.push_back(each.objectID);
    EXPECT_EQ(polled, (std::vector<AudioObjectID>{10, 12, 14, 16, 20}));
}

TEST(MicActivityMonitor, AnEmptyProcessListIsKnownAndEmpty) {
    const auto monitor = monitorReading({ScriptedProcessReader::Processes{}});
    // Known with nothing in it must stay distinct from unknown, which is reserved for a failed
    // read.
    EXPECT_EQ(monitor.observation(), MicActivityObservation::known({}, {}));
    EXPECT_EQ(monitor.snapshot(), MicSnapshot::known({}));
}

TEST(MicActivityMonitor, AFailedReadIsUnknownForObservationsAndPassedUpByPolls) {
    auto reader =
        std::make_shared<ScriptedProcessReader>(std::vector<ScriptedProcessReader::Answer>{
            ScriptedProcessReader::Failure{"read process object list failed: Connection refused"}});
    const MicActivityMonitor monitor(reader, ownPID);
    EXPECT_EQ(monitor.observation(), MicActivityObservation::unknown(
                                         "read process object list failed: Connection refused"));
    EXPECT_EQ(monitor.snapshot(), MicSnapshot::unknown());
    EXPECT_THROW(monitor.poll(true, false), ScriptedProcessReader::ReadError);
    EXPECT_THROW(monitor.outputProcesses(), ScriptedProcessReader::ReadError);
    // Observations ask for neither output state nor devices; the output list for output only.
    using Request = ScriptedProcessReader::Request;
    EXPECT_EQ(reader->requests(),
              (std::vector<Request>{{false, false}, {false, false}, {true, false}, {false, true}}));
}

TEST(MicActivityMonitor, ListsOutputProcessesByIdentifierThenPid) {
    const auto monitor = monitorReading({ScriptedProcessReader::Processes{
        process(1, 7, "b", false, true), process(2, 9, "a", false, true),
        process(3, 4, "c", true, false),                                        // not playing
        process(4, 3, "a", false, true), process(5, ownPID, "a", false, true),  // this process
    }});
    const std::vector<AudioOutputProcess> expected = {{3, "a"}, {9, "a"}, {7, "b"}};
    EXPECT_EQ(monitor.outputProcesses(), expected);
}

}  // namespace
}  // namespace talmeric
