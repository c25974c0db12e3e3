// `talmeric-capture` on a disk that is full when it starts, or fills while it records: a
// small tmpfs of the test's own mounted as the recordings' folder, which needs root (the
// tests say why they skip otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startTimeout = 60s;

// A tmpfs of `sizeBytes` mounted on `folder` (made if missing) for the object's life.
class SmallDisk {
  public:
    SmallDisk(fs::path folder, std::size_t sizeBytes) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            failure_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (failure_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why there is no disk, or empty when there is one.
    const std::string& failure() const noexcept { return failure_; }
    const fs::path& folder() const noexcept { return folder_; }

    // Fills what is left with a file of its own, as another program would; the bytes written.
    std::size_t fill() const {
        const int descriptor =
            ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (descriptor < 0) return 0;
        const std::vector<char> block(4096, 'x');
        std::size_t written = 0;
        for (;;) {
            const ssize_t count = ::write(descriptor, block.data(), block.size());
            if (count <= 0) break;
            written += static_cast<std::size_t>(count);
        }
        ::close(descriptor);
        return written;
    }

    // The files on it, the filler aside.
    std::vector<fs::path> recordings() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename() != "filler") found.push_back(entry.path());
        }
        return found;
    }

  private:
    fs::path folder_;
    std::string failure_;
};

// Why no tmpfs can be made here, or empty when one can.
std::string whyNoSmallDisk() {
    if (::geteuid() != 0) return "not running as root, so no tmpfs can be mounted";
    return {};
}

TEST(FullDiskEndToEnd, AFullDiskAtTheStartIsRefusedAtOnceAndLeavesNoFile) {
    if (const auto reason = whyNoSmallDisk(); !reason.empty()) GTEST_SKIP() << reason;
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    const SmallDisk disk(home.path() / "Talmeric", 256 * 1024);
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    disk.fill();

    const auto result = testing::runToCompletion(testing::Subprocess::captureBinary(), {},
                                                 server.recorderOptions(home.path()));
    EXPECT_EQ(result.status, 3) << result.standardError;
    // Refused before the recording began: no "Recording to", and one clear line (a sanitizer
    // build may add its own after it).
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with(
        "talmeric-capture: start failed at writer: FFmpeg writer start failed: the disk is "
        "full: 0 bytes free in " +
        disk.folder().string() + ", and a recording needs at least 1.0 MiB\n"))
        << result.standardError;
    EXPECT_TRUE(disk.recordings().empty()) << "an empty file was left behind";
    std::printf("[ figures  ] full disk at the start: status %d: %s\n", result.status,
                result.standardError.substr(0, result.standardError.find('\n')).c_str());
}

TEST(FullDiskEndToEnd, ADiskThatFillsWhileRecordingEndsTheFileAtItsLastWholeFragment) {
    if (const auto reason = whyNoSmallDisk(); !reason.empty()) GTEST_SKIP() << reason;
    testing::PulseAudioServer server;
    testing::TemporaryDirectory home;
    const SmallDisk disk(home.path() / "Talmeric", 8 * 1024 * 1024);
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();

    testing::Subprocess process(testing::Subprocess::captureBinary(), {},
                                server.recorderOptions(home.path()));
    ASSERT_TRUE(process.waitForOutput("Press Enter to stop", startTimeout))
        << process.standardError();
    const auto started = std::chrono::steady_clock::now();
    // Another program fills the disk after the first fragment, 7 s in; the second fragment,
    // due at 10 s, no longer fits.
    EXPECT_FALSE(process.wait(7s).has_value()) << process.standardError();
    disk.fill();
    const auto status = process.wait(2min);
    const double endedAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);

    const std::string errors = process.standardError();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        errors, match,
        std::regex("talmeric-capture: captureEnded id=\\S+ finalized=false: recording "
                   "finalization failed: writer capture ended: asset writer failed: FFmpeg "
                   "writer failed: the disk is full: (.*\\.m4a) holds the first ([0-9.]+) s\n")))
        << errors;
    const fs::path path = match[1].str();
    const double held = std::stod(match[2].str());
    ASSERT_EQ(disk.recordings(), std::vector<fs::path>{path});
    // Whole fragments only, and as much audio as the line says, from the first second.
    EXPECT_TRUE(testing::endsInWholeBoxes(path));
    const auto decoded = testing::decodeAudioFile(path);
    EXPECT_EQ(decoded.channels.size(), 2u);
    EXPECT_GE(held, 4.9);
    EXPECT_NEAR(decoded.seconds(), held, 0.06);
    std::printf(
        "[ figures  ] disk full 7 s in: ended %.1f s in, status %d, the file holds "
        "%.1f s, %.3f s decodable, whole boxes: %s\n",
        endedAfter, *status, held, decoded.seconds(),
        testing::endsInWholeBoxes(path) ? "yes" : "no");
}

}  // namespace
}  // namespace talmeric
