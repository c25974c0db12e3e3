// `talmeric-capture` cancelling the far end's echo from the first seconds of a call, over
// echo paths made on a private daemon (Support/EchoRoom.hpp), judged from the decoded file
// half a second at a time (Support/EchoWindows.hpp): the far end talks from 1.5 s into the
// program on, the user talks over it in turns from half a second later.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include "Support/DecodedAudio.hpp"
#include "Support/EchoRoom.hpp"
#include "Support/EchoWindows.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/RecorderLog.hpp"
#include "Support/SoundServerTable.hpp"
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
  public:
    struct Run {
        int status = -1;
        std::string output;
        std::string log;  // the recorder's own
        testing::DecodedAudio audio;
        EchoWindows windows;
    };

    using DuringPlay =
        std::function<void(testing::EchoPathPlayer&, const testing::PulseAudioServer&)>;

    // Records `program` played over `path` on a daemon of its own; `duringPlay` runs once the
    // program plays. A run whose players ran dry is recorded again: the program was not
    // played as written (a starved test, not the recorder), so the file cannot be judged by it.
    static Run record(const EchoPath& path, const EchoProgram& program,
                      const DuringPlay& duringPlay = {},
                      testing::EchoRoom::Devices devices = testing::EchoRoom::Devices::separate,
                      testing::PulseAudioServer::Implementation implementation =
                          testing::PulseAudioServer::Implementation::pulseAudio) {
        constexpr int attempts = 3;
        for (int attempt = 1;; ++attempt) {
            std::vector<double> dry;
            Run run = recordOnce(path, program, duringPlay, devices, implementation, dry);
            if (dry.empty() || attempt == attempts) {
                EXPECT_TRUE(dry.empty()) << "the players ran dry in every attempt";
                return run;
            }
            std::string where;
            for (const double seconds : dry) where += " " + std::to_string(seconds) + " s";
            printFigure("the program's players ran dry at" + where + ": recording again");
        }
    }

    static Run recordOnce(const EchoPath& path, const EchoProgram& program,
                          const DuringPlay& duringPlay, testing::EchoRoom::Devices devices,
                          testing::PulseAudioServer::Implementation implementation,
                          std::vector<double>& dry) {
        testing::PulseAudioServer::Configuration configuration;
        configuration.implementation = implementation;
        testing::PulseAudioServer server(configuration);
        const testing::EchoRoom room(server, path, false, devices);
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
            dry = player->underflowSeconds();
        }
        recorder.signal(SIGINT);
        run.status = recorder.wait(stopTimeout).value_or(-1);
        run.output = recorder.standardOutput();
        run.log = testing::recorderLog(home.path());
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
        printFigure(path.name() + ": ERLE by half second" +
                    EchoWindows::describe(run.windows.erle) + "; near end" +
                    EchoWindows::describe(run.windows.nearEnd) + "; " + cuts(run));
    }

    // What the lanes cut of the streams, and how often the streams' timelines jumped.
    static std::string cuts(const Run& run) {
        return "lanes cut " + std::to_string(testing::laneCutFrames(run.log)) +
               " frames, timelines jumped " + std::to_string(testing::timingJumps(run.log)) +
               " times";
    }
};

// The user's level on the left where they talk, against what was played into the
// microphone, in every half second from the user's first words on: within 6 dB wherever an
// echo may reach the microphone, which a recorder of separate devices cannot rule out (a
// canceller that takes the user for echo erases 15 to 60 dB); in the median within 3 dB with
// no echo path and 6 dB with one. A headset, where no echo can exist, is held to 1 dB by its
// own test.
constexpr double nearEndWindowBound = 6;

double nearEndMedianBound(const EchoPath& path) {
    return path.kind == EchoPath::Kind::none ? 3 : 6;
}

// Where a lane cut a stream, in seconds after the far end starts: a timeline that jumped
// moves the echo by the jump, and the canceller has to find it again.
std::vector<double> timelineJumps(const EchoCancellationEndToEnd::Run& run) {
    std::vector<double> jumps;
    if (!run.windows.rightOffsetSeconds) return jumps;
    for (const double seconds : testing::laneCutSeconds(run.log)) {
        jumps.push_back(seconds - *run.windows.rightOffsetSeconds -
                        EchoProgram::farEndStartSeconds);
    }
    return jumps;
}

// How long the canceller may take to find an echo path that changed. Offline, an echo moved
// by 10 ms (a timeline that jumped) while the user talks over the far end left the far end's
// next windows at 6 to 20 dB for up to 2.5 s.
constexpr double pathChangeSeconds = 3;

bool afterAChange(const EchoWindows::Window& window, const std::vector<double>& changes) {
    return std::any_of(changes.begin(), changes.end(), [&](double change) {
        return window.seconds > change - EchoWindows::windowSeconds &&
               window.seconds < change + pathChangeSeconds;
    });
}

// Checks the ERLE of every half second of the far end alone from 1.5 s after it starts (15 dB
// at least, 30 dB in the median), except after the echo path changed (`switches`, where the
// test moved the far end's playback, and the timeline's jumps), and the user's level wherever
// they talk. While the canceller looks for an echo that a jump moved, it may take the user
// for that echo: those windows of the user are held to twice the bound. A switch of the
// default output is no excuse: the user is kept right after it.
void expectCancelledAndKept(const EchoPath& path, const EchoCancellationEndToEnd::Run& run,
                            std::vector<double> switches = {}) {
    const EchoWindows& windows = run.windows;
    const auto jumps = timelineJumps(run);
    if (path.kind != EchoPath::Kind::none) {
        switches.insert(switches.end(), jumps.begin(), jumps.end());
        auto erle = EchoWindows::between(windows.erle, 1.5);
        std::erase_if(erle, [&](const EchoWindows::Window& window) {
            return afterAChange(window, switches);
        });
        ASSERT_GE(erle.size(), 3u);
        EXPECT_GE(EchoWindows::minimum(erle), 15) << EchoWindows::describe(erle);
        EXPECT_GE(EchoWindows::median(erle), 30) << EchoWindows::describe(erle);
    }
    ASSERT_GE(windows.nearEnd.size(), 8u);
    EXPECT_LE(std::abs(EchoWindows::median(windows.nearEnd)), nearEndMedianBound(path))
        << EchoWindows::describe(windows.nearEnd);
    std::vector<EchoWindows::Window> outside;
    std::copy_if(windows.nearEnd.begin(), windows.nearEnd.end(), std::back_inserter(outside),
                 [&](const EchoWindows::Window& window) {
                     const double bound =
                         (afterAChange(window, jumps) ? 2 : 1) * nearEndWindowBound;
                     return std::abs(window.decibels) > bound;
                 });
    EXPECT_TRUE(outside.empty()) << "outside the bound:" << EchoWindows::describe(outside)
                                 << "; all:" << EchoWindows::describe(windows.nearEnd);
}

std::string pathName(const ::testing::TestParamInfo<EchoPath>& info) {
    const EchoPath& path = info.param;
    if (path.kind == EchoPath::Kind::none) return "NoEchoPath";
    return std::to_string(std::lround(path.delaySeconds * 1000)) + "ms" +
           std::to_string(std::lround(-path.gainDecibels)) + "dB";
}

// A still echo path recorded on `server`: the echo is removed from the start, and the user,
// who talks over the far end from its first second, keeps their voice. The server's clocks
// drift against the host's: the lanes take that up without cutting either stream. Only a
// timeline that jumped (a busy machine) may leave a hole, and the canceller then has to find
// the moved echo again.
void expectAStillPathCancelled(const EchoPath& path,
                               testing::PulseAudioServer::Implementation server) {
    const auto program = EchoProgram::make(programSeconds, path);
    const auto run = EchoCancellationEndToEnd::record(path, program, {},
                                                      testing::EchoRoom::Devices::separate, server);
    EchoCancellationEndToEnd::print(path, run);
    SCOPED_TRACE(testing::streamLines(run.log));
    EXPECT_EQ(run.status, 0) << run.output;
    expectCancelledAndKept(path, run);
    if (testing::timingJumps(run.log) == 0) {
        EXPECT_EQ(testing::laneCutFrames(run.log), 0);
    }
}

class EchoPathTable : public EchoCancellationEndToEnd,
                      public ::testing::WithParamInterface<EchoPath> {};

TEST_P(EchoPathTable, TheEchoGoesFromTheStartAndTheUserStays) {
    expectAStillPathCancelled(GetParam(), testing::PulseAudioServer::Implementation::pulseAudio);
}

INSTANTIATE_TEST_SUITE_P(Paths, EchoPathTable,
                         ::testing::Values(EchoPath{EchoPath::Kind::none, 0, 0},
                                           EchoPath{EchoPath::Kind::fixed, 0.005, -10},
                                           EchoPath{EchoPath::Kind::fixed, 0.040, -10},
                                           EchoPath{EchoPath::Kind::fixed, 0.150, -10},
                                           EchoPath{EchoPath::Kind::fixed, 0.150, -6}),
                         pathName);

// The same right after the default output changes in the middle of the call: the far end's
// playback moves to the headphones (44.1 kHz) along with the system audio, and the user talks
// half a second later.
class EchoPathAfterASwitch : public EchoCancellationEndToEnd,
                             public ::testing::WithParamInterface<EchoPath> {};

TEST_P(EchoPathAfterASwitch, TheUserStaysAndTheEchoGoesAgain) {
    const EchoPath path = GetParam();
    const auto program = EchoProgram::make(programSeconds, path);
    // The switch comes 6 s after the far end starts, half a second before the user's third turn.
    constexpr double switchSeconds = 6;
    const auto run =
        record(path, program,
               [&](testing::EchoPathPlayer& player, const testing::PulseAudioServer& server) {
                   const double at = EchoProgram::farEndStartSeconds + switchSeconds;
                   while (player.farEndWrittenSeconds() < at + 0.2)
                       std::this_thread::sleep_for(10ms);
                   server.setDefaultSink(testing::EchoRoom::headphones);
                   server.pactl({"move-sink-input", std::to_string(player.farEndSinkInput()),
                                 testing::EchoRoom::headphones});
               });
    print(path, run);
    SCOPED_TRACE(testing::streamLines(run.log));
    EXPECT_EQ(run.status, 0) << run.output;
    expectCancelledAndKept(path, run, {switchSeconds});
}

INSTANTIATE_TEST_SUITE_P(Paths, EchoPathAfterASwitch,
                         ::testing::Values(EchoPath{EchoPath::Kind::none, 0, 0},
                                           EchoPath{EchoPath::Kind::fixed, 0.040, -10},
                                           EchoPath{EchoPath::Kind::fixed, 0.150, -6}),
                         pathName);

// A headset's user talks over the far end from its first second, and again right after the
// default output moved to other headphones and back: where the microphone and the output are
// one headset, no echo can exist, and the recorder writes the microphone as it came (the
// file's coding aside) while the echo canceller finds no echo path.
class HeadsetEndToEnd : public testing::SoundServerTest {};

TEST_P(HeadsetEndToEnd, WritesAHeadsetsUserAsTheyTalkedFromTheFirstWord) {
    const EchoPath path{EchoPath::Kind::none, 0, 0};
    const auto program = EchoProgram::make(programSeconds, path);
    const auto run = EchoCancellationEndToEnd::record(
        path, program,
        [](testing::EchoPathPlayer& player, const testing::PulseAudioServer& server) {
            const double at = EchoProgram::farEndStartSeconds + 6;
            while (player.farEndWrittenSeconds() < at) std::this_thread::sleep_for(10ms);
            server.setDefaultSink(testing::EchoRoom::headphones);
            std::this_thread::sleep_for(300ms);
            server.setDefaultSink(testing::EchoRoom::speakers);
        },
        testing::EchoRoom::Devices::oneHeadset, GetParam());
    printFigure("headset: near end by half second" + EchoWindows::describe(run.windows.nearEnd) +
                "; " + EchoCancellationEndToEnd::cuts(run));
    SCOPED_TRACE(testing::streamLines(run.log));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.log.find("echo canceller passes the microphone through: microphone \"Virtual "
                           "Microphone\" and output \"Virtual Speakers\" are one headset"),
              std::string::npos);
    EXPECT_EQ(run.log.find("echo found on a route without echo"), std::string::npos);
    ASSERT_GE(run.windows.nearEnd.size(), 8u);
    EXPECT_LE(EchoWindows::maximum(run.windows.nearEnd), 1)
        << EchoWindows::describe(run.windows.nearEnd);
    EXPECT_GE(EchoWindows::minimum(run.windows.nearEnd), -1)
        << EchoWindows::describe(run.windows.nearEnd);
}

TALMERIC_ON_BOTH_SOUND_SERVERS(HeadsetEndToEnd);

// The echo table's middle case on PipeWire, whose timing reports are rougher than
// PulseAudio's.
class StillEchoOnPipeWire : public testing::SoundServerTest {};

TEST_P(StillEchoOnPipeWire, TheEchoGoesFromTheStartAndTheUserStays) {
    expectAStillPathCancelled(EchoPath{EchoPath::Kind::fixed, 0.040, -10}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(OnPipeWire, StillEchoOnPipeWire,
                         ::testing::Values(testing::PulseAudioServer::Implementation::pipeWire),
                         testing::soundServerTestName);

// A microphone whose device runs 100 ppm fast against the speakers, as the far end's echo
// reaches it: the echo's copy plays that much fast, so its delay shrinks by 0.1 ms a second.
TEST_F(EchoCancellationEndToEnd, FollowsTheEchoOfAMicrophoneWhoseClockDrifts) {
    const EchoPath path{EchoPath::Kind::fixed, 0.040, -10, 100};
    const auto program = EchoProgram::make(30, path);
    const auto run = record(path, program);
    print(path, run);
    SCOPED_TRACE(testing::streamLines(run.log));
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
    SCOPED_TRACE(testing::streamLines(run.log));
    const auto erle = EchoWindows::between(run.windows.erle, 2.5);
    ASSERT_GE(erle.size(), 5u);
    EXPECT_GE(EchoWindows::median(erle), 20) << EchoWindows::describe(erle);
}

// A steady tone of the user's under a far-end tone of another pitch, with no echo path: the
// canceller must never take it for echo, neither at the opening nor after the default output
// changed.
TEST_F(EchoCancellationEndToEnd, NeverSuppressesASteadyNearEndToneUnderAFarEndTone) {
    testing::PulseAudioServer server(testing::PulseAudioServer::Configuration{});
    const testing::EchoRoom room(server, EchoPath{EchoPath::Kind::none, 0, 0});
    testing::TemporaryDirectory home;
    testing::Subprocess recorder(testing::Subprocess::captureBinary(), {},
                                 server.recorderOptions(home.path()));
    ASSERT_TRUE(recorder.waitForOutput("Press Enter to stop", startTimeout))
        << recorder.standardError();
    constexpr int rate = EchoProgram::sampleRate;
    constexpr double nearHz = 440;
    constexpr double farHz = 1000;
    constexpr float nearAmplitude = 0.1f;
    const auto tone = [](double frequency, float amplitude, double seconds) {
        std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
        for (std::size_t t = 0; t < samples.size(); ++t) {
            samples[t] =
                amplitude *
                static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(t) / rate));
        }
        return samples;
    };
    constexpr int latencyMilliseconds = 100;
    const auto nearEnd = server.play(testing::EchoRoom::microphoneSink,
                                     tone(nearHz, nearAmplitude, 12), rate, 1, latencyMilliseconds);
    const auto farEnd = server.play(testing::EchoRoom::speakers, tone(farHz, 0.3f, 12), rate, 1,
                                    latencyMilliseconds);
    std::this_thread::sleep_for(6s);
    server.setDefaultSink(testing::EchoRoom::headphones);
    EXPECT_EQ(nearEnd->wait(playTimeout), 0);
    EXPECT_EQ(farEnd->wait(playTimeout), 0);
    recorder.signal(SIGINT);
    EXPECT_EQ(recorder.wait(stopTimeout).value_or(-1), 0) << recorder.standardOutput();
    std::smatch match;
    const std::string output = recorder.standardOutput();
    static const std::regex pathLine("Path: (.*\\.m4a)\n");
    ASSERT_TRUE(std::regex_search(output, match, pathLine)) << output;
    const auto audio = testing::decodeAudioFile(match[1].str());
    ASSERT_EQ(audio.channels.size(), 2u);

    // Every half second in which both tones are heard fully.
    const auto& left = audio.channels[0];
    const auto& right = audio.channels[1];
    constexpr std::int64_t window = rate / 2;
    const auto amplitude = [&](const std::vector<float>& channel, std::int64_t at, double hz) {
        return testing::toneAmplitude(std::span(channel).subspan(static_cast<std::size_t>(at),
                                                                 static_cast<std::size_t>(window)),
                                      rate, hz);
    };
    std::vector<double> changes;
    std::string text;
    const auto bothHeard = [&](std::int64_t at) {
        return at >= 0 && at + window <= audio.frameCount() && amplitude(right, at, farHz) >= 0.2 &&
               amplitude(left, at, nearHz) >= 0.01;
    };
    for (std::int64_t at = 0; at + window <= audio.frameCount(); at += window) {
        // A window where either tone starts or ends holds only part of it: both tones are
        // heard in the windows on either side of one that counts.
        if (!bothHeard(at - window) || !bothHeard(at) || !bothHeard(at + window)) continue;
        changes.push_back(20 * std::log10(amplitude(left, at, nearHz) / nearAmplitude));
        text += " " + std::to_string(std::lround(changes.back() * 10) / 10.0).substr(0, 4);
    }
    printFigure("the near end's tone under the far end's, by half second (dB):" + text);
    ASSERT_GE(changes.size(), 15u);
    for (const double change : changes) EXPECT_GE(change, -3) << text;
}

}  // namespace
}  // namespace talmeric
