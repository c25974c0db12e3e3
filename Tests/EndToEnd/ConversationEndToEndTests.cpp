// `talmeric-capture` recording a conversation through a private daemon whose room carries
// what the speakers play back into the microphone: which voice lands on which channel, how
// much of the echo is left, and the warnings for a channel that stays silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "Support/ClickTimecode.hpp"
#include "Support/ConversationProgram.hpp"
#include "Support/ConversationTopology.hpp"
#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/RecorderLog.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using testing::ConversationProgram;
using testing::FrameRange;

constexpr auto startTimeout = 60s;
constexpr auto playTimeout = 2min;
constexpr auto stopTimeout = 2min;
constexpr int sampleRate = ConversationProgram::sampleRate;
// A 16 s conversation between the click trains that tell where the program lies in the file.
constexpr double programSeconds = 32;
// The canceller has converged on the room once this much of the conversation has passed.
constexpr double convergenceSeconds = 3;
constexpr std::int64_t turnOnsetFrames = sampleRate / 2;
constexpr std::int64_t windowFrames = sampleRate / 2;

const char* const rightSilentWarning =
    "WARNING: R is entirely silent. Check the default output device in the sound settings "
    "(pavucontrol \u2192 Output Devices, or `pactl get-default-sink`)\n";
const char* const leftSilentWarning =
    "WARNING: L is entirely silent. Check the default input device and that it is not muted in "
    "the sound settings (pavucontrol \u2192 Input Devices, or `pactl get-default-source`)\n";

// How far a channel of the file runs ahead of the program, in frames: the median over the
// bursts of the channel's opening train. Absent when the train cannot be recognised.
std::optional<std::int64_t> programOffsetFrames(const ConversationProgram& program,
                                                std::span<const float> channel, bool farEnd) {
    const double frequency = farEnd ? ConversationProgram::farEndClickFrequency
                                    : ConversationProgram::microphoneClickFrequency;
    const double trainStart = program.timecodeSeconds(farEnd, false);
    std::vector<double> offsets;
    for (const auto& match : testing::ClickTimecode::find(channel, frequency)) {
        if (match.seconds > program.conversationStartSeconds + 10) continue;
        offsets.push_back(match.seconds - trainStart -
                          testing::ClickTimecode::clickSeconds(match.index));
    }
    if (offsets.size() < 5) return std::nullopt;
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    return static_cast<std::int64_t>(std::llround(offsets[offsets.size() / 2] * sampleRate));
}

// The conversation's ranges on the program's timeline.
std::vector<FrameRange> onProgram(const ConversationProgram& program,
                                  const std::vector<FrameRange>& ranges) {
    const auto start =
        static_cast<std::int64_t>(std::llround(program.conversationStartSeconds * sampleRate));
    std::vector<FrameRange> result;
    for (const auto& range : ranges) result.push_back({range.begin + start, range.end + start});
    return result;
}

class ConversationEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { devices_ = testing::ConversationTopology::create(server_); }

    // The recorder keeps its log in the test's home, so that a failure can show what it said
    // about its streams and their holes.
    testing::Subprocess::Options options() const {
        auto options = server_.recorderOptions(home_.path());
        options.environment["TALMERIC_LOG_FILES"] = "on";
        return options;
    }

    struct Run {
        int status = -1;
        std::string output;
        std::string errors;
        testing::DecodedAudio audio;
    };

    // Records while `play` plays (it returns once everything has been handed to the server),
    // then stops the recorder with SIGINT and decodes its file.
    Run record(const std::function<void()>& play) const {
        Run run;
        testing::Subprocess recorder(testing::Subprocess::captureBinary(), {}, options());
        EXPECT_TRUE(recorder.waitForOutput("Press Enter to stop", startTimeout))
            << recorder.standardError();
        play();
        recorder.signal(SIGINT);
        const auto status = recorder.wait(stopTimeout);
        run.status = status.value_or(-1);
        run.output = recorder.standardOutput();
        run.errors = recorder.standardError();
        if (run.status != 0) run.errors += testing::streamLines(testing::recorderLog(home_.path()));
        std::smatch match;
        static const std::regex path("Path: (.*\\.m4a)\n");
        if (std::regex_search(run.output, match, path)) {
            run.audio = testing::decodeAudioFile(match[1].str());
        }
        return run;
    }

    // What the room's loopback did: it fills up once at the start; later lines ("Could not
    // peek": underruns) change the echo's delay under the canceller.
    std::string loopbackLog() const {
        std::istringstream log(server_.log());
        std::string lines;
        for (std::string line; std::getline(log, line);) {
            if (line.find("module-loopback.c") != std::string::npos) lines += line + "\n";
        }
        return lines;
    }

    static void waitFor(testing::Subprocess& player) {
        EXPECT_EQ(player.wait(playTimeout), 0) << player.standardError();
    }

    testing::PulseAudioServer server_{testing::PulseAudioServer::Configuration{}};
    testing::TemporaryDirectory home_;
    testing::ConversationTopology::Devices devices_;
};

TEST_F(ConversationEndToEnd, RecordsTheNearEndLeftTheFarEndRightAndCancelsTheEcho) {
    const auto program = ConversationProgram::make(programSeconds, true);
    testing::TemporaryDirectory directory;
    program.write(directory.path());
    const auto run = record([&] {
        const auto players =
            testing::ConversationTopology::play(server_, devices_, directory.path());
        waitFor(*players);
    });

    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    for (const char* line :
         {"Path: ", "Duration: ", "L peak: ", "R peak: ", "micFrames=", "tapFrames=", "deltaMs=",
          "micLate=", "micOverflow=", "tapLate=", "tapOverflow="}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
    ASSERT_EQ(run.audio.channels.size(), 2u) << run.output << run.errors;
    ASSERT_EQ(run.audio.sampleRate, sampleRate);
    const auto& left = run.audio.channels[0];
    const auto& right = run.audio.channels[1];

    const auto leftOffset = programOffsetFrames(program, left, false);
    const auto rightOffset = programOffsetFrames(program, right, true);
    ASSERT_TRUE(leftOffset && rightOffset) << "the opening click trains are not in the file";
    const auto& conversation = program.conversation;
    std::vector<FrameRange> farEnd = conversation.farEndOnly;
    farEnd.insert(farEnd.end(), conversation.doubleTalk.begin(), conversation.doubleTalk.end());
    std::sort(farEnd.begin(), farEnd.end(),
              [](const FrameRange& a, const FrameRange& b) { return a.begin < b.begin; });

    // The system audio is the far end as played, and nothing of the near end.
    EXPECT_NEAR(testing::levelChangeDecibels(program.farEnd, right, onProgram(program, farEnd),
                                             *rightOffset),
                0, 1.5);
    EXPECT_LT(
        testing::levelChangeDecibels(program.microphone, right,
                                     onProgram(program, conversation.nearEndOnly), *rightOffset),
        -40);
    // The microphone keeps the near end where it speaks alone.
    EXPECT_NEAR(
        testing::levelChangeDecibels(program.microphone, left,
                                     onProgram(program, conversation.nearEndOnly), *leftOffset),
        0, 3);
    // Where only the far end speaks, the microphone heard its echo (`program.echo`, found on the
    // speakers' timeline): once the canceller has converged, at least 20 dB of it are gone in
    // most of each half second, and the echo left over the whole stretch is well below the
    // echo (a canceller that works poorly leaves 3-5 dB). At the start of a far-end turn that
    // follows the near end's, the canceller lets some echo through for a few hundred
    // milliseconds: the turns' first half seconds are left out.
    std::vector<FrameRange> settled;
    std::vector<double> windowErle;
    const auto converged = static_cast<std::int64_t>(
        std::llround((program.conversationStartSeconds + convergenceSeconds) * sampleRate));
    for (const auto& range : program.echoOnly) {
        const auto begin = std::max(range.begin + turnOnsetFrames, converged);
        for (auto window = begin; window + windowFrames <= range.end; window += windowFrames) {
            settled.push_back({window, window + windowFrames});
            windowErle.push_back(
                -testing::levelChangeDecibels(program.echo, left, {settled.back()}, *rightOffset));
        }
    }
    ASSERT_GE(windowErle.size(), 5u);
    const double erle = -testing::levelChangeDecibels(program.echo, left, settled, *rightOffset);
    std::sort(windowErle.begin(), windowErle.end());
    const double medianErle = windowErle[windowErle.size() / 2];
    std::string windows;
    for (const double value : windowErle) windows += " " + std::to_string(std::lround(value));
    const std::string details = "ERLE " + std::to_string(erle) + " dB, by half second:" + windows +
                                "\nthe room's log:\n" + loopbackLog();
    EXPECT_GE(medianErle, 20) << details;
    EXPECT_GE(erle, 10) << details;
    std::cout << details.substr(0, details.find('\n')) << "; near end minus far end "
              << static_cast<double>(*leftOffset - *rightOffset) / 48.0 << " ms\n";
}

TEST_F(ConversationEndToEnd, WarnsAboutTheChannelThatStaysSilent) {
    const auto program = ConversationProgram::make(6, false);
    struct Case {
        std::string name;
        std::string sink;  // where the program's part is played
        const std::vector<float>* samples;
        bool muteMicrophone;
        const char* expected;
        const char* absent;
    };
    const std::vector<Case> cases = {
        {"the computer plays nothing", "mic-feed", &program.microphone, false, rightSilentWarning,
         leftSilentWarning},
        {"the microphone is muted", devices_.playbackSink, &program.farEnd, true, leftSilentWarning,
         rightSilentWarning},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        server_.pactl(
            {"set-source-mute", devices_.microphone, testCase.muteMicrophone ? "1" : "0"});
        const auto run = record([&] {
            const auto player = server_.play(testCase.sink, *testCase.samples, sampleRate, 1);
            waitFor(*player);
        });
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        EXPECT_NE(run.output.find(testCase.expected), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(testCase.absent), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Path: "), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace talmeric
