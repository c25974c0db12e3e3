// A device change in the middle of a call costs only its own moment: the default output
// switched to sinks of other rates and channel counts, and a headset's call profile that
// switches the default output and input at once. Judged from the decoded file, 10 ms at a
// time, as an ear hears drop-outs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/RecorderLog.hpp"
#include "Support/RecorderRun.hpp"
#include "Support/SoundServerTable.hpp"
#include "Support/Subprocess.hpp"
#include "Support/ToneWindows.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using testing::ToneStretch;

constexpr int sampleRate = 48000;
constexpr auto startTimeout = 60s;
constexpr auto stopTimeout = 2min;

constexpr double microphoneHz = 440;
constexpr double headsetMicrophoneHz = 660;
constexpr double farEndHz = 1000;
// A tone of 0.3 is "there" well above what AAC and the echo canceller leave of an absent one.
constexpr double heardAmplitude = 0.1;
constexpr double otherHeardAmplitude = 0.03;  // of the other players' tones of 0.08
// The call's playback and the microphone's feed keep a few hundred milliseconds written
// ahead: a test process on a loaded machine must not run its own players dry.
constexpr int callLatencyMilliseconds = 300;

// What plays on output `index` besides the call. Tones 300 Hz apart and a multiple of 100 Hz
// are orthogonal over the 10 ms windows judged: each one is measured alone.
double otherHz(std::size_t index) {
    return 1300 + 300 * static_cast<double>(index);
}

// The bounds a user notices: the far end may lose the switch's own moment, the user nothing.
constexpr double rightHoleBoundSeconds = 0.3;
constexpr double leftGapBoundSeconds = 0.05;
// A microphone that changes loses the moment its replacement takes to open and deliver: it
// opens at once, and a new capture stream's first audio follows within a few hundred
// milliseconds (a headset's own microphone takes as long to start).
constexpr double inputSwitchGapBoundSeconds = 0.6;

struct Output {
    const char* name;
    std::uint32_t sampleRate;
    std::uint32_t channels;
};

// Outputs a desktop switches between: a USB headset, a USB DAC at 96 kHz, HDMI in 5.1, a
// Bluetooth headset in its call profile (16 kHz mono), a 44.1 kHz card, and back.
const std::vector<Output> outputs = {
    {"usb-headset", 48000, 2}, {"usb-dac", 96000, 2},    {"hdmi-surround", 48000, 6},
    {"bt-headset", 16000, 1},  {"analog-44k", 44100, 2}, {"speakers", 48000, 2},
};

void printFigure(const std::string& text) {
    std::printf("[ figures  ] %s\n", text.c_str());
    std::fflush(stdout);
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

class DeviceChangeEndToEnd : public testing::SoundServerTest {
  protected:
    // The speakers only; the microphone is a null sink's monitor remapped into a source,
    // which delivers as it captures, as a sound card does (a sine source posts two seconds at
    // once, which would hide a short gap).
    static testing::PulseAudioServer::Configuration configuration() {
        testing::PulseAudioServer::Configuration configuration;
        configuration.sinks = {
            {"speakers", "Built-in Speakers", 48000, 2, {{"device.form_factor", "internal"}}}};
        configuration.defaultSink = "speakers";
        return configuration;
    }

    void SetUp() override {
        addMicrophone("internal-mic", 48000);
        server_.setDefaultSource("internal-mic");
        players_.push_back(server_.play("internal-mic-feed", testing::sineTone(microphoneHz, 90, 1),
                                        sampleRate, 1, callLatencyMilliseconds));
    }

    // A microphone named `name`, fed by the null sink `name`-feed.
    void addMicrophone(const std::string& name, std::uint32_t rate) {
        server_.loadModule("module-null-sink", "sink_name=" + name + "-feed rate=" +
                                                   std::to_string(rate) + " channels=1");
        server_.loadModule("module-remap-source",
                           "source_name=" + name + " master=" + name + "-feed.monitor channels=1");
    }

    void addOutput(const Output& output) {
        server_.loadModule("module-null-sink", "sink_name=" + std::string(output.name) +
                                                   " rate=" + std::to_string(output.sampleRate) +
                                                   " channels=" + std::to_string(output.channels));
    }

    void startRecording() {
        auto options = server_.recorderOptions(home_.path());
        options.environment["TALMERIC_LOG_FILES"] = "on";
        recording_ = std::make_unique<testing::Subprocess>(testing::Subprocess::captureBinary(),
                                                           std::vector<std::string>{}, options);
        ASSERT_TRUE(recording_->waitForOutput("Press Enter to stop", startTimeout))
            << recording_->standardError();
        // The far end: a call's playback on the default output, which the server moves along
        // when the default changes.
        players_.push_back(server_.play("", testing::sineTone(farEndHz, 90, 2), sampleRate, 2,
                                        callLatencyMilliseconds));
    }

    // Lets the recording run for `duration`, in which it must not end; returns when that was
    // in seconds since the far end began to play (the file places it by the far end's tone).
    void keepRecording(std::chrono::milliseconds duration) {
        ASSERT_FALSE(recording_->wait(duration).has_value())
            << recording_->standardOutput() << recording_->standardError();
    }

    // SIGINT, the exit status, and the decoded file.
    std::pair<int, testing::DecodedAudio> stop() {
        return testing::stopRecorderAndDecode(*recording_, stopTimeout);
    }

    std::string diagnostics() const {
        return recording_->standardOutput() + recording_->standardError() +
               testing::streamLines(testing::recorderLog(home_.path()));
    }

    testing::PulseAudioServer server_{onThisServer(configuration())};
    testing::TemporaryDirectory home_;
    std::unique_ptr<testing::Subprocess> recording_;
    std::vector<std::unique_ptr<testing::Subprocess>> players_;
};

// The first frame where `frequency` is heard on `channel`.
std::int64_t firstHeard(const std::vector<float>& channel, double frequency) {
    const double frequencies[] = {frequency};
    const auto heard = testing::heardWindows(channel, frequencies, heardAmplitude);
    const auto found = std::find(heard.begin(), heard.end(), true);
    return static_cast<std::int64_t>(found - heard.begin()) * (sampleRate / 100);
}

TEST_P(DeviceChangeEndToEnd, AnOutputSwitchCostsTheFarEndAMomentAndTheUserNothing) {
    for (const auto& output : outputs) {
        if (std::string(output.name) != "speakers") addOutput(output);
    }
    // Each output also plays something of its own with a player's default buffering (two
    // seconds), which lets a sink render that far ahead of what it plays.
    std::vector<double> playedHz = {farEndHz};
    for (std::size_t index = 0; index < outputs.size(); ++index) {
        playedHz.push_back(otherHz(index));
        players_.push_back(server_.play(
            outputs[index].name, testing::sineTone(otherHz(index), 90, 2, 0.08f), sampleRate, 2));
    }
    ASSERT_NO_FATAL_FAILURE(startRecording());
    constexpr auto dwell = 3s;
    keepRecording(dwell);
    for (const auto& output : outputs) {
        server_.setDefaultSink(output.name);
        ASSERT_NO_FATAL_FAILURE(keepRecording(dwell));
    }
    const auto [status, decoded] = stop();
    SCOPED_TRACE(diagnostics());
    const auto& left = decoded.channels[0];
    const auto& right = decoded.channels[1];

    // The switches, placed by the far end's tone: the first one comes `dwell` after it began.
    const std::int64_t farEndBegins = firstHeard(right, farEndHz);
    const std::int64_t dwellFrames = std::chrono::seconds(dwell).count() * sampleRate;
    const double farEnd[] = {farEndHz};
    const double microphone[] = {microphoneHz};
    for (std::size_t index = 0; index < outputs.size(); ++index) {
        // Each switch is judged from a second after the one before it to a second before the
        // next (the test's own timing is good to a few hundred milliseconds).
        const std::int64_t at = farEndBegins + static_cast<std::int64_t>(index + 1) * dwellFrames;
        const std::int64_t from = at - dwellFrames + sampleRate;
        const std::int64_t to = std::min(at + dwellFrames - sampleRate, decoded.frameCount());
        // The call alone, and everything played: the sink a switch lands on may have rendered
        // its own audio ahead.
        const ToneStretch callHole =
            testing::longestSilence(right, farEnd, heardAmplitude, from, to);
        const ToneStretch rightHole =
            testing::longestSilence(right, playedHz, otherHeardAmplitude, from, to);
        const ToneStretch leftGap =
            testing::longestSilence(left, microphone, heardAmplitude, from, to);
        printFigure(std::string("switch to ") + outputs[index].name + " (" +
                    std::to_string(outputs[index].sampleRate) + " Hz, " +
                    std::to_string(outputs[index].channels) + " ch): the call's hole " +
                    secondsText(callHole.seconds()) + ", everything's hole " +
                    secondsText(rightHole.seconds()) + " at " +
                    secondsText(rightHole.startSeconds()) + ", left gap " +
                    secondsText(leftGap.seconds()));
        EXPECT_LE(callHole.seconds(), rightHoleBoundSeconds) << outputs[index].name;
        EXPECT_LE(rightHole.seconds(), rightHoleBoundSeconds) << outputs[index].name;
        EXPECT_LE(leftGap.seconds(), leftGapBoundSeconds) << outputs[index].name;
    }
    // The user's level stays where it was before the first switch, every half second.
    const std::int64_t step = sampleRate / 2;
    const auto amplitudeAt = [&](std::int64_t start) {
        return testing::toneAmplitude(std::span(left).subspan(start, step), sampleRate,
                                      microphoneHz);
    };
    const double before = amplitudeAt(farEndBegins + sampleRate);
    for (std::int64_t start = farEndBegins + sampleRate;
         start + step <= decoded.frameCount() - step; start += step) {
        const double change = 20 * std::log10(std::max(amplitudeAt(start), 1e-9) / before);
        EXPECT_GT(change, -3.0) << "the user at " << static_cast<double>(start) / sampleRate
                                << " s";
    }
    EXPECT_EQ(status, 0);
}

// A Bluetooth headset entering its call profile: a 16 kHz mono output and microphone appear
// and become the defaults in the same instant. The recording follows both: the far end
// loses at most the switch's moment, and so does the user, whose voice now comes from the
// headset.
TEST_P(DeviceChangeEndToEnd, AHeadsetsCallProfileSwitchesOutputAndInputTogether) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    keepRecording(2s);
    // The headset's devices appear a while before the switch: a null sink just made has
    // rendered two seconds of silence ahead, which a headset's microphone never delivers.
    server_.loadModule("module-null-sink", "sink_name=headset rate=16000 channels=1");
    addMicrophone("headset-mic", 16000);
    players_.push_back(server_.play("headset-mic-feed",
                                    testing::sineTone(headsetMicrophoneHz, 60, 1), sampleRate, 1,
                                    callLatencyMilliseconds));
    keepRecording(3s);
    server_.setDefaultSink("headset");
    server_.setDefaultSource("headset-mic");
    keepRecording(5s);
    const auto [status, decoded] = stop();
    SCOPED_TRACE(diagnostics());
    const auto& left = decoded.channels[0];
    const auto& right = decoded.channels[1];

    const std::int64_t farEndBegins = firstHeard(right, farEndHz);
    const std::int64_t from = farEndBegins + sampleRate;
    const std::int64_t to = decoded.frameCount() - sampleRate / 2;
    const double farEnd[] = {farEndHz};
    const double voices[] = {microphoneHz, headsetMicrophoneHz};
    const ToneStretch rightHole = testing::longestSilence(right, farEnd, heardAmplitude, from, to);
    const ToneStretch leftGap = testing::longestSilence(left, voices, heardAmplitude, from, to);
    printFigure("headset call profile: right hole " + secondsText(rightHole.seconds()) + " at " +
                secondsText(rightHole.startSeconds()) + ", left gap " +
                secondsText(leftGap.seconds()) + " at " + secondsText(leftGap.startSeconds()));
    EXPECT_LE(rightHole.seconds(), rightHoleBoundSeconds);
    EXPECT_LE(leftGap.seconds(), inputSwitchGapBoundSeconds);
    // The last two seconds are the headset's microphone, and only it, 10 ms at a time as an
    // ear hears it. (One amplitude over the whole stretch would add up the tone's phase over
    // two seconds, which a timing correction of a few milliseconds turns against itself; the
    // window it falls in may lose the tone, as a click.)
    const auto tail = std::span(left).subspan(static_cast<std::size_t>(to - 2 * sampleRate),
                                              static_cast<std::size_t>(2 * sampleRate));
    const double headset[] = {headsetMicrophoneHz};
    const auto headsetHeard = testing::heardWindows(tail, headset, heardAmplitude);
    EXPECT_GE(std::count(headsetHeard.begin(), headsetHeard.end(), true),
              static_cast<std::ptrdiff_t>(headsetHeard.size()) - 1);
    // The internal microphone's absence in 100 ms, which keep the headset's tone 220 Hz away
    // out of its bin.
    const std::int64_t window = sampleRate / 10;
    for (std::int64_t start = 0; start + window <= std::ssize(tail); start += window) {
        EXPECT_LT(testing::toneAmplitude(tail.subspan(start, window), sampleRate, microphoneHz),
                  0.01)
            << "the internal microphone at "
            << static_cast<double>(to - 2 * sampleRate + start) / sampleRate << " s";
    }
    EXPECT_EQ(status, 0);
}

TALMERIC_ON_BOTH_SOUND_SERVERS(DeviceChangeEndToEnd);

}  // namespace
}  // namespace talmeric
