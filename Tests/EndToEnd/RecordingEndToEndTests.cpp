// Whole recordings against a private daemon: a disk that fills up while `talmeric-capture`
// records, and the two channels of a file made through the controller lined up to the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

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

TEST(RecordingAlignment, EveryClickOfTheSameMonitorLandsOnTheSameFrameOnBothChannels) {
    testing::PulseAudioServer server;
    const auto hardware = PulseAudioHardware::makeForTesting(server.address());
    const auto state = hardware->currentState();
    const auto* speakers = state.deviceNamed("speakers", true);
    ASSERT_NE(speakers, nullptr);
    const auto* monitor = state.monitorOf(speakers->id);
    ASSERT_NE(monitor, nullptr);
    const AudioObjectID monitorID = monitor->id;

    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "aligned.m4a";
    std::mutex startMutex;
    std::optional<HostTime> writerStartHostTime;  // guarded by startMutex
    const auto controller = RecordingController::make(
        [path](const UUID&) { return path; },
        [&] {
            auto dependencies = RecordingDependencies::live(
                [] { return RecordingOptions::defaultOptions(); },
                AudioDeviceMonitorAPI::over(*hardware), {},
                [hardware]() -> TypedCaptureSource {
                    return SystemTap::make(*hardware, AggregateComposition::tapOnly());
                });
            // The left channel hears exactly what the right one does.
            dependencies.makeMicrophone =
                [hardware, monitorID](std::optional<AudioObjectID>) -> TypedCaptureSource {
                return std::make_shared<MicInput>(
                    false, monitorID, std::make_shared<PulseAudioMicInputBackend>(*hardware));
            };
            // Without an echo canceller, which would take the left channel for an echo.
            dependencies.makeWriter = [&](const std::filesystem::path& url, HostTime start,
                                          AlignedBlockHandler handler) {
                {
                    std::lock_guard lock(startMutex);
                    writerStartHostTime = start;
                }
                return std::static_pointer_cast<CaptureWriting>(StereoWriter::make(
                    url, start, RecordingDependencies::liveHoldbackSeconds, std::move(handler),
                    RecordingDependencies::liveMaximumPendingFrames));
            };
            return dependencies;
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

}  // namespace
}  // namespace talmeric
