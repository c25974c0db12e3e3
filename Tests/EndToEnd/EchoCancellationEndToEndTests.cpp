// `talmeric-capture` cancelling the far end's echo from the first seconds of a call, over
// echo paths made on a private daemon (Support/EchoRoom.hpp), judged from the decoded file
// half a second at a time (Support/EchoWindows.hpp): the far end talks from 1.5 s into the
// program on, the user talks over it in turns from half a second later.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "Support/DecodedAudio.hpp"
#include "Support/EchoRoom.hpp"
#include "Support/EchoWindows.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using testing::EchoPath;
using testing::EchoProgram;
using testing::EchoWindows;

constexpr auto startTimeout = 60s;
constexpr auto playTimeout = 2min;
constexpr auto stopTimeout = 2min;
constexpr double programSeconds = 14;

void printFigure(const std::string& text) {
    std::printf("[ figures  ] %s\n", text.c_str());
    std::fflush(stdout);
}

class EchoCancellationEndToEnd : public ::testing::Test {
  protected:
    struct Run {
        int status = -1;
        std::string output;
        std::string log;  // the recorder's own
        testing::DecodedAudio audio;
        EchoWindows windows;
    };

    // Records `program` played over `path` on a daemon of its own; `duringPlay` runs once the
    // program plays.
    static Run record(const EchoPath& path, const EchoProgram& program,
                      const std::function<void(testing::EchoPathPlayer&,
                                               const testing::PulseAudioServer&)>& duringPlay =
                          {}) {
        testing::PulseAudioServer server(testing::PulseAudioServer::Configuration{});
        const testing::EchoRoom room(server, path);
        testing::TemporaryDirectory home;
        auto options = server.recorderOptions(home.path());
        options.environment["TALMERIC_LOG_FILES"] = "on";
        testing::Subprocess recorder(testing::Subprocess::captureBinary(), {}, options);
        Run run;
        EXPECT_TRUE(recorder.waitForOutput("Press Enter to stop", startTimeout))
            << recorder.standardError();
        {
            const auto player = room.play(program);
            if (duringPlay) duringPlay(*player, server);
            EXPECT_TRUE(player->waitUntilPlayed(playTimeout));
        }
        recorder.signal(SIGINT);
        run.status = recorder.wait(stopTimeout).value_or(-1);
        run.output = recorder.standardOutput();
        std::ifstream log(home.path() / "state" / "talmeric" / "talmeric.log");
        run.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        std::smatch match;
        static const std::regex pathLine("Path: (.*\\.m4a)\n");
        if (std::regex_search(run.output, match, pathLine)) {
            run.audio = testing::decodeAudioFile(match[1].str());
            run.windows = EchoWindows::of(run.audio, program);
        } else {
            ADD_FAILURE() << run.output << recorder.standardError();
        }
        return run;
    }

    static void print(const EchoPath& path, const Run& run) {
        printFigure(path.name() + ": ERLE by half second" + EchoWindows::describe(run.windows.erle) +
                    "; near end" + EchoWindows::describe(run.windows.nearEnd));
    }

    // What the recorder's log says about the capture streams and the channels' holes, for
    // failure messages.
    static std::string streamLines(const Run& run) {
        std::string lines;
        std::istringstream log(run.log);
        for (std::string line; std::getline(log, line);) {
            if (line.find("capture stream ended") != std::string::npos ||
                line.find("channel ") != std::string::npos) {
                lines += line + "\n";
            }
        }
        return lines;
    }
};

// A fixed echo path: the canceller sees a still echo, so it removes it from the start.
class FixedEchoPath : public EchoCancellationEndToEnd,
                      public ::testing::WithParamInterface<EchoPath> {};

TEST_P(FixedEchoPath, IsCancelledFromTheFirstSeconds) {
    const EchoPath path = GetParam();
    const auto program = EchoProgram::make(programSeconds, path);
    const auto run = record(path, program);
    print(path, run);
    SCOPED_TRACE(streamLines(run));
    EXPECT_EQ(run.status, 0) << run.output;
    // Every half second of the far end alone, from 1.5 s after it starts.
    const auto erle = EchoWindows::between(run.windows.erle, 1.5);
    ASSERT_GE(erle.size(), 5u);
    EXPECT_GE(EchoWindows::minimum(erle), 15) << EchoWindows::describe(erle);
    EXPECT_GE(EchoWindows::median(erle), 30) << EchoWindows::describe(erle);
}

INSTANTIATE_TEST_SUITE_P(BehindTheFarEnd, FixedEchoPath,
                         ::testing::Values(EchoPath{EchoPath::Kind::fixed, 0.005, -10},
                                           EchoPath{EchoPath::Kind::fixed, 0.040, -10},
                                           EchoPath{EchoPath::Kind::fixed, 0.150, -10}),
                         [](const ::testing::TestParamInfo<EchoPath>& info) {
                             return std::to_string(std::lround(info.param.delaySeconds * 1000)) +
                                    "ms";
                         });

// A microphone whose device runs 100 ppm fast against the speakers, as the far end's echo
// reaches it: the echo's copy plays that much fast, so its delay shrinks by 0.1 ms a second.
TEST_F(EchoCancellationEndToEnd, FollowsTheEchoOfAMicrophoneWhoseClockDrifts) {
    const EchoPath path{EchoPath::Kind::fixed, 0.040, -10, 100};
    const auto program = EchoProgram::make(30, path);
    const auto run = record(path, program);
    print(path, run);
    SCOPED_TRACE(streamLines(run));
    const auto erle = EchoWindows::between(run.windows.erle, 5);
    ASSERT_GE(erle.size(), 10u);
    EXPECT_GE(EchoWindows::median(erle), 25) << EchoWindows::describe(erle);
}

// module-loopback trims its own rate to hold its latency: the echo's delay wanders a little.
TEST_F(EchoCancellationEndToEnd, CancelsAnEchoThroughALoopbackThatTrimsItsRate) {
    const EchoPath path{EchoPath::Kind::loopback, 0.040, -10};
    const auto program = EchoProgram::make(programSeconds, path);
    const auto run = record(path, program);
    print(path, run);
    SCOPED_TRACE(streamLines(run));
    const auto erle = EchoWindows::between(run.windows.erle, 2.5);
    ASSERT_GE(erle.size(), 5u);
    EXPECT_GE(EchoWindows::median(erle), 20) << EchoWindows::describe(erle);
}

}  // namespace
}  // namespace talmeric
