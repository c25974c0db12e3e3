// `talmeric-capture` surviving a changing sound server: a microphone that goes and comes
// back, a default output that changes, and a sound server that crashes and is restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

#include "Support/ClickTimecode.hpp"
#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/RecorderLog.hpp"
#include "Support/RecorderRun.hpp"
#include "Support/SoundServerTable.hpp"
#include "Support/Subprocess.hpp"
#include "Support/ToneWindows.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::toneAmplitude;

constexpr auto startTimeout = 60s;
// Generous: the microphone's schedule waits up to 5 s between attempts once it has failed
// three times, and a loaded machine adds to every step.
constexpr auto eventTimeout = 60s;
constexpr auto stopTimeout = 2min;

constexpr int sampleRate = 48000;
// 100 ms blocks hold a whole number of periods of every tone below, so the single-bin
// measure sees no leakage from the others.
constexpr std::int64_t blockFrames = sampleRate / 10;
constexpr double microphoneHz = 440;
constexpr double speakersHz = 1000;
constexpr double headphonesHz = 1500;
// The speakers' timecode, at a pitch of its own.
constexpr double systemClickHz = 3500;
// A tone is "there" well above what echo cancellation and AAC leave of an absent one.
constexpr double presentAmplitude = 0.1;
constexpr double absentAmplitude = 0.01;

std::vector<float> stereoTone(double frequency, double seconds, float amplitude = 0.3f) {
    return testing::sineTone(frequency, seconds, 2, amplitude);
}

// A timecode: click trains one after the other, in both channels.
std::vector<float> timecode(double clickFrequency, double seconds) {
    std::vector<float> clicks(static_cast<std::size_t>(seconds * sampleRate), 0.0f);
    const auto trainFrames =
        static_cast<std::int64_t>(testing::ClickTimecode::spanSeconds * sampleRate);
    for (std::int64_t start = 0; start + trainFrames <= static_cast<std::int64_t>(clicks.size());
         start += trainFrames) {
        testing::ClickTimecode::add(clicks, start, clickFrequency);
    }
    std::vector<float> samples(clicks.size() * 2);
    for (std::size_t frame = 0; frame < clicks.size(); ++frame) {
        samples[2 * frame] = samples[2 * frame + 1] = clicks[frame];
    }
    return samples;
}

// The tone's amplitude in each 100 ms block of a channel.
std::vector<double> blockAmplitudes(const std::vector<float>& channel, double frequency) {
    std::vector<double> amplitudes;
    for (std::size_t start = 0; start + blockFrames <= channel.size(); start += blockFrames) {
        amplitudes.push_back(
            toneAmplitude(std::span(channel).subspan(start, blockFrames), sampleRate, frequency));
    }
    return amplitudes;
}

// A stretch of a channel, [first, end) in frames.
struct Stretch {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::int64_t frames() const { return end - first; }
    double seconds() const { return static_cast<double>(frames()) / sampleRate; }
    std::span<const float> of(const std::vector<float>& channel) const {
        return std::span(channel).subspan(first, end - first);
    }
};

// The first interruption of a tone, to 10 ms: from the first 10 ms that lack it after it was
// first heard up to the first 10 ms that have it again (or the end). Interruptions shorter
// than a second are not what is looked for: recordings of sink monitors here show holes of a
// few hundred milliseconds now and then.
std::optional<Stretch> firstGap(const std::vector<float>& channel, double frequency) {
    constexpr std::int64_t step = sampleRate / 100;
    const auto count = static_cast<std::int64_t>(channel.size()) / step;
    const auto heard = [&](std::int64_t block) {
        return toneAmplitude(std::span(channel).subspan(block * step, step), sampleRate,
                             frequency) > presentAmplitude;
    };
    std::int64_t block = 0;
    while (block < count && !heard(block)) ++block;
    while (block < count) {
        while (block < count && heard(block)) ++block;
        const std::int64_t first = block;
        while (block < count && !heard(block)) ++block;
        if (block - first >= 100) return Stretch{first * step, block * step};
    }
    return std::nullopt;
}

double peakOf(std::span<const float> samples) {
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::abs(sample));
    return peak;
}

double dBFS(double level) {
    return 20 * std::log10(std::max(level, 1e-12));
}

// Every half second of the file: the peak and the tones of each channel, for failure messages.
std::string profile(const testing::DecodedAudio& decoded) {
    std::string text = "time: left peak 440/1000/1500 Hz | right peak 440/1000/1500 Hz\n";
    const std::int64_t step = sampleRate / 2;
    for (std::int64_t start = 0; start + step <= decoded.frameCount(); start += step) {
        char line[200];
        int length =
            std::snprintf(line, sizeof line, "%5.1f:", static_cast<double>(start) / sampleRate);
        for (const auto& channel : decoded.channels) {
            const auto part = std::span(channel).subspan(start, step);
            const double peak = peakOf(part);
            length += std::snprintf(line + length, sizeof line - length, " %.1e %.3f/%.3f/%.3f |",
                                    peak, toneAmplitude(part, sampleRate, microphoneHz),
                                    toneAmplitude(part, sampleRate, speakersHz),
                                    toneAmplitude(part, sampleRate, headphonesHz));
        }
        text += std::string(line) + "\n";
    }
    return text;
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void printFigure(const std::string& text) {
    std::printf("[ figures  ] %s\n", text.c_str());
    std::fflush(stdout);
}

class RecoveryEndToEnd : public testing::SoundServerTest {
  protected:
    // Two speakers and one microphone: with its only microphone gone, the server has no
    // input but the speakers' monitors.
    static testing::PulseAudioServer::Configuration configuration() {
        testing::PulseAudioServer::Configuration configuration;
        configuration.sinks = {
            {"speakers", "Built-in Speakers", 48000, 2, {{"device.form_factor", "internal"}}},
            {"headphones", "USB Headphones", 48000, 2, {{"device.bus", "usb"}}},
        };
        configuration.sources = {microphone()};
        configuration.defaultSink = "speakers";
        configuration.defaultSource = "internal-mic";
        return configuration;
    }
    static testing::PulseAudioServer::Source microphone() {
        return {"internal-mic",
                "Built-in Microphone",
                48000,
                static_cast<std::uint32_t>(microphoneHz),
                {{"device.form_factor", "internal"}}};
    }

    void startRecording() {
        auto options = server_.recorderOptions(home_.path());
        options.environment["TALMERIC_LOG_FILES"] = "on";
        recording_ = std::make_unique<testing::Subprocess>(testing::Subprocess::captureBinary(),
                                                           std::vector<std::string>{}, options);
        ASSERT_TRUE(recording_->waitForOutput("Press Enter to stop", startTimeout))
            << recording_->standardError();
    }

    // Lets the recording run for `duration`; it must not end meanwhile.
    void keepRecording(std::chrono::milliseconds duration) {
        ASSERT_FALSE(recording_->wait(duration).has_value())
            << recording_->standardOutput() << recording_->standardError();
    }

    void waitForStatus(const std::string& source, const std::string& status) {
        ASSERT_TRUE(
            recording_->waitForOutput("source=" + source + " status=" + status, eventTimeout))
            << recording_->standardOutput() << recording_->standardError() << server_.log();
    }

    // SIGINT, the exit status, and the decoded file.
    std::pair<int, testing::DecodedAudio> stop() {
        return testing::stopRecorderAndDecode(*recording_, stopTimeout);
    }

    std::string statusLines() const {
        std::string lines;
        std::istringstream output(recording_->standardOutput());
        for (std::string line; std::getline(output, line);) {
            if (line.starts_with("sourceStatus") || line.starts_with("mic")) lines += line + "\n";
        }
        return lines;
    }

    // What the recorder logged of its sources' loss and recovery, for failure messages.
    std::string recoveryLines() const {
        std::istringstream log(testing::recorderLog(home_.path()));
        std::string lines;
        for (std::string line; std::getline(log, line);) {
            if (line.find("source ") != std::string::npos ||
                line.find("capture stream ended") != std::string::npos ||
                line.find("channel ") != std::string::npos) {
                lines += line + "\n";
            }
        }
        return lines;
    }

    // The report's counters of lost audio.
    std::string lossFigures() const {
        const std::string output = recording_->standardOutput();
        const auto at = output.find("micLate=");
        return at == std::string::npos ? "no report"
                                       : output.substr(at, output.find('\n', at) - at);
    }

    std::unique_ptr<testing::Subprocess> play(const std::string& sink,
                                              const std::vector<float>& samples) const {
        return server_.play(sink, samples, sampleRate, 2);
    }

    testing::PulseAudioServer server_{onThisServer(configuration())};
    testing::TemporaryDirectory home_;
    std::unique_ptr<testing::Subprocess> recording_;
};

TEST_P(RecoveryEndToEnd, AMicrophoneThatGoesAndComesBackLeavesAGapOnTheLeftOnly) {
    // The only microphone delivers as it captures, as a sound card's does (the sine source
    // posts two seconds at a time, which would blur where the gap begins and ends).
    server_.removeSource("internal-mic");
    server_.loadModule("module-null-sink", "sink_name=mic-feed rate=48000 channels=1");
    const std::string microphoneArguments =
        "source_name=virtual-mic master=mic-feed.monitor channels=1";
    auto microphoneModule = server_.loadModule("module-remap-source", microphoneArguments);
    server_.setDefaultSource("virtual-mic");
    const auto voice =
        server_.play("mic-feed", testing::sineTone(microphoneHz, 60, 1), sampleRate, 1, 100);
    ASSERT_NO_FATAL_FAILURE(startRecording());
    // The speakers play a timecode: it shows the system audio going on, and where in the file
    // a moment of the test lies.
    const auto played = Clock::now();
    const auto system = play("speakers", timecode(systemClickHz, 60));
    keepRecording(5s);

    const auto lost = Clock::now();
    server_.unloadModule(microphoneModule);
    ASSERT_NO_FATAL_FAILURE(waitForStatus("microphone", "unavailable"));
    keepRecording(3s);
    const auto returned = Clock::now();
    microphoneModule = server_.loadModule("module-remap-source", microphoneArguments);
    server_.setDefaultSource("virtual-mic");
    ASSERT_NO_FATAL_FAILURE(waitForStatus("microphone", "recovered"));
    const auto recovered = Clock::now();
    keepRecording(4s);
    const auto [status, decoded] = stop();

    const std::string output = recording_->standardOutput();
    EXPECT_LT(output.find("microphone status=unavailable"),
              output.find("microphone status=recovered"))
        << output;
    // The silence of the gap is not lost audio, and the returning microphone records from its
    // first sample: no frame of it comes too late for the file.
    EXPECT_EQ(status, 0) << recording_->standardError() << recoveryLines();
    EXPECT_NE(output.find("micLate=0 "), std::string::npos) << lossFigures();

    const auto& left = decoded.channels[0];
    const auto& right = decoded.channels[1];
    SCOPED_TRACE(statusLines() + profile(decoded));
    const auto gap = firstGap(left, microphoneHz);
    ASSERT_TRUE(gap.has_value());
    const std::int64_t quarter = gap->frames() / 4;
    const Stretch middle{gap->first + quarter, gap->end - quarter};
    // The first click of the timecode, which started playing at `played`, places the test's
    // moments in the file (to the tens of milliseconds that starting a player takes).
    const auto clicks = testing::ClickTimecode::find(right, systemClickHz);
    ASSERT_FALSE(clicks.empty());
    const double playedAt =
        clicks.front().seconds - testing::ClickTimecode::clickSeconds(clicks.front().index);
    const auto fileSeconds = [&](Clock::time_point moment) {
        return playedAt + seconds(moment - played);
    };
    printFigure("microphone away " + std::to_string(seconds(returned - lost)) + " s, recovered " +
                std::to_string(seconds(recovered - returned)) + " s after its return; left gap " +
                std::to_string(gap->seconds()) + " s from " +
                std::to_string(static_cast<double>(gap->first) / sampleRate) + " s to " +
                std::to_string(static_cast<double>(gap->end) / sampleRate) +
                " s of the file, unloaded at " + std::to_string(fileSeconds(lost)) +
                " s, loaded at " + std::to_string(fileSeconds(returned)) + " s, recovered at " +
                std::to_string(fileSeconds(recovered)) + " s; its middle at peak " +
                std::to_string(dBFS(peakOf(middle.of(left)))) + " dBFS; exit status " +
                std::to_string(status) + "; " + lossFigures());

    // The gap spans the time the microphone was away and at most one retry and a moment more,
    // and the microphone is heard after it.
    EXPECT_GT(gap->seconds(), seconds(returned - lost) - 0.5);
    EXPECT_LT(gap->seconds(), seconds(returned - lost) +
                                  seconds(std::chrono::nanoseconds(HostClock::toNanos(
                                      RecordingController::sourceRetryInterval))) +
                                  0.3)
        << recoveryLines();
    const Stretch back{gap->end, gap->end + sampleRate / 2};
    ASSERT_LE(back.end, decoded.frameCount());
    EXPECT_GT(toneAmplitude(back.of(left), sampleRate, microphoneHz), presentAmplitude);
    // Its middle holds nothing of the microphone, at most the echo canceller's residue of
    // the right channel.
    EXPECT_LT(toneAmplitude(middle.of(left), sampleRate, microphoneHz), 0.001);
    EXPECT_LT(peakOf(middle.of(left)), 0.01);
    // The system audio goes on meanwhile: its clicks (six and a half a second) keep coming.
    const auto clicksIn = [&](const Stretch& stretch) {
        return testing::ClickTimecode::find(stretch.of(right), systemClickHz).size();
    };
    EXPECT_GE(clicksIn(middle), static_cast<std::size_t>(2 * middle.seconds()));
    // Afterwards the right channel is the speakers, not the returned microphone: the server
    // moves recordings of the monitor that stood in as its default source along with it.
    const Stretch after{gap->end + 3 * sampleRate / 2, gap->end + 7 * sampleRate / 2};
    ASSERT_LE(after.end, decoded.frameCount());
    EXPECT_GE(clicksIn(after), 4u);
    EXPECT_LT(toneAmplitude(after.of(right), sampleRate, microphoneHz), absentAmplitude);
}

TEST_P(RecoveryEndToEnd, TheSystemAudioFollowsTheDefaultOutputToAnotherSink) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    const auto speakers = play("speakers", stereoTone(speakersHz, 60));
    keepRecording(3s);
    server_.setDefaultSink("headphones");
    keepRecording(2s);
    const auto headphones = play("headphones", stereoTone(headphonesHz, 60));
    keepRecording(4s);
    const auto [status, decoded] = stop();
    EXPECT_TRUE(status == 0 || status == 4) << status << recording_->standardError();
    printFigure("default output switched: exit status " + std::to_string(status) + "; " +
                lossFigures());

    SCOPED_TRACE(statusLines() + profile(decoded));
    const auto speakersTone = blockAmplitudes(decoded.channels[1], speakersHz);
    const auto headphonesTone = blockAmplitudes(decoded.channels[1], headphonesHz);
    // Before the switch the speakers alone. (The server moves the speakers' own playback to
    // the new default as well, so their tone may be heard after the switch too.)
    bool speakersAlone = false;
    for (std::size_t block = 0; block < speakersTone.size(); ++block) {
        speakersAlone = speakersAlone || (speakersTone[block] > presentAmplitude &&
                                          headphonesTone[block] < absentAmplitude);
    }
    EXPECT_TRUE(speakersAlone);
    // The headphones, which nothing records but through the default output, for at least
    // half of the four seconds they played.
    const auto heard = std::count_if(headphonesTone.begin(), headphonesTone.end(),
                                     [](double amplitude) { return amplitude > presentAmplitude; });
    EXPECT_GE(heard, 20);
    EXPECT_EQ(recording_->standardOutput().find("sourceStatus"), std::string::npos);
}

// Every silence of the system audio longer than `minimumSeconds` while a tone plays in
// `frequency` or `other`, in 10 ms steps: where neither tone is heard.
std::vector<Stretch> silences(const std::vector<float>& channel, std::vector<double> frequencies,
                              double minimumSeconds, std::int64_t from) {
    constexpr std::int64_t step = sampleRate / 100;
    std::vector<Stretch> result;
    std::int64_t start = -1;  // of the silence under way
    for (std::int64_t at = from; at + step <= static_cast<std::int64_t>(channel.size());
         at += step) {
        bool heard = false;
        for (const double frequency : frequencies) {
            heard = heard || toneAmplitude(std::span(channel).subspan(at, step), sampleRate,
                                           frequency) > presentAmplitude;
        }
        if (!heard && start < 0) start = at;
        if (heard && start >= 0) {
            if (static_cast<double>(at - start) / sampleRate >= minimumSeconds) {
                result.push_back({start, at});
            }
            start = -1;
        }
    }
    return result;
}

// The system audio follows the default output to a 44.1 kHz sink and back, then the user moves
// its recording to another sink's monitor (the microphone's feed, the one other sink that plays
// something by then). A move leaves a hole on the right as long as the new sink had rendered
// ahead of what it plays (for a call's playback, tens of milliseconds), or, when the new
// sink's audio reaches back before the old one's end, loses that overlap and nothing else;
// every hole is in the log with its length, and the microphone loses nothing meanwhile.
TEST_P(RecoveryEndToEnd, MovingTheSystemAudioLeavesShortLoggedHolesAndTheMicrophoneWhole) {
    server_.loadModule("module-null-sink",
                       "sink_name=headphones-44k rate=44100 channels=2 format=float32le");
    // A microphone that delivers as it captures, as a sound card's does (the sine source
    // posts two seconds at a time, as long as the writer waits for a late channel).
    server_.loadModule("module-null-sink", "sink_name=mic-feed rate=48000 channels=1");
    server_.loadModule("module-remap-source",
                       "source_name=virtual-mic master=mic-feed.monitor channels=1");
    server_.setDefaultSource("virtual-mic");
    auto options = server_.recorderOptions(home_.path());
    options.environment["TALMERIC_LOG_FILES"] = "on";
    recording_ = std::make_unique<testing::Subprocess>(testing::Subprocess::captureBinary(),
                                                       std::vector<std::string>{}, options);
    ASSERT_TRUE(recording_->waitForOutput("Press Enter to stop", startTimeout))
        << recording_->standardError();
    constexpr int callLatencyMilliseconds = 100;
    const auto microphone = server_.play("mic-feed", testing::sineTone(microphoneHz, 60, 1),
                                         sampleRate, 1, callLatencyMilliseconds);
    const auto speakers = server_.play("speakers", stereoTone(speakersHz, 60), sampleRate, 2,
                                       callLatencyMilliseconds);
    const auto headphones = server_.play("headphones-44k", stereoTone(headphonesHz, 60), sampleRate,
                                         2, callLatencyMilliseconds);
    keepRecording(3s);
    server_.setDefaultSink("headphones-44k");
    keepRecording(3s);
    server_.setDefaultSink("speakers");
    keepRecording(3s);
    // Lines of `pactl list short`: the index, then the name (sources) or the source's index
    // (source outputs).
    const auto column = [](const std::string& line, int index) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i <= index; ++i) std::getline(fields, field, '\t');
        return field;
    };
    std::string monitor;
    std::istringstream sources(server_.pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
        if (column(line, 1) == "speakers.monitor") monitor = column(line, 0);
    }
    std::string tapOutput;
    std::istringstream outputs(server_.pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
        if (column(line, 1) == monitor) tapOutput = column(line, 0);
    }
    ASSERT_FALSE(tapOutput.empty());
    // The server has moved both players along with the default output; the microphone's
    // feed is the other sink that plays something.
    server_.pactl({"move-source-output", tapOutput, "mic-feed.monitor"});
    keepRecording(3s);
    const auto [status, decoded] = stop();

    struct LoggedHole {
        double seconds;
        double endSeconds;  // where the audio after it starts in the file
    };
    std::istringstream logFile(testing::recorderLog(home_.path()));
    std::string loggedLines;
    std::vector<LoggedHole> logged;
    for (std::string line; std::getline(logFile, line);) {
        if (line.find("channel hole channel=right") == std::string::npos) continue;
        loggedLines += line + "\n";
        logged.push_back({std::stod(line.substr(line.find(" seconds=") + 9)),
                          std::stod(line.substr(line.find(" atSeconds=") + 11))});
    }
    // Silences of the right channel once a tone was first heard, 10 ms at a time.
    const auto& right = decoded.channels[1];
    constexpr std::int64_t step = sampleRate / 100;
    std::int64_t firstHeard = 0;
    while (firstHeard + step < decoded.frameCount() &&
           toneAmplitude(std::span(right).subspan(firstHeard, step), sampleRate, speakersHz) <
               presentAmplitude) {
        firstHeard += step;
    }
    const auto holes = silences(right, {speakersHz, headphonesHz, microphoneHz}, 0.02, firstHeard);
    std::string found;
    for (const auto& hole : holes) {
        found += " " + std::to_string(hole.seconds()) + " s at " +
                 std::to_string(static_cast<double>(hole.first) / sampleRate) + " s;";
    }
    printFigure("moves of the system audio: exit status " + std::to_string(status) + "; " +
                lossFigures() + "; silences on the right:" + found + "\n" + loggedLines);

    EXPECT_EQ(status, 0) << recording_->standardError();
    EXPECT_NE(recording_->standardOutput().find("micLate=0 "), std::string::npos) << lossFigures();
    // PulseAudio's sinks render ahead, so the default output's two switches each leave a hole
    // (the last move may overlap instead); PipeWire may move a stream without one. Every hole
    // the log names is in the file.
    if (GetParam() == testing::PulseAudioServer::Implementation::pulseAudio) {
        EXPECT_GE(logged.size(), 2u) << "two switches, and no hole?";
    }
    // A logged hole lies in a silence of the file that ends where the hole ends. The silence
    // may begin earlier: the server moves the players and the recorder's stream one after the
    // other, and the monitor heard in between is quiet, which no recorder can tell from a
    // quiet call.
    const auto sameHole = [](const Stretch& silence, const LoggedHole& hole) {
        return std::abs(static_cast<double>(silence.end) / sampleRate - hole.endSeconds) < 0.05 &&
               silence.seconds() > hole.seconds - 0.03;
    };
    for (const auto& silence : holes) EXPECT_LE(silence.seconds(), 0.3) << found;
    for (const auto& hole : logged) {
        EXPECT_LE(hole.seconds, 0.3) << loggedLines;
        if (hole.seconds < 0.02) continue;  // below what the file is searched in
        // In the file, where the log says, at least as long to within the 10 ms searched in.
        EXPECT_TRUE(std::any_of(holes.begin(), holes.end(),
                                [&](const Stretch& silence) { return sameHole(silence, hole); }))
            << found << "\n"
            << loggedLines;
    }
}

TEST_P(RecoveryEndToEnd, ARestartedSoundServerGivesBackBothSources) {
    ASSERT_NO_FATAL_FAILURE(startRecording());
    auto tone = play("speakers", stereoTone(speakersHz, 60));
    keepRecording(3s);

    const auto killed = Clock::now();
    server_.kill();
    ASSERT_NO_FATAL_FAILURE(waitForStatus("microphone", "unavailable"));
    ASSERT_NO_FATAL_FAILURE(waitForStatus("systemAudio", "unavailable"));
    keepRecording(2s);
    const auto restarted = Clock::now();
    server_.restart();
    tone = play("speakers", stereoTone(speakersHz, 60));
    ASSERT_NO_FATAL_FAILURE(waitForStatus("microphone", "recovered"));
    const auto microphoneBack = Clock::now();
    ASSERT_NO_FATAL_FAILURE(waitForStatus("systemAudio", "recovered"));
    const auto systemAudioBack = Clock::now();
    keepRecording(3s);
    const auto [status, decoded] = stop();
    EXPECT_TRUE(status == 0 || status == 4) << status << recording_->standardError();

    SCOPED_TRACE(statusLines() + profile(decoded));
    const auto leftGap = firstGap(decoded.channels[0], microphoneHz);
    const auto rightGap = firstGap(decoded.channels[1], speakersHz);
    ASSERT_TRUE(leftGap.has_value());
    ASSERT_TRUE(rightGap.has_value());
    printFigure("server down " + std::to_string(seconds(restarted - killed)) +
                " s; recovered after its death: microphone " +
                std::to_string(seconds(microphoneBack - killed)) + " s, system audio " +
                std::to_string(seconds(systemAudioBack - killed)) + " s; gaps in the file: left " +
                std::to_string(leftGap->seconds()) + " s, right " +
                std::to_string(rightGap->seconds()) + " s; exit status " + std::to_string(status) +
                "; " + lossFigures());

    // Both channels have a gap for the outage and their sound after it.
    EXPECT_GT(leftGap->seconds(), seconds(restarted - killed) - 0.5);
    EXPECT_GT(rightGap->seconds(), seconds(restarted - killed) - 0.5);
    const Stretch leftBack{leftGap->end, leftGap->end + sampleRate / 2};
    const Stretch rightBack{rightGap->end, rightGap->end + sampleRate / 2};
    ASSERT_LE(std::max(leftBack.end, rightBack.end), decoded.frameCount());
    EXPECT_GT(toneAmplitude(leftBack.of(decoded.channels[0]), sampleRate, microphoneHz),
              presentAmplitude);
    EXPECT_GT(toneAmplitude(rightBack.of(decoded.channels[1]), sampleRate, speakersHz),
              presentAmplitude);
    EXPECT_LT(toneAmplitude(rightBack.of(decoded.channels[1]), sampleRate, microphoneHz),
              absentAmplitude);
}

TALMERIC_ON_BOTH_SOUND_SERVERS(RecoveryEndToEnd);

}  // namespace
}  // namespace talmeric
