// `talmeric-capture --watch-mic` and the microphone-activity monitor against a private
// sound server, with a client that records the microphone under a meeting application's
// identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "Support/PulseAudioServer.hpp"
#include "Support/SoundServerTable.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

using Json = nlohmann::json;

constexpr auto eventTimeout = std::chrono::seconds(30);

// Everything these tests assume about the sound server, in one place: the private daemon, the
// microphone a client records, how a client takes on an identity, and how to look at it.
class MicrophoneUsers {
  public:
    static constexpr const char* microphone = "internal-mic";

    explicit MicrophoneUsers(testing::PulseAudioServer::Implementation implementation)
        : server_(onServer(implementation)) {}

    // A client recording the microphone with `identity` among its client properties (libpulse's
    // PULSE_PROP form, "application.process.binary=zoom"), recording once this returns.
    std::unique_ptr<testing::Subprocess> startClient(const std::string& identity) const {
        testing::Subprocess::Options options;
        options.environment = server_.environment();
        if (!identity.empty()) options.environment["PULSE_PROP"] = identity;
        options.keepStandardInputOpen = true;
        auto client = std::make_unique<testing::Subprocess>(
            TALMERIC_RECORDING_CLIENT, std::vector<std::string>{microphone}, options);
        if (!client->waitForOutput("recording", eventTimeout)) {
            ADD_FAILURE() << "the client did not start recording: " << client->standardError()
                          << server_.log();
        }
        return client;
    }

    // The properties of every client as the server reports them.
    std::string clientProperties() const { return server_.pactl({"list", "clients"}); }

    AudioObjectID microphoneID() const {
        const auto state = hardware_->currentState();
        const auto* device = state.deviceNamed(microphone, false);
        return device ? device->id : kAudioObjectUnknown;
    }

    // Waits until this process's own connection sees the client of `pid` recording (true)
    // or gone (false).
    bool waitForClient(pid_t pid, bool recording) const {
        return hardware_->waitForState(
            [&](const PulseAudioServerState& state) {
                const bool found = std::any_of(
                    state.processes.begin(), state.processes.end(), [&](const auto& entry) {
                        return entry.second.pid == pid && entry.second.isRunningInput;
                    });
                return found == recording;
            },
            eventTimeout);
    }

    // The monitor over this process's own connection.
    MicActivityMonitor monitor() const {
        return MicActivityMonitor(
            std::make_shared<MicActivityMonitor::AudioHardwareReader>(*hardware_), ::getpid());
    }

    std::unique_ptr<testing::Subprocess> startJournal() const {
        return std::make_unique<testing::Subprocess>(testing::Subprocess::captureBinary(),
                                                     std::vector<std::string>{"--watch-mic"},
                                                     server_.recorderOptions(home_.path()));
    }

    // The server goes away, or comes back on the same socket.
    void stopServer() { server_.stop(); }
    void restartServer() { server_.restart(); }

  private:
    static testing::PulseAudioServer::Configuration onServer(
        testing::PulseAudioServer::Implementation implementation) {
        auto configuration = testing::PulseAudioServer::standardConfiguration();
        configuration.implementation = implementation;
        return configuration;
    }

    testing::PulseAudioServer server_;
    testing::TemporaryDirectory home_;
    std::shared_ptr<PulseAudioHardware> hardware_ =
        PulseAudioHardware::makeForTesting(server_.address());
};

std::vector<Json> journalLines(const testing::Subprocess& journal) {
    std::vector<Json> lines;
    std::istringstream text(journal.standardOutput());
    std::string line;
    // A line still being written has no line feed yet and is left for the next look.
    while (std::getline(text, line) && !text.eof()) lines.push_back(Json::parse(line));
    return lines;
}

// Waits for the first journal line after the first `from` that satisfies `predicate`.
std::optional<Json> waitForLine(testing::Subprocess& journal, std::size_t from,
                                const std::function<bool(const Json&)>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lines = journalLines(journal);
        for (std::size_t index = from; index < lines.size(); ++index) {
            if (predicate(lines[index])) return lines[index];
        }
        if (journal.wait(std::chrono::milliseconds(0))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no such line in:\n" << journal.standardOutput() << journal.standardError();
    return std::nullopt;
}

std::vector<std::string> eventNames(const testing::Subprocess& journal) {
    std::vector<std::string> names;
    for (const auto& line : journalLines(journal))
        names.push_back(line["event"].get<std::string>());
    return names;
}

// One table, both servers: the journal reads clients the same way on each.
class WatchMicEndToEnd : public testing::SoundServerTest {};
TALMERIC_ON_BOTH_SOUND_SERVERS(WatchMicEndToEnd);

TEST_P(WatchMicEndToEnd, JournalsAMeetingClientFromRecordingThroughCorkedToGone) {
    MicrophoneUsers users(GetParam());
    // Recording before the journal starts, so that the client appears already recording.
    auto zoom = users.startClient("application.process.binary=zoom");
    EXPECT_NE(users.clientProperties().find("application.process.binary = \"zoom\""),
              std::string::npos);

    auto journal = users.startJournal();
    ASSERT_TRUE(journal->waitForOutput("{\"event\":\"start\"", eventTimeout))
        << journal->standardError();
    const auto added = waitForLine(*journal, 0, [](const Json& line) {
        return line["event"] == "added" && line["bundleID"] == "us.zoom.xos";
    });
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["pid"], zoom->pid());
    EXPECT_EQ((*added)["isRunningInput"], true);
    EXPECT_EQ((*added)["inputDevices"], Json::array({users.microphoneID()}));
    EXPECT_TRUE((*added)["pollMs"].is_number());
    const auto objectID = (*added)["objectID"];

    zoom->writeToStandardInput("cork\n");
    ASSERT_TRUE(zoom->waitForOutput("corked", eventTimeout));
    const auto changed = waitForLine(*journal, 0, [&](const Json& line) {
        return line["event"] == "changed" && line["objectID"] == objectID;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["isRunningInput"], false);
    EXPECT_EQ((*changed)["inputDevices"], Json::array({users.microphoneID()}));

    zoom->closeStandardInput();
    EXPECT_EQ(zoom->wait(eventTimeout), 0);
    const auto removed = waitForLine(*journal, 0, [&](const Json& line) {
        return line["event"] == "removed" && line["objectID"] == objectID;
    });
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["bundleID"], "us.zoom.xos");

    journal->signal(SIGINT);
    EXPECT_EQ(journal->wait(eventTimeout), 0) << journal->standardError();
    const auto names = eventNames(*journal);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names.front(), "start");
    EXPECT_EQ(names[names.size() - 2], "pollSummary");
    EXPECT_EQ(names.back(), "stop");
    EXPECT_EQ(journal->standardError(), "");
}

TEST_P(WatchMicEndToEnd, EitherStopSignalEndsTheJournalWithItsSummaryAndStatusZero) {
    MicrophoneUsers users(GetParam());
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        auto journal = users.startJournal();
        // This process's own connection is a client, so the first poll writes a line.
        ASSERT_TRUE(
            waitForLine(*journal, 0, [](const Json& line) { return line["event"] == "added"; }));
        journal->signal(signalNumber);
        EXPECT_EQ(journal->wait(eventTimeout), 0) << journal->standardError();
        const auto lines = journalLines(*journal);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2]["event"], "pollSummary");
        EXPECT_GE(lines[lines.size() - 2]["windowPolls"], 1);
        EXPECT_EQ(lines.back()["event"], "stop");
    }
}

TEST_P(WatchMicEndToEnd, ReportsALostServerAndRecoversWhenItReturns) {
    MicrophoneUsers users(GetParam());
    auto journal = users.startJournal();
    ASSERT_TRUE(
        waitForLine(*journal, 0, [](const Json& line) { return line["event"] == "added"; }));
    users.stopServer();
    ASSERT_TRUE(waitForLine(*journal, 0, [](const Json& line) {
        return line["event"] == "pollError" &&
               line["error"] == "read process object list failed: Connection refused";
    }));
    users.restartServer();
    ASSERT_TRUE(waitForLine(*journal, 0,
                            [](const Json& line) { return line["event"] == "pollRecovered"; }));
    journal->signal(SIGINT);
    EXPECT_EQ(journal->wait(eventTimeout), 0) << journal->standardError();
}

TEST_P(WatchMicEndToEnd, TheMonitorRecognisesAMeetingApplicationByEachOfItsIdentities) {
    MicrophoneUsers users(GetParam());
    struct Case {
        std::string identity;
        std::set<std::string> applications;
        std::string bundleID;
    };
    const std::vector<Case> cases = {
        {"application.process.binary=zoom", {"us.zoom.xos"}, "us.zoom.xos"},
        {"application.id=us.zoom.Zoom", {"us.zoom.xos"}, "us.zoom.xos"},
        {"pipewire.access.portal.app_id=us.zoom.Zoom", {"us.zoom.xos"}, "us.zoom.xos"},
        {"", {}, "talmeric-recording-client"},
    };
    const auto monitor = users.monitor();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.identity);
        auto client = users.startClient(testCase.identity);
        ASSERT_TRUE(users.waitForClient(client->pid(), true));
        const auto observation = monitor.observation();
        const auto* known = std::get_if<MicActivityObservation::Known>(&observation.value);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->applications, testCase.applications);
        EXPECT_EQ(known->activeProcesses,
                  (std::set<MicActiveProcess>{MicActiveProcess(testCase.bundleID, client->pid())}));
        client->closeStandardInput();
        EXPECT_EQ(client->wait(eventTimeout), 0);
        ASSERT_TRUE(users.waitForClient(client->pid(), false));
    }
}

// No server at all: the same on every desktop.
TEST(WatchMicWithoutServerEndToEnd, AClosedStandardOutputEndsTheJournalWithStatusThree) {
    testing::TemporaryDirectory directory;
    testing::Subprocess::Options options;
    // No sound server: the journal fails on its first line, before it reads one.
    options.environment = {
        {"PULSE_SERVER", "unix:" + (directory.path() / "no-server").string()},
        {"HOME", directory.path().string()},
        {"XDG_STATE_HOME", (directory.path() / "state").string()},
        {"TALMERIC_SYSTEM_LOG", "off"},
    };
    struct Case {
        std::string name;
        std::string script;  // runs the binary ("$0") with its standard output so
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"closed", R"(exec "$0" --watch-mic >&-)", "Bad file descriptor"},
        // A pipe whose reader has gone: a FIFO opened for reading and writing, then its only
        // reader closed.
        {"no reader",
         R"(mkfifo "$1/fifo" && exec 3<>"$1/fifo" 4>"$1/fifo" 3<&- && exec "$0" --watch-mic >&4 4>&-)",
         "Broken pipe"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TemporaryDirectory scratch;
        // SIGPIPE back at its default, as in a shell, whatever this test process does with it.
        const auto result = testing::runToCompletion(
            testing::findProgram("env"),
            {"--default-signal=PIPE", "sh", "-c", testCase.script,
             testing::Subprocess::captureBinary().string(), scratch.path().string()},
            options);
        EXPECT_EQ(result.status, 3) << result.standardError;
        EXPECT_EQ(result.standardError,
                  "talmeric-capture: writing to standard output: " + testCase.reason + "\n");
    }
}

}  // namespace
}  // namespace talmeric
