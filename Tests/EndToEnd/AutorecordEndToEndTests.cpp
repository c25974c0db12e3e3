// `talmeric-autorecord` against a private sound server and a private session bus: clients that
// record the microphone under a meeting application's identity (or another one) start and end,
// and the program records, stops, names the files and tells the desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/RecorderLog.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto eventTimeout = std::chrono::seconds(30);
// The quiet half minute after the meeting, with room for a loaded machine.
constexpr auto stopTimeout = std::chrono::seconds(90);

std::filesystem::path autorecordBinary() {
    return testing::Subprocess::autorecordBinary();
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A private session bus and a monitor of the Notify calls on it.
class SessionBus {
  public:
    SessionBus()
        : daemon_(testing::findProgram("dbus-daemon"),
                  {"--session", "--nofork", "--print-address=1", "--address=" + address()}) {
        if (!daemon_.waitForOutput("unix:path=", eventTimeout)) {
            ADD_FAILURE() << "no session bus: " << daemon_.standardError();
        }
        monitor_ = std::make_unique<testing::Subprocess>(
            testing::findProgram("dbus-monitor"),
            std::vector<std::string>{
                "--address", address(),
                "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
        // A monitor gives up its own name once it watches.
        if (!monitor_->waitForOutput("NameLost", eventTimeout)) {
            ADD_FAILURE() << "no bus monitor: " << monitor_->standardError();
        }
    }

    std::string address() const { return "unix:path=" + (directory_.path() / "bus").string(); }

    // Waits for a Notify call whose summary is `summary`.
    bool waitForNotification(const std::string& summary) {
        return monitor_->waitForOutput("string \"" + summary + "\"", eventTimeout);
    }
    std::string monitored() const { return monitor_->standardOutput(); }

  private:
    testing::TemporaryDirectory directory_;
    testing::Subprocess daemon_;
    std::unique_ptr<testing::Subprocess> monitor_;
};

class AutorecordRun {
  public:
    // `bus` empty: a session bus address where nothing listens.
    std::unique_ptr<testing::Subprocess> startRecorder(const std::string& bus) {
        auto recorder = launchRecorder(bus);
        if (!recorder->waitForOutput("Watching the microphone", eventTimeout)) {
            ADD_FAILURE() << "the recorder did not start: " << recorder->standardError();
        }
        return recorder;
    }

    // The same, returning at once; every recorder of the run shares one session (its
    // runtime directory).
    std::unique_ptr<testing::Subprocess> launchRecorder(const std::string& bus) {
        auto options = server_.recorderOptions(home_.path());
        options.environment["DBUS_SESSION_BUS_ADDRESS"] =
            bus.empty() ? "unix:path=" + (home_.path() / "no-bus").string() : bus;
        options.environment["TALMERIC_LOG_FILES"] = "on";
        return std::make_unique<testing::Subprocess>(autorecordBinary(), std::vector<std::string>{},
                                                     options);
    }

    testing::PulseAudioServer& server() { return server_; }

    // A client recording the microphone as `binary`, recording once this returns.
    std::unique_ptr<testing::Subprocess> startClient(const std::string& binary) {
        testing::Subprocess::Options options;
        options.environment = server_.environment();
        options.environment["PULSE_PROP"] = "application.process.binary=" + binary;
        options.keepStandardInputOpen = true;
        auto client = std::make_unique<testing::Subprocess>(
            TALMERIC_RECORDING_CLIENT, std::vector<std::string>{"internal-mic"}, options);
        if (!client->waitForOutput("recording", eventTimeout)) {
            ADD_FAILURE() << "the client did not start recording: " << client->standardError();
        }
        return client;
    }

    std::string log() const { return testing::recorderLog(home_.path()); }

    std::vector<std::filesystem::path> recordings() const {
        std::vector<std::filesystem::path> files;
        const auto folder = home_.path() / "Talmeric";
        if (!std::filesystem::exists(folder)) return files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
        return files;
    }

  private:
    testing::PulseAudioServer server_;
    testing::TemporaryDirectory home_;
};

// The duration the "recording stopped" line reports.
std::optional<double> reportedDuration(const std::string& output) {
    std::smatch match;
    static const std::regex pattern("recording stopped id=\\S+ duration=([0-9.]+) s file=");
    if (!std::regex_search(output, match, pattern)) return std::nullopt;
    return std::stod(match[1]);
}

// The one recording decodes as 48 kHz stereo, as long as the program says it is.
void expectOneFinishedRecording(const AutorecordRun& run, const std::string& output) {
    const auto files = run.recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(output.find("file=" + files[0].string()), std::string::npos) << output;
    const auto duration = reportedDuration(output);
    ASSERT_TRUE(duration) << output;
    const auto audio = testing::decodeAudioFile(files[0]);
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels.size(), 2u);
    EXPECT_NEAR(audio.seconds(), *duration, 0.1);
}

TEST(AutorecordEndToEnd, RecordsAMeetingFromItsStartToHalfAMinuteAfterItsEndAndTellsTheDesktop) {
    AutorecordRun run;
    SessionBus bus;
    auto recorder = run.startRecorder(bus.address());

    const auto meetingStart = Clock::now();
    auto zoom = run.startClient("zoom");
    ASSERT_TRUE(recorder->waitForOutput("recording started", eventTimeout))
        << recorder->standardOutput() << recorder->standardError();
    const double startDelay = secondsSince(meetingStart);
    EXPECT_NE(recorder->standardOutput().find("apps=Zoom"), std::string::npos);
    EXPECT_TRUE(bus.waitForNotification("Recording started")) << bus.monitored();

    zoom->closeStandardInput();
    EXPECT_EQ(zoom->wait(eventTimeout), 0);
    const auto meetingEnd = Clock::now();
    ASSERT_TRUE(recorder->waitForOutput("recording stopped", stopTimeout))
        << recorder->standardOutput() << recorder->standardError();
    const double stopDelay = secondsSince(meetingEnd);
    EXPECT_TRUE(bus.waitForNotification("Recording stopped")) << bus.monitored();
    // Measured, not judged: how long the program took to notice, on this machine.
    RecordProperty("startDelaySeconds", std::to_string(startDelay));
    RecordProperty("stopDelaySeconds", std::to_string(stopDelay));
    std::cout << "start after " << startDelay << " s, stop " << stopDelay
              << " s after the meeting\n";

    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(eventTimeout), 0) << recorder->standardError();
    EXPECT_EQ(recorder->standardError(), "");
    const auto output = recorder->standardOutput();
    expectOneFinishedRecording(run, output);
    // The half minute of quiet is in the file: the policy counts it on the monotonic clock.
    EXPECT_GE(reportedDuration(output).value_or(0), 29.0);
}

TEST(AutorecordEndToEnd, OnlyAMeetingApplicationStartsARecordingAndSigintFinishesIt) {
    AutorecordRun run;
    auto other = run.startClient("audacity");
    // No session bus: the printed lines are all, and nothing fails.
    auto recorder = run.startRecorder("");
    // Three polls with another application recording start nothing. A slow machine only makes
    // this weaker, never false.
    EXPECT_FALSE(recorder->waitForOutput("recording started", std::chrono::seconds(3)));
    EXPECT_TRUE(run.recordings().empty());

    auto zoom = run.startClient("zoom");
    ASSERT_TRUE(recorder->waitForOutput("recording started", eventTimeout))
        << recorder->standardOutput() << recorder->standardError();
    EXPECT_NE(recorder->standardOutput().find("apps=Zoom file="), std::string::npos);

    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(eventTimeout), 0) << recorder->standardError();
    EXPECT_EQ(recorder->standardError(), "");
    expectOneFinishedRecording(run, recorder->standardOutput());

    // The environment as it was at the start and when the recording began, with the
    // applications that held the microphone.
    const auto log = run.log();
    EXPECT_NE(log.find("environment at=start audio environment startedAt="), std::string::npos)
        << log;
    EXPECT_NE(log.find("environment at=start default input id="), std::string::npos) << log;
    EXPECT_NE(log.find("environment at=recording microphoneProcess bundleID=\"us.zoom.xos\""),
              std::string::npos)
        << log;
}

TEST(AutorecordEndToEnd, RefusesArgumentsItDoesNotKnowWithTheUsageLineAndStatusThree) {
    for (const std::string word : {"--also", "--watch-mic", "-o"}) {
        SCOPED_TRACE(word);
        const auto result = testing::runToCompletion(autorecordBinary(), {word});
        // 3, as talmeric-capture ends a command line it does not understand.
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardError,
                  "talmeric-autorecord: usage: talmeric-autorecord [--also <identifier>]... | "
                  "--help | --version\n");
        EXPECT_EQ(result.standardOutput, "");
    }
}

TEST(AutorecordEndToEnd, AnswersHelpAndVersionOnStandardOutputWithStatusZero) {
    for (const std::string word : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(word);
        const auto result = testing::runToCompletion(autorecordBinary(), {word});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.standardError, "");
        const auto& output = result.standardOutput;
        if (word == "--version") {
            EXPECT_TRUE(std::regex_match(
                output, std::regex("talmeric-autorecord [0-9]+\\.[0-9]+\\.[0-9]+\n")))
                << output;
        } else {
            EXPECT_TRUE(output.starts_with("Usage: talmeric-autorecord [--also IDENTIFIER]...\n"))
                << output;
            EXPECT_NE(output.find("meeting-applications"), std::string::npos) << output;
        }
    }
}

// The terminal it was started from closes: the recording in progress is finished, as for
// SIGINT and SIGTERM, and the run ends normally.
TEST(AutorecordEndToEnd, SighupFinishesTheRecordingInProgress) {
    AutorecordRun run;
    auto recorder = run.startRecorder("");
    auto zoom = run.startClient("zoom");
    ASSERT_TRUE(recorder->waitForOutput("recording started", eventTimeout))
        << recorder->standardOutput() << recorder->standardError();
    // Past its first fragment, so that the end is more than what a crash would keep.
    EXPECT_FALSE(recorder->wait(std::chrono::seconds(7)).has_value());
    recorder->signal(SIGHUP);
    EXPECT_EQ(recorder->wait(eventTimeout), 0) << recorder->standardError();
    EXPECT_EQ(recorder->standardError(), "");
    const auto output = recorder->standardOutput();
    EXPECT_NE(output.find("Stopped watching the microphone."), std::string::npos) << output;
    expectOneFinishedRecording(run, output);
    EXPECT_GE(reportedDuration(output).value_or(0), 7.0);
}

// Two started together in one session: one watches, the other says so and ends with 3, and
// a meeting is recorded once.
TEST(AutorecordEndToEnd, ASecondInstanceInTheSameSessionSaysSoAndEnds) {
    AutorecordRun run;
    std::vector<std::unique_ptr<testing::Subprocess>> recorders;
    recorders.push_back(run.launchRecorder(""));
    recorders.push_back(run.launchRecorder(""));
    // The one that did not get the lock ends by itself; wait for either to do so.
    std::optional<std::size_t> refused;
    const auto deadline = Clock::now() + eventTimeout;
    while (!refused && Clock::now() < deadline) {
        for (std::size_t index = 0; index < recorders.size(); ++index) {
            if (recorders[index]->wait(std::chrono::milliseconds(10))) refused = index;
        }
    }
    ASSERT_TRUE(refused) << recorders[0]->standardError() << recorders[1]->standardError();
    auto& second = *recorders[*refused];
    auto& first = *recorders[1 - *refused];
    EXPECT_EQ(second.wait(std::chrono::seconds(0)), 3);
    EXPECT_EQ(second.standardError(),
              "talmeric-autorecord: already running in this session "
              "(process " +
                  std::to_string(first.pid()) + "); that one records the meetings\n");
    EXPECT_EQ(second.standardOutput(), "");
    ASSERT_TRUE(first.waitForOutput("Watching the microphone", eventTimeout))
        << first.standardError();

    auto zoom = run.startClient("zoom");
    ASSERT_TRUE(first.waitForOutput("recording started", eventTimeout))
        << first.standardOutput() << first.standardError();
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(eventTimeout), 0) << first.standardError();
    expectOneFinishedRecording(run, first.standardOutput());
}

// Without a sound server nothing can be recorded: it says that it waits, and when the server
// is back it says so and records the next meeting.
TEST(AutorecordEndToEnd, WaitsForAMissingSoundServerAndRecordsOnceItIsBack) {
    AutorecordRun run;
    run.server().stop();
    auto recorder = run.startRecorder("");
    const std::string waiting =
        "Waiting for the sound server, trying again every second: cannot connect to the sound "
        "server (" +
        run.server().address() +
        "): Connection refused. Meetings are not recorded until it is back.";
    ASSERT_TRUE(recorder->waitForOutput(waiting, eventTimeout))
        << recorder->standardOutput() << recorder->standardError();
    // It keeps trying, and says it once.
    EXPECT_FALSE(recorder->wait(std::chrono::seconds(3)).has_value());
    run.server().restart();
    ASSERT_TRUE(recorder->waitForOutput(
        "The sound server is back; watching the microphone for meeting applications.",
        eventTimeout))
        << recorder->standardOutput() << recorder->standardError();
    auto zoom = run.startClient("zoom");
    ASSERT_TRUE(recorder->waitForOutput("recording started", eventTimeout))
        << recorder->standardOutput() << recorder->standardError();
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(eventTimeout), 0) << recorder->standardError();
    const auto output = recorder->standardOutput();
    std::size_t count = 0;
    for (auto at = output.find("Waiting for the sound server"); at != std::string::npos;
         at = output.find("Waiting for the sound server", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << output;
    expectOneFinishedRecording(run, output);
}

}  // namespace
}  // namespace talmeric
