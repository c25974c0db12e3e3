// Whole recordings against a private daemon: a disk that fills up while `talmeric-capture`
// records, and the two channels of a file made through the controller lined up to the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "Support/ClickTimecode.hpp"
#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"
#include "Support/WrittenFrames.hpp"
#include "TalmericCapture/Capture/AggregateComposition.hpp"
#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Capture/PulseAudioMicInputBackend.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;

// --- A full disk ---------------------------------------------------------------------------

// The top-level boxes that lie whole within the file, by type.
int wholeBoxCount(const std::filesystem::path& path, const std::string& type) {
    std::ifstream stream(path, std::ios::binary);
    const std::uint64_t fileSize = std::filesystem::file_size(path);
    std::uint64_t offset = 0;
    int count = 0;
    while (offset + 8 <= fileSize) {
        unsigned char header[8] = {};
        stream.seekg(static_cast<std::streamoff>(offset));
        stream.read(reinterpret_cast<char*>(header), 8);
        const std::uint64_t size = (std::uint64_t{header[0]} << 24) |
                                   (std::uint64_t{header[1]} << 16) |
                                   (std::uint64_t{header[2]} << 8) | header[3];
        // The writer's boxes carry 32-bit sizes.
        if (size < 8 || offset + size > fileSize) break;
        if (std::string(reinterpret_cast<const char*>(header + 4), 4) == type) ++count;
        offset += size;
    }
    return count;
}

TEST(RecordingFullDisk, EndsTheRunWithTheWritersErrorAndKeepsEveryWholeFragment) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    auto options = server.recorderOptions(home.path());
    // 5-second fragments of 128 kbit/s AAC take some 80 KB each: three fit, the fourth fails.
    constexpr std::uint64_t limitBytes = 300 * 1024;
    options.fileSizeLimitBytes = limitBytes;
    testing::Subprocess process(testing::Subprocess::captureBinary(), {}, options);

    // Nothing but the failure ends this run: standard input is no terminal, no signal comes.
    const auto status = process.wait(2min);
    ASSERT_TRUE(status.has_value()) << process.standardError();
    EXPECT_EQ(*status, 3) << process.standardError();
    const std::string output = process.standardOutput();
    const std::string error = process.standardError();
    // One line of ours; libpulse may add its own (its shared-memory pool is refused too).
    std::vector<std::string> ours;
    std::istringstream lines(error);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("talmeric-capture: ")) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 1u) << error;
    EXPECT_TRUE(ours[0].starts_with("talmeric-capture: captureEnded id=")) << error;
    EXPECT_NE(error.find("writer capture ended: "), std::string::npos) << error;
    EXPECT_NE(error.find("cannot write the file: File too large"), std::string::npos) << error;
    EXPECT_EQ(output.find("Path: "), std::string::npos) << output;

    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("Recording to (.*\\.m4a)\n")))
        << output;
    const std::filesystem::path path = match[1].str();
    EXPECT_LE(std::filesystem::file_size(path), limitBytes);
    // Cut back to its last whole fragment, which the line names with how much it holds.
    EXPECT_TRUE(testing::endsInWholeBoxes(path));
    EXPECT_NE(error.find(path.string() + " holds the first "), std::string::npos) << error;
    const int fragments = wholeBoxCount(path, "mdat");
    EXPECT_GE(fragments, 2);
    const auto decoded = testing::decodeAudioFile(path);
    EXPECT_EQ(decoded.channels.size(), 2u);
    EXPECT_GE(decoded.seconds(), 5.0 * fragments - 0.05) << fragments << " whole fragments";
    std::printf("[ figures  ] full disk: %d whole fragments, %.3f s decodable\n", fragments,
                decoded.seconds());
}

// --- Channel alignment -----------------------------------------------------------------------

constexpr double clickFrequency = 1500;
constexpr int trainCount = 16;  // 64 s of clicks: the start and more than a minute in

// A recording controller over `hardware` whose microphone is the default sink's monitor, the
// same audio the system tap records, and whose writer (without an echo canceller, which would
// take the left channel for an echo) writes to `path`; `writerStarted` is told the writer's
// frame 0 in host time.
std::shared_ptr<RecordingController> sameMonitorController(
    const std::shared_ptr<PulseAudioHardware>& hardware, const std::filesystem::path& path,
    std::function<void(HostTime)> writerStarted) {
    const auto state = hardware->currentState();
    const auto* speakers = state.deviceNamed("speakers", true);
    if (speakers == nullptr) throw std::runtime_error("no speakers");
    const auto* monitor = state.monitorOf(speakers->id);
    if (monitor == nullptr) throw std::runtime_error("the speakers have no monitor");
    const AudioObjectID monitorID = monitor->id;
    return RecordingController::make(
        [path](const UUID&) { return path; },
        [hardware, monitorID, writerStarted] {
            auto dependencies = RecordingDependencies::live(
                [] { return RecordingOptions::defaultOptions(); },
                AudioDeviceMonitorAPI::over(*hardware), {},
                [hardware]() -> TypedCaptureSource {
                    return SystemTap::make(*hardware, AggregateComposition::tapOnly());
                });
            dependencies.makeMicrophone =
                [hardware, monitorID](std::optional<AudioObjectID>) -> TypedCaptureSource {
                return std::make_shared<MicInput>(
                    false, monitorID, std::make_shared<PulseAudioMicInputBackend>(*hardware));
            };
            dependencies.makeWriter = [writerStarted](const std::filesystem::path& url,
                                                      HostTime start, AlignedBlockHandler handler) {
                writerStarted(start);
                return std::static_pointer_cast<CaptureWriting>(StereoWriter::make(
                    {.url = url,
                     .startHostTime = start,
                     .holdbackSeconds = RecordingDependencies::liveHoldbackSeconds,
                     .maximumPendingFrames = RecordingDependencies::liveMaximumPendingFrames,
                     .alignedBlockHandler = std::move(handler)}));
            };
            return dependencies;
        });
}

TEST(RecordingAlignment, EveryClickOfTheSameMonitorLandsOnTheSameFrameOnBothChannels) {
    testing::PulseAudioServer server;
    const auto hardware = PulseAudioHardware::makeForTesting(server.address());
    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "aligned.m4a";
    std::mutex startMutex;
    std::optional<HostTime> writerStartHostTime;  // guarded by startMutex
    const auto controller = sameMonitorController(hardware, path, [&](HostTime start) {
        std::lock_guard lock(startMutex);
        writerStartHostTime = start;
    });

    testing::WrittenFrames written;
    const UUID id;
    controller->start(id, RecordingOrigin::manual, written.handler());
    // The idle sink changes its pace once recorded; the clicks start after a second of output.
    ASSERT_TRUE(written.waitFor(48000, 30s));

    std::vector<float> program(static_cast<std::size_t>(trainCount) * 4 * 48000, 0.0f);
    for (int train = 0; train < trainCount; ++train) {
        testing::ClickTimecode::add(program, std::int64_t{train} * 4 * 48000, clickFrequency);
    }
    std::vector<float> stereo(program.size() * 2);
    for (std::size_t i = 0; i < program.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = program[i];
    const auto player = server.play("speakers", stereo, 48000, 2);
    ASSERT_EQ(player->wait(3min), 0) << player->standardError();
    // Stopped once the writer's output has passed the moment the program ended.
    const HostTime played = HostClock::now();
    const HostTime start = [&] {
        std::lock_guard lock(startMutex);
        return *writerStartHostTime;
    }();
    const auto playedFrame =
        static_cast<std::int64_t>(static_cast<double>(HostClock::toNanos(played - start)) * 48e-6);
    ASSERT_TRUE(written.waitFor(playedFrame, 30s));
    const auto result = controller->stop(id);
    EXPECT_TRUE(result.finalized);

    const auto decoded = testing::decodeAudioFile(path);
    ASSERT_EQ(decoded.channels.size(), 2u);
    const auto left = testing::ClickTimecode::find(decoded.channels[0], clickFrequency);
    const auto right = testing::ClickTimecode::find(decoded.channels[1], clickFrequency);
    double worstFrames = 0;
    std::vector<double> paired;
    for (const auto& click : left) {
        const auto other = std::find_if(right.begin(), right.end(), [&](const auto& candidate) {
            return candidate.index == click.index &&
                   std::abs(candidate.seconds - click.seconds) < 0.05;
        });
        if (other == right.end()) continue;
        const double offsetFrames = (click.seconds - other->seconds) * 48000;
        EXPECT_LE(std::abs(offsetFrames), 48.0)
            << "click " << click.index << " at " << click.seconds;
        worstFrames = std::max(worstFrames, std::abs(offsetFrames));
        paired.push_back(click.seconds);
    }
    // Nearly every click of the program is found on both channels, from its first train to its
    // last.
    const int clicks = trainCount * testing::ClickTimecode::clickCount;
    EXPECT_GE(static_cast<int>(paired.size()), clicks * 9 / 10)
        << left.size() << " left, " << right.size() << " right";
    ASSERT_FALSE(paired.empty());
    EXPECT_GE(paired.back() - paired.front(), 4.0 * (trainCount - 1));
    std::printf(
        "[ figures  ] click alignment: worst left-right offset %.2f frames (%.3f ms) "
        "over %zu clicks from %.2f s to %.2f s\n",
        worstFrames, worstFrames / 48.0, paired.size(), paired.front(), paired.back());
}

// The same ground truth for as long as a soak lasts: TALMERIC_ALIGNMENT_SOAK_MINUTES minutes
// (scripts/soak sets it; skipped without it). A 40 s program of click trains plays into the
// speakers again and again; the written frames are searched for clicks as they come, and each
// period of ten minutes (the whole soak when it is shorter) prints its clicks' offsets. Both
// channels hear one monitor, so the players' timing plays no part: every click must land on
// both channels within a millisecond, in the last period as in the first.
TEST(RecordingAlignment, TheSameMonitorStaysOnTheSameFrameForAsLongAsASoakLasts) {
    const char* setting = std::getenv("TALMERIC_ALIGNMENT_SOAK_MINUTES");
    if (setting == nullptr) GTEST_SKIP() << "TALMERIC_ALIGNMENT_SOAK_MINUTES is not set";
    const double minutes = std::stod(setting);
    const double periodMinutes = std::min(10.0, minutes);
    testing::PulseAudioServer server;
    const auto hardware = PulseAudioHardware::makeForTesting(server.address());
    testing::TemporaryDirectory directory;
    const auto controller =
        sameMonitorController(hardware, directory.path() / "soak.m4a", [](HostTime) {});

    // What the writer wrote since the analysis last took it, left and right.
    std::mutex writtenMutex;
    std::vector<float> writtenLeft;   // guarded by writtenMutex
    std::vector<float> writtenRight;  // guarded by writtenMutex
    const UUID id;
    controller->start(id, RecordingOrigin::manual,
                      [&](std::int64_t, const std::vector<float>& samples) {
                          std::lock_guard lock(writtenMutex);
                          for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
                              writtenLeft.push_back(samples[i]);
                              writtenRight.push_back(samples[i + 1]);
                          }
                      });

    constexpr int programTrains = 10;
    std::vector<float> stereo(static_cast<std::size_t>(programTrains) * 4 * 48000 * 2, 0.0f);
    {
        std::vector<float> program(stereo.size() / 2, 0.0f);
        for (int train = 0; train < programTrains; ++train) {
            testing::ClickTimecode::add(program, std::int64_t{train} * 4 * 48000, clickFrequency);
        }
        for (std::size_t i = 0; i < program.size(); ++i)
            stereo[2 * i] = stereo[2 * i + 1] = program[i];
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(minutes * 60));
    std::thread player([&] {
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.play("speakers", stereo, 48000, 2)->wait(3min) != 0) return;
        }
    });

    // Searched 12 s at a time, 8 s further each time, so that a train cut by one search is
    // whole in the next; a click counts in the search where it lies in the first 8 s.
    constexpr std::size_t searchFrames = 12 * 48000;
    constexpr std::size_t stepFrames = 8 * 48000;
    std::vector<float> left;
    std::vector<float> right;
    double baseSeconds = 0;  // file time of left[0]
    std::vector<double> offsetsMs;
    double worstMs = 0;
    int period = 1;
    const auto report = [&](bool last) {
        std::vector<double> sorted = offsetsMs;
        std::sort(sorted.begin(), sorted.end());
        const double periodWorst = sorted.empty() ? 0 : std::max(-sorted.front(), sorted.back());
        std::printf(
            "[ soak     ] minute %g: %zu clicks on both channels, left-right median "
            "%.4f ms, worst %.4f ms%s\n",
            period * periodMinutes, sorted.size(), sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
            periodWorst, last ? " (the rest)" : "");
        std::fflush(stdout);
        EXPECT_GE(sorted.size(), 100u) << "period " << period;
        worstMs = std::max(worstMs, periodWorst);
        offsetsMs.clear();
        ++period;
    };
    const auto analyse = [&] {
        while (left.size() >= searchFrames) {
            const auto leftClicks = testing::ClickTimecode::find(
                std::span<const float>(left).first(searchFrames), clickFrequency);
            const auto rightClicks = testing::ClickTimecode::find(
                std::span<const float>(right).first(searchFrames), clickFrequency);
            for (const auto& click : leftClicks) {
                if (click.seconds * 48000 >= static_cast<double>(stepFrames)) continue;
                const auto other =
                    std::find_if(rightClicks.begin(), rightClicks.end(), [&](const auto& c) {
                        return c.index == click.index && std::abs(c.seconds - click.seconds) < 0.05;
                    });
                if (other != rightClicks.end()) {
                    offsetsMs.push_back((click.seconds - other->seconds) * 1000);
                }
            }
            left.erase(left.begin(), left.begin() + stepFrames);
            right.erase(right.begin(), right.begin() + stepFrames);
            baseSeconds += static_cast<double>(stepFrames) / 48000;
            if (baseSeconds >= period * periodMinutes * 60) report(false);
        }
    };
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2s);
        std::lock_guard lock(writtenMutex);
        left.insert(left.end(), writtenLeft.begin(), writtenLeft.end());
        right.insert(right.end(), writtenRight.begin(), writtenRight.end());
        writtenLeft.clear();
        writtenRight.clear();
        analyse();
    }
    player.join();
    const auto result = controller->stop(id);
    EXPECT_TRUE(result.finalized);
    if (!offsetsMs.empty()) report(true);
    std::printf("[ soak     ] worst left-right offset over %g min: %.4f ms\n", minutes, worstMs);
    EXPECT_LE(worstMs, 1.0);
}

}  // namespace
}  // namespace talmeric
