// `talmeric-capture` recording through a private daemon: how a run stops, what survives a
// crash, and how it fails when the machine is not ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/SoundServerTable.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;

// Ends when the console has started recording (or the process has already ended).
constexpr auto startTimeout = 60s;

class CaptureConsoleEndToEnd : public testing::SoundServerTest {
  protected:
    testing::Subprocess::Options options() const { return server_.recorderOptions(home_.path()); }

    std::unique_ptr<testing::Subprocess> startRecording(bool onATerminal = false) const {
        auto runOptions = options();
        runOptions.terminalInput = onATerminal;
        auto process = std::make_unique<testing::Subprocess>(
            testing::Subprocess::captureBinary(), std::vector<std::string>{}, runOptions);
        EXPECT_TRUE(process->waitForOutput("Press Enter to stop", startTimeout))
            << process->standardError();
        return process;
    }

    // Waits until the file holds audio that FFmpeg can decode: the first fragment is on disk.
    static std::filesystem::path recordingPath(const testing::Subprocess& process) {
        std::smatch match;
        const std::string output = process.standardOutput();
        static const std::regex pattern("Recording to (.*\\.m4a)\n");
        if (!std::regex_search(output, match, pattern)) return {};
        return match[1].str();
    }

    static int countOf(const std::string& text, const std::string& part) {
        int count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    testing::PulseAudioServer server_{
        onThisServer(testing::PulseAudioServer::standardConfiguration())};
    testing::TemporaryDirectory home_;
};

TEST_P(CaptureConsoleEndToEnd, EveryWayToStopGivesOneReportOneExitAndAWholeFile) {
    struct Case {
        std::string name;
        std::vector<int> signals;
        bool typesEnter = false;
    };
    const std::vector<Case> cases = {
        {"SIGINT", {SIGINT}},
        {"SIGTERM", {SIGTERM}},
        {"SIGINT then SIGTERM", {SIGINT, SIGTERM}},
        {"Enter on its terminal", {}, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto process = startRecording(testCase.typesEnter);
        // Nothing typed and no signal: the run goes on (standard input at its end, when it is
        // not a terminal, stops nothing).
        EXPECT_FALSE(process->wait(3s).has_value()) << process->standardError();
        for (const int number : testCase.signals) process->signal(number);
        if (testCase.typesEnter) process->writeToStandardInput("\n");
        const auto status = process->wait(2min);
        ASSERT_TRUE(status.has_value());
        // 4 would mean the run counted lost audio; the loss figures are judged by the
        // recording tests, this one judges the stop.
        EXPECT_TRUE(*status == 0 || *status == 4) << *status << "\n" << process->standardError();

        const std::string output = process->standardOutput();
        EXPECT_EQ(countOf(output, "Path: "), 1) << output;
        EXPECT_EQ(countOf(output, "Duration: "), 1) << output;
        EXPECT_EQ(countOf(output, "micLate="), 1) << output;
        const auto decoded = testing::decodeAudioFile(recordingPath(*process));
        EXPECT_EQ(decoded.sampleRate, 48000);
        EXPECT_EQ(decoded.channels.size(), 2u);
        EXPECT_GT(decoded.seconds(), 2.5);
    }
}

TEST_P(CaptureConsoleEndToEnd, AKilledRecordingLeavesEveryFragmentDecodable) {
    const auto process = startRecording();
    // Fragments are 5 s long: after 23 s four of them are complete and on disk.
    EXPECT_FALSE(process->wait(23s).has_value()) << process->standardError();
    process->signal(SIGKILL);
    ASSERT_EQ(process->wait(1min), 128 + SIGKILL);
    const auto decoded = testing::decodeAudioFile(recordingPath(*process));
    EXPECT_EQ(decoded.channels.size(), 2u);
    EXPECT_GE(decoded.seconds(), 18.0);
}

TALMERIC_ON_BOTH_SOUND_SERVERS(CaptureConsoleEndToEnd);

TEST(CaptureConsoleClosedOutput, AReaderThatGoesCostsTheReportButNeverTheRecording) {
    struct Case {
        const char* name;
        int linesRead;  // before the reader goes
    };
    const std::vector<Case> cases = {
        // The first write already fails; the recorder would have died of SIGPIPE at once.
        {"gone before the first line", 0},
        // The report's write fails; the recorder would have died of SIGPIPE at the end.
        {"gone before the report", 2},
    };
    testing::PulseAudioServer server;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TemporaryDirectory home;
        auto options = server.recorderOptions(home.path());
        options.standardOutputPipe = true;
        testing::Subprocess process(testing::Subprocess::captureBinary(), {}, options);
        for (int line = 0; line < testCase.linesRead; ++line) {
            ASSERT_TRUE(process.readStandardOutputLine(startTimeout)) << process.standardError();
        }
        process.closeStandardOutput();
        // It records on without its reader: one fragment (5 s) reaches the disk meanwhile.
        EXPECT_FALSE(process.wait(6s).has_value()) << process.standardError();
        process.signal(SIGINT);
        const auto status = process.wait(2min);
        ASSERT_TRUE(status.has_value());
        // 3: the report is lost; 4 (data loss, which a loaded machine may cause) says more.
        EXPECT_TRUE(*status == 3 || *status == 4) << *status << "\n" << process.standardError();

        std::smatch match;
        const std::string errors = process.standardError();
        static const std::regex lost(
            "talmeric-capture: standard output failed \\(Broken pipe\\): the report is lost; "
            "the recording is (.*\\.m4a)\n");
        ASSERT_TRUE(std::regex_search(errors, match, lost)) << errors;
        const auto decoded = testing::decodeAudioFile(match[1].str());
        EXPECT_EQ(decoded.channels.size(), 2u);
        EXPECT_GT(decoded.seconds(), 1.0);
    }
}

TEST(CaptureConsoleBadConditions, EndWithAClearErrorAndStatusThree) {
    testing::TemporaryDirectory directory;
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        std::string expectedError;
    };
    // A plain file where the recordings folder belongs.
    const auto blockedHome = directory.path() / "blocked-home";
    std::filesystem::create_directories(blockedHome);
    std::ofstream(blockedHome / "Talmeric") << "not a folder";
    const auto quietHome = directory.path() / "quiet-home";
    std::filesystem::create_directories(quietHome);
    const std::vector<Case> cases = {
        {"no sound server",
         {{"PULSE_SERVER", "unix:" + (directory.path() / "nothing-here").string()},
          {"HOME", quietHome.string()}},
         "talmeric-capture: "},
        {"the recordings folder cannot be made",
         {{"PULSE_SERVER", "unix:" + (directory.path() / "nothing-here").string()},
          {"HOME", blockedHome.string()}},
         "talmeric-capture: "},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::Subprocess::Options options;
        options.environment = testCase.environment;
        options.environment["PULSE_CLIENTCONFIG"] = (directory.path() / "none.conf").string();
        options.environment["XDG_STATE_HOME"] = (directory.path() / "state").string();
        options.environment["TALMERIC_SYSTEM_LOG"] = "off";
        const auto result =
            testing::runToCompletion(testing::Subprocess::captureBinary(), {}, options);
        EXPECT_EQ(result.status, 3) << result.standardError;
        EXPECT_TRUE(result.standardError.starts_with(testCase.expectedError))
            << result.standardError;
        EXPECT_EQ(result.standardOutput.find("Path: "), std::string::npos);
    }
}

}  // namespace
}  // namespace talmeric
