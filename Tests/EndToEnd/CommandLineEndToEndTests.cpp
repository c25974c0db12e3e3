// `talmeric-capture` as a user drives it from the command line, against private sound servers:
// the devices it lists, the devices it is told to record (and finds again after they went),
// where it writes the file, and how it refuses what it cannot do.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/SoundServerTable.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;

constexpr auto startTimeout = 60s;
constexpr auto eventTimeout = 60s;
constexpr auto stopTimeout = 2min;

constexpr int sampleRate = 48000;
// The standard configuration's microphones: sine sources at these pitches.
constexpr double internalMicrophoneHz = 440;
constexpr double headsetMicrophoneHz = 660;
// What the tests play into the two speakers.
constexpr double speakersHz = 1000;
constexpr double headphonesHz = 1500;
// 100 ms hold a whole number of periods of every tone above: little leakage between them.
constexpr std::int64_t windowFrames = sampleRate / 10;
// A tone of the wrong device would be there at a tenth of full scale or more (the sines at
// about 0.5, the played tones at 0.3); what a resampled, AAC-coded tone of the right one
// leaks into another's bin, or a window cut at its onset, stays at a few hundredths.
constexpr double absentAmplitude = 0.05;

std::vector<float> stereoTone(double frequency, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(frames * 2);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        samples[2 * frame] = samples[2 * frame + 1] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency *
                                              static_cast<double>(frame) / sampleRate));
    }
    return samples;
}

// The tone's amplitude in each 100 ms window of the channel, from the first.
std::vector<double> windows(const std::vector<float>& channel, double frequency) {
    std::vector<double> amplitudes;
    for (std::size_t start = 0; start + windowFrames <= channel.size(); start += windowFrames) {
        amplitudes.push_back(testing::toneAmplitude(std::span(channel).subspan(start, windowFrames),
                                                    sampleRate, frequency));
    }
    return amplitudes;
}

std::string reportedPath(const std::string& output) {
    std::smatch match;
    static const std::regex pattern("Path: (.*\\.m4a)\n");
    return std::regex_search(output, match, pattern) ? match[1].str() : "";
}

class CommandLineEndToEnd : public testing::SoundServerTest {
  protected:
    testing::CompletedProcess runToEnd(const std::vector<std::string>& arguments) const {
        return testing::runToCompletion(testing::Subprocess::captureBinary(), arguments,
                                        server_.recorderOptions(home_.path()));
    }

    std::unique_ptr<testing::Subprocess> startRecording(
        const std::vector<std::string>& arguments) const {
        auto recording = std::make_unique<testing::Subprocess>(
            testing::Subprocess::captureBinary(), arguments, server_.recorderOptions(home_.path()));
        EXPECT_TRUE(recording->waitForOutput("Press Enter to stop", startTimeout))
            << recording->standardOutput() << recording->standardError();
        return recording;
    }

    // SIGINT; the exit status must say the file is finished (4: a loaded machine lost frames).
    static std::string stop(testing::Subprocess& recording) {
        recording.signal(SIGINT);
        const auto status = recording.wait(stopTimeout);
        EXPECT_TRUE(status == 0 || status == 4) << status.value_or(-1) << recording.standardError();
        return recording.standardOutput();
    }

    testing::PulseAudioServer server_{
        onThisServer(testing::PulseAudioServer::standardConfiguration())};
    testing::TemporaryDirectory home_;
};

TEST_P(CommandLineEndToEnd, ListsTheServersMicrophonesAndOutputDevicesWithTheDefaultsMarked) {
    const auto result = runToEnd({"--list-devices"});
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    // The rates and channels are the server's own: a sine source is mono, PipeWire's pipe
    // source has the rate it was made with. The table is aligned on the longest name.
    const std::string listing = result.standardOutput;
    SCOPED_TRACE(listing);
    const std::vector<std::string> lines = {
        "Microphones (sources), for --mic-device:\n",
        "* internal-mic  Built-in Microphone  48000 Hz  1 channel\n",
        "  headset-mic   Bluetooth Headset    16000 Hz  1 channel\n",
        "Output devices (sinks, what they play is recorded), for --system-device:\n",
        "* speakers      Built-in Speakers    48000 Hz  2 channels\n",
        "  headphones    USB Headphones       44100 Hz  2 channels\n",
        "(* the default)\n",
    };
    std::size_t at = 0;
    for (const auto& line : lines) {
        const auto found = listing.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found + line.size();
    }
    // Nothing else: no monitor is listed as a microphone.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 7);
}

TEST_P(CommandLineEndToEnd, RecordsTheMicrophoneAndOutputDeviceItIsToldRatherThanTheDefaults) {
    // By description and by server name: both reach the same devices.
    const auto recording =
        startRecording({"--mic-device", "Bluetooth Headset", "--system-device", "headphones", "-o",
                        (home_.path() / "pinned.m4a").string()});
    // Both speakers play, each its own tone: only the headphones' may be heard.
    const auto intoHeadphones =
        server_.play("headphones", stereoTone(headphonesHz, 6), sampleRate, 2, 50);
    const auto intoSpeakers =
        server_.play("speakers", stereoTone(speakersHz, 6), sampleRate, 2, 50);
    ASSERT_EQ(intoHeadphones->wait(stopTimeout), 0) << intoHeadphones->standardError();
    ASSERT_EQ(intoSpeakers->wait(stopTimeout), 0) << intoSpeakers->standardError();
    const auto output = stop(*recording);
    EXPECT_EQ(reportedPath(output), (home_.path() / "pinned.m4a").string()) << output;

    const auto decoded = testing::decodeAudioFile(home_.path() / "pinned.m4a");
    ASSERT_EQ(decoded.channels.size(), 2u);
    const auto headset = windows(decoded.channels[0], headsetMicrophoneHz);
    const auto internal = windows(decoded.channels[0], internalMicrophoneHz);
    const auto headphones = windows(decoded.channels[1], headphonesHz);
    const auto speakers = windows(decoded.channels[1], speakersHz);
    int headsetWindows = 0;
    int headphonesWindows = 0;
    for (std::size_t window = 0; window < headset.size(); ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        // Never the default microphone or the default speakers, from the first window on.
        EXPECT_LT(internal[window], absentAmplitude);
        EXPECT_LT(speakers[window], absentAmplitude);
        headsetWindows += headset[window] > 0.05;
        headphonesWindows += headphones[window] > 0.1;
    }
    // The named ones are heard: the microphone throughout but for its opening (a sine source
    // posts two seconds at once, so its first stream may lack up to two), the headphones for
    // most of the six seconds they played.
    EXPECT_GE(headsetWindows, static_cast<int>(headset.size()) - 25);
    EXPECT_GE(headphonesWindows, 40);
}

TEST_P(CommandLineEndToEnd, APinnedMicrophoneThatGoesIsFoundAgainByItsNameAndTheReportSaysWhen) {
    const auto recording = startRecording({"--mic-device", "headset-mic"});
    ASSERT_FALSE(recording->wait(3s).has_value()) << recording->standardError();
    server_.removeSource("headset-mic");
    ASSERT_TRUE(recording->waitForOutput("source=microphone status=unavailable", eventTimeout))
        << recording->standardOutput() << recording->standardError();
    ASSERT_FALSE(recording->wait(3s).has_value()) << recording->standardError();
    // It comes back under a new index; the default input was there all along.
    server_.addSource(server_.configuration().sources[1]);
    ASSERT_TRUE(recording->waitForOutput("source=microphone status=recovered", eventTimeout))
        << recording->standardOutput() << recording->standardError();
    ASSERT_FALSE(recording->wait(5s).has_value()) << recording->standardError();
    const auto output = stop(*recording);
    std::printf("[ figures  ] the report of a recording whose microphone went:\n%s",
                output.c_str());

    std::smatch away;
    ASSERT_TRUE(std::regex_search(
        output, away,
        std::regex("\nThe microphone was away from 0:0(\\d) to 0:(\\d\\d): its channel is silent "
                   "there.\n")))
        << output;
    EXPECT_GE(std::stoi(away[2]) - std::stoi(away[1]), 3) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("\nRecorded 0:\\d\\d into \\d+ kB.\n")))
        << output;

    const auto decoded = testing::decodeAudioFile(reportedPath(output));
    ASSERT_EQ(decoded.channels.size(), 2u);
    const auto internal = windows(decoded.channels[0], internalMicrophoneHz);
    const auto headset = windows(decoded.channels[0], headsetMicrophoneHz);
    // Not once the default microphone, not even while the chosen one was away.
    for (std::size_t window = 0; window < internal.size(); ++window) {
        SCOPED_TRACE("window " + std::to_string(window));
        EXPECT_LT(internal[window], absentAmplitude);
    }
    // The chosen one is back for a good part of the last five seconds (a sine source posts
    // two seconds at a time: the last of them may not have reached the file).
    ASSERT_GE(headset.size(), 50u);
    int heard = 0;
    for (std::size_t window = headset.size() - 50; window < headset.size(); ++window) {
        heard += headset[window] > 0.05;
    }
    EXPECT_GE(heard, 20);
}

TEST_P(CommandLineEndToEnd, RefusesADeviceItDoesNotKnowNamingItBeforeAnythingIsMade) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--mic-device", "Studio Mic"},
         "talmeric-capture: no microphone called \"Studio Mic\" on the sound server "
         "(`talmeric-capture --list-devices` lists the ones there are)\n"},
        {{"--system-device", "internal-mic"},
         "talmeric-capture: no output device called \"internal-mic\" on the sound server "
         "(`talmeric-capture --list-devices` lists the ones there are)\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arguments[0]);
        const auto result = runToEnd(testCase.arguments);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardError, testCase.error);
        EXPECT_EQ(result.standardOutput, "");
    }
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "Talmeric"));
}

TALMERIC_ON_BOTH_SOUND_SERVERS(CommandLineEndToEnd);

TEST(CommandLineOutput, WritesToTheFileOrIntoTheFolderGivenAndRefusesPlacesItCannotWriteTo) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    const auto options = server.recorderOptions(home.path());
    const auto folder = home.path() / "calls";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::regex path;
    };
    const std::vector<Case> cases = {
        {"a file",
         {"-o", (folder / "standup.m4a").string()},
         std::regex(
             std::regex_replace((folder / "standup.m4a").string(), std::regex("[.]"), "\\."))},
        {"an existing folder",
         {"--output", folder.string()},
         std::regex(folder.string() + "/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.m4a")},
        {"a new folder, with its parents",
         {"--output=" + (home.path() / "a/b").string() + "/"},
         std::regex((home.path() / "a/b").string() +
                    "/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.m4a")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::Subprocess recording(testing::Subprocess::captureBinary(), testCase.arguments,
                                      options);
        ASSERT_TRUE(recording.waitForOutput("Press Enter to stop", startTimeout))
            << recording.standardError();
        ASSERT_FALSE(recording.wait(3s).has_value()) << recording.standardError();
        recording.signal(SIGINT);
        const auto status = recording.wait(stopTimeout);
        EXPECT_TRUE(status == 0 || status == 4) << recording.standardError();
        const auto path = reportedPath(recording.standardOutput());
        EXPECT_TRUE(std::regex_match(path, testCase.path)) << path;
        const auto decoded = testing::decodeAudioFile(path);
        EXPECT_EQ(decoded.channels.size(), 2u);
        EXPECT_GT(decoded.seconds(), 2.0);
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Talmeric"));

    std::ofstream(home.path() / "plain") << "a file, not a folder";
    struct Refusal {
        const char* name;
        std::string output;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"an existing file", (folder / "standup.m4a").string(),
         (folder / "standup.m4a").string() +
             " already exists: choose another name, or remove it first"},
        {"a missing folder", (home.path() / "nowhere/call.m4a").string(),
         "the folder " + (home.path() / "nowhere").string() +
             " does not exist: make it first, or record elsewhere with --output"},
        {"a folder that cannot be made", (home.path() / "plain/sub/").string(),
         "cannot make the folder " + (home.path() / "plain/sub/").string() +
             " (Not a directory): make it yourself, or record elsewhere with --output"},
        {"not an .m4a", (folder / "standup.wav").string(),
         "cannot record into " + (folder / "standup.wav").string() +
             ": a recording is an .m4a file; name it " + (folder / "standup.m4a").string() +
             ", or give a folder"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const auto result = testing::runToCompletion(testing::Subprocess::captureBinary(),
                                                     {"-o", refusal.output}, options);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardError, "talmeric-capture: " + refusal.error + "\n");
        EXPECT_EQ(result.standardOutput, "");
    }
}

}  // namespace
}  // namespace talmeric
