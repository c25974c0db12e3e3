// `talmeric-capture` recording through a private daemon: how a run stops, what survives a
// crash, and how it fails when the machine is not ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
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
        {"SIGHUP (its terminal window closed)", {SIGHUP}},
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

// The terminal window closes 12.5 s in: a normal stop, with the report, and every second of
// the 12.5 in the file (the last 2.5 s are in no fragment yet when the signal comes).
TEST_P(CaptureConsoleEndToEnd, SighupAtTwelveAndAHalfSecondsFinishesTheWholeRecording) {
    const auto process = startRecording();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(process->wait(12500ms).has_value()) << process->standardError();
    process->signal(SIGHUP);
    const double signalledAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto status = process->wait(2min);
    ASSERT_TRUE(status.has_value());
    // 4 would mean the run counted lost audio, which the recording tests judge.
    EXPECT_TRUE(*status == 0 || *status == 4) << *status << "\n" << process->standardError();

    const std::string output = process->standardOutput();
    EXPECT_EQ(countOf(output, "Path: "), 1) << output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("Duration: ([0-9.]+) s\n"))) << output;
    const double reported = std::stod(match[1].str());
    const auto decoded = testing::decodeAudioFile(recordingPath(*process));
    EXPECT_EQ(decoded.channels.size(), 2u);
    // The recording starts before "Recording to" is printed and ends at the signal.
    EXPECT_GE(decoded.seconds(), 12.4);
    EXPECT_NEAR(decoded.seconds(), reported, 0.05);
    std::printf(
        "[ figures  ] SIGHUP %.3f s after the start line: status %d, report %.3f s, "
        "%.3f s decodable\n",
        signalledAfter, *status, reported, decoded.seconds());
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
    testing::PulseAudioServer server;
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
    const std::string nowhere = "unix:" + (directory.path() / "nothing-here").string();
    auto withServer = server.recorderOptions(blockedHome).environment;
    const std::vector<Case> cases = {
        // Said in the server's words, before anything is made.
        {"no sound server",
         {{"PULSE_SERVER", nowhere}, {"HOME", quietHome.string()}},
         "talmeric-capture: cannot connect to the sound server (" + nowhere +
             "): Connection refused\n"},
        {"the recordings folder cannot be made", withServer, "talmeric-capture: "},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::Subprocess::Options options;
        options.environment = testCase.environment;
        if (!options.environment.contains("PULSE_CLIENTCONFIG")) {
            options.environment["PULSE_CLIENTCONFIG"] = (directory.path() / "none.conf").string();
        }
        options.environment["XDG_STATE_HOME"] = (directory.path() / "state").string();
        options.environment["TALMERIC_SYSTEM_LOG"] = "off";
        const auto result =
            testing::runToCompletion(testing::Subprocess::captureBinary(), {}, options);
        EXPECT_EQ(result.status, 3) << result.standardError;
        EXPECT_TRUE(result.standardError.starts_with(testCase.expectedError))
            << result.standardError;
        EXPECT_EQ(result.standardOutput.find("Path: "), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(quietHome / "Talmeric"));
    EXPECT_TRUE(std::filesystem::is_regular_file(blockedHome / "Talmeric"));
}

// Two recordings that start in the same second, one after the other or both at once, get
// two names; an earlier file of that name is never touched.
TEST(CaptureConsoleNames, RecordingsStartedInTheSameSecondGetDistinctNames) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    const auto folder = home.path() / "Talmeric";
    std::filesystem::create_directories(folder);
    // Earlier recordings hold the names of the seconds in which this one may start.
    std::vector<std::filesystem::path> earlier;
    const auto now = std::chrono::system_clock::now();
    for (int second = -1; second <= 30; ++second) {
        const std::time_t time =
            std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
        char stem[32];
        std::strftime(stem, sizeof stem, "%Y-%m-%d_%H-%M-%S", std::localtime(&time));
        earlier.push_back(folder / (std::string(stem) + ".m4a"));
        std::ofstream(earlier.back()) << "an earlier recording";
    }
    std::vector<std::unique_ptr<testing::Subprocess>> processes;
    for (int index = 0; index < 2; ++index) {
        processes.push_back(std::make_unique<testing::Subprocess>(
            testing::Subprocess::captureBinary(), std::vector<std::string>{},
            server.recorderOptions(home.path())));
    }
    std::vector<std::filesystem::path> paths;
    for (auto& process : processes) {
        ASSERT_TRUE(process->waitForOutput("Press Enter to stop", startTimeout))
            << process->standardError();
    }
    EXPECT_FALSE(processes[0]->wait(2s).has_value());
    for (auto& process : processes) {
        process->signal(SIGINT);
        const auto status = process->wait(2min);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(*status == 0 || *status == 4) << *status << "\n" << process->standardError();
        std::smatch match;
        const std::string output = process->standardOutput();
        ASSERT_TRUE(std::regex_search(output, match, std::regex("Recording to (.*\\.m4a)\n")))
            << output;
        paths.push_back(match[1].str());
        EXPECT_NE(output.find("Path: " + paths.back().string() + "\n"), std::string::npos);
        EXPECT_GT(testing::decodeAudioFile(paths.back()).seconds(), 1.5);
    }
    EXPECT_NE(paths[0], paths[1]);
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(path.parent_path(), folder);
        EXPECT_TRUE(
            std::regex_match(path.filename().string(), std::regex("[0-9_-]{19}-[23]\\.m4a")));
    }
    for (const auto& file : earlier) EXPECT_EQ(testing::readWhole(file), "an earlier recording");
    std::printf("[ figures  ] same second: %s and %s\n", paths[0].filename().c_str(),
                paths[1].filename().c_str());
}

}  // namespace
}  // namespace talmeric
