#include "TalmericProgram/RecordingFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Support/Subprocess.hpp"
#include "TalmericPlatform/LocalTimestamp.hpp"

namespace talmeric {
namespace {

namespace fs = std::filesystem;

unsigned permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::string contents(const fs::path& path) {
    std::ifstream stream(path);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

TEST(RecordingFiles, ASecondInWhichTheNameIsTakenGetsTheNextFreeNumberAndNothingIsTouched) {
    testing::TemporaryDirectory home;
    const auto folder = RecordingFiles::folder(home.path());
    EXPECT_EQ(folder, home.path() / "Talmeric");
    const auto now = std::chrono::system_clock::now();
    const std::string stem = localTimestamp(now);
    const auto named = [&](const std::string& suffix) { return folder / (stem + suffix); };

    // Made with the folder, which is its owner's alone, as is the empty file that holds the
    // name.
    const auto first = RecordingFiles::claim(folder, now);
    EXPECT_EQ(first, named(".m4a"));
    EXPECT_EQ(permissions(folder), 0700u);
    EXPECT_EQ(permissions(first), 0600u);
    EXPECT_EQ(fs::file_size(first), 0u);

    // Whatever holds a name is passed over: a recording, a folder, a link that leads nowhere.
    std::ofstream(first) << "an earlier recording";
    fs::create_directory(named("-2.m4a"));
    fs::create_symlink(home.path() / "elsewhere.m4a", named("-3.m4a"));
    EXPECT_EQ(RecordingFiles::claim(folder, now), named("-4.m4a"));
    EXPECT_EQ(RecordingFiles::claim(folder, now), named("-5.m4a"));
    EXPECT_EQ(contents(first), "an earlier recording");
    EXPECT_TRUE(fs::is_directory(named("-2.m4a")));
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere.m4a"));
}

TEST(RecordingFiles, AbandoningRemovesOnlyAClaimThatIsStillEmpty) {
    testing::TemporaryDirectory home;
    const auto folder = RecordingFiles::folder(home.path());
    const auto now = std::chrono::system_clock::now();
    const auto unused = RecordingFiles::claim(folder, now);
    const auto written = RecordingFiles::claim(folder, now);
    std::ofstream(written) << "audio";
    const auto link = folder / "link.m4a";
    fs::create_symlink(unused, link);

    RecordingFiles::abandon(link);  // a link is not a claim: kept, and so is what it names
    EXPECT_TRUE(fs::is_symlink(link));
    RecordingFiles::abandon(unused);
    RecordingFiles::abandon(written);
    RecordingFiles::abandon(folder / "never-made.m4a");
    EXPECT_FALSE(fs::exists(unused));
    EXPECT_EQ(contents(written), "audio");
    // The name is free again for the next recording.
    EXPECT_EQ(RecordingFiles::claim(folder, now), unused);
}

}  // namespace
}  // namespace talmeric
