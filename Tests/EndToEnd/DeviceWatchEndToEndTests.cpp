// `talmeric-capture --watch-devices observe` and `--summarize-devices` against a private
// sound server whose default output is switched to another sink and then unplugged.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/CaptureProbe.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"

namespace talmeric {
namespace {

constexpr auto eventTimeout = std::chrono::seconds(30);

// The complete lines of a journal; a line still being written is left for the next look.
std::vector<DeviceWatchEvent> journalLines(const std::filesystem::path& journal) {
    std::ifstream file(journal);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<DeviceWatchEvent> lines;
    std::string line;
    while (std::getline(text, line) && !text.eof())
        lines.push_back(DeviceWatchEvent::fromJSONLine(line));
    return lines;
}

// One observe run of the binary against the server, with its journal in `directory`.
class ObserveRun {
  public:
    ObserveRun(const testing::PulseAudioServer& server, const std::filesystem::path& home,
               const std::filesystem::path& directory)
        : journal_(directory / "events.jsonl"),
          process_(testing::Subprocess::captureBinary(),
                   {"--watch-devices", "observe", "--mic", "raw", "--out", directory.string()},
                   server.recorderOptions(home)) {}

    testing::Subprocess& process() { return process_; }

    // Waits for a line after the first `from` that satisfies `predicate`; returns its index.
    std::optional<std::size_t> waitForLine(
        std::size_t from, const std::function<bool(const DeviceWatchEvent&)>& predicate) {
        const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto lines = journalLines(journal_);
            for (std::size_t index = from; index < lines.size(); ++index) {
                if (predicate(lines[index])) return index;
            }
            if (process_.wait(std::chrono::milliseconds(0))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no such line; stderr: " << process_.standardError();
        return std::nullopt;
    }
    std::optional<std::size_t> waitForEvent(std::size_t from, const std::string& name) {
        return waitForLine(from, [&](const DeviceWatchEvent& line) { return line.event == name; });
    }
    std::vector<DeviceWatchEvent> lines() const { return journalLines(journal_); }

  private:
    const std::filesystem::path journal_;
    testing::Subprocess process_;
};

// The chunks a source has read by the time of `line`; -1 when the line does not count it.
std::int64_t blocksOf(const DeviceWatchEvent& line, const std::string& key) {
    if (!line.sources) return -1;
    for (const auto& source : *line.sources) {
        if (source.source + "/" + source.composition.value_or("") == key) return source.blockCount;
    }
    return -1;
}

bool everySourceCounted(const DeviceWatchEvent& line) {
    return line.sources && line.sources->size() == 4 && blocksOf(line, "microphone/") >= 0 &&
           blocksOf(line, "systemAudio/built-in-output") >= 0 &&
           blocksOf(line, "systemAudio/default-system-output") >= 0 &&
           blocksOf(line, "systemAudio/tap-only") >= 0;
}

// A snapshot after `from` in which the microphone has read more than at `from`: a sine
// source may deliver in bursts, so frames after a change are waited for, not assumed.
std::optional<std::size_t> waitForMicrophoneFrames(ObserveRun& run, std::size_t from) {
    const std::int64_t before = blocksOf(run.lines().at(from), "microphone/");
    return run.waitForLine(from, [&](const DeviceWatchEvent& line) {
        return line.event == "periodic" && blocksOf(line, "microphone/") > before;
    });
}

TEST(DeviceWatchEndToEnd, ObservesASwitchToAnotherSinkAndItsUnplugging) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    const auto directory = home.path() / "observe";
    ObserveRun run(server, home.path(), directory);

    // Every source started, and the microphone and the speakers' monitor delivering, before
    // anything changes.
    const auto first = run.waitForLine(0, [](const DeviceWatchEvent& line) {
        return line.event == "periodic" && everySourceCounted(line) &&
               blocksOf(line, "microphone/") > 0 &&
               blocksOf(line, "systemAudio/default-system-output") > 0;
    });
    ASSERT_TRUE(first);

    // A sink that idles takes the rate of the first stream that comes to it (the tap's
    // 48 kHz), at a moment of the server's choosing; one that plays keeps its own 44.1 kHz.
    const auto tone = testing::makeTone(44100, 2, 500, 60, 0.1f);
    const auto headphonesPlayer = server.play("headphones", tone, 44100, 2, 100);
    server.setDefaultSink("headphones");
    const auto switched = run.waitForLine(*first, [](const DeviceWatchEvent& line) {
        return line.event == "defaultsChanged" && line.devices &&
               line.devices->output.name == "USB Headphones";
    });
    ASSERT_TRUE(switched);
    const auto switchLine = run.lines()[*switched];
    ASSERT_TRUE(switchLine.switchID);
    EXPECT_TRUE(everySourceCounted(switchLine));
    EXPECT_EQ(switchLine.roles, (std::vector<std::string>{"output", "systemOutput"}));
    EXPECT_EQ(switchLine.devices->output.nominalSampleRate, 44100);
    // The composition pinned to the default output at preparation loses it.
    const auto lost = run.waitForLine(*first, [](const DeviceWatchEvent& line) {
        return line.event == "sourceEvent" && line.composition == "default-system-output";
    });
    ASSERT_TRUE(lost);
    EXPECT_TRUE(everySourceCounted(run.lines()[*lost]));
    ASSERT_TRUE(waitForMicrophoneFrames(run, *switched));

    const auto module = server.moduleOwning("headphones");
    ASSERT_TRUE(module);
    server.unloadModule(*module);
    const auto unplugged = run.waitForEvent(*switched + 1, "deviceAliveChanged");
    ASSERT_TRUE(unplugged);
    EXPECT_TRUE(everySourceCounted(run.lines()[*unplugged]));
    // The server falls back to the speakers: a second switch.
    const auto back = run.waitForLine(*unplugged, [](const DeviceWatchEvent& line) {
        return line.event == "defaultsChanged" && line.devices &&
               line.devices->output.name == "Built-in Speakers";
    });
    ASSERT_TRUE(back);
    ASSERT_TRUE(waitForMicrophoneFrames(run, *back));

    run.process().signal(SIGINT);
    ASSERT_EQ(run.process().wait(eventTimeout), 0) << run.process().standardError();
    EXPECT_EQ(run.process().standardOutput(), "Device-watch result: " + directory.string() + "\n");

    const auto lines = run.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().event, "start");
    EXPECT_EQ(lines.back().event, "stop");
    for (std::size_t index = 0; index < lines.size(); ++index) {
        EXPECT_EQ(lines[index].sequence, index + 1);
        EXPECT_EQ(lines[index].micMode, "raw");
    }

    const auto summary = testing::runToCompletion(testing::Subprocess::captureBinary(),
                                                  {"--summarize-devices", directory.string()},
                                                  server.recorderOptions(home.path()));
    ASSERT_EQ(summary.status, 0) << summary.standardError;
    for (const auto switchID : {*switchLine.switchID, *lines[*back].switchID}) {
        const std::string prefix = "switch " + std::to_string(switchID);
        EXPECT_NE(summary.standardOutput.find(prefix + " events: defaultsChanged"),
                  std::string::npos)
            << summary.standardOutput;
        EXPECT_NE(summary.standardOutput.find(prefix +
                                              " microphone: frames-before=true frames-after=true"),
                  std::string::npos)
            << summary.standardOutput;
    }
    EXPECT_NE(summary.standardOutput.find("switch " + std::to_string(*switchLine.switchID) +
                                          " systemAudio/default-system-output: frames-before=true"),
              std::string::npos)
        << summary.standardOutput;

    // A second run into the same folder must not touch the first run's journal.
    const auto again = testing::runToCompletion(
        testing::Subprocess::captureBinary(),
        {"--watch-devices", "observe", "--mic", "off", "--out", directory.string()},
        server.recorderOptions(home.path()));
    EXPECT_EQ(again.status, 3);
    EXPECT_NE(again.standardError.find("events.jsonl"), std::string::npos) << again.standardError;
    EXPECT_EQ(run.lines().size(), lines.size());
}

// The default microphone mode asks for the server's echo-cancelled input, which the private
// server does not have: the run goes on with the system audio.
TEST(DeviceWatchEndToEnd, EnterOnATerminalEndsAVoiceProcessingRunInTheDefaultFolder) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    auto options = server.recorderOptions(home.path());
    options.terminalInput = true;
    testing::Subprocess process(testing::Subprocess::captureBinary(),
                                {"--watch-devices", "observe"}, options);
    const auto base = home.path() / "state" / "talmeric" / "device-watch";
    // The run is under way once its journal records the first started source.
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    std::optional<std::filesystem::path> journal;
    while (!journal && std::chrono::steady_clock::now() < deadline &&
           !process.wait(std::chrono::milliseconds(0))) {
        if (std::filesystem::exists(base)) {
            for (const auto& entry : std::filesystem::directory_iterator(base)) {
                const auto candidate = entry.path() / "events.jsonl";
                const auto lines = journalLines(candidate);
                const bool started = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
                    return line.event == "sourceStarted";
                });
                if (started) journal = candidate;
            }
        }
        if (!journal) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(journal) << process.standardError();
    EXPECT_TRUE(journal->parent_path().filename().string().ends_with("-observe"));

    process.writeToStandardInput("\n");
    ASSERT_EQ(process.wait(eventTimeout), 0) << process.standardError();
    EXPECT_NE(
        process.standardOutput().find("Device-watch result: " + journal->parent_path().string()),
        std::string::npos)
        << process.standardOutput();
    const auto lines = journalLines(*journal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().event, "stop");
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.event == "sourceStartFailed" && line.source == "microphone";
    });
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(failed->micMode, "vp");
    EXPECT_EQ(failed->message,
              "enable microphone voice processing failed: the sound server has no "
              "echo-cancel source for the input");
    EXPECT_EQ(blocksOf(lines.back(), "microphone/"), -1) << "a source that failed is not counted";
}

// A gigabyte without a line break (a disk image, say, given by mistake) is refused after its
// first mebibyte, not read whole into memory.
TEST(DeviceWatchEndToEnd, ASummaryOfAFileWithoutLineBreaksIsRefusedAtOnce) {
    testing::TemporaryDirectory directory;
    const auto journal = directory.path() / "events.jsonl";
    std::ofstream(journal).close();
    // Sparse: it takes no room on the disk.
    std::filesystem::resize_file(journal, std::uintmax_t{1} << 30);
    const auto started = std::chrono::steady_clock::now();
    const auto result = testing::runToCompletion(
        testing::Subprocess::captureBinary(), {"--summarize-devices", directory.path().string()});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.standardError,
              "talmeric-capture: device-watch journal line 1 is longer than 1 MiB, which no "
              "record is: this is not a journal\n");
    EXPECT_EQ(result.standardOutput, "");
    std::printf("[ figures  ] 1 GiB without line breaks: status %d after %.3f s\n", result.status,
                seconds);
}

}  // namespace
}  // namespace talmeric
