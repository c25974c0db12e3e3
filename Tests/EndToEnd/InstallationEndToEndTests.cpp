// The package as a user or a packager installs it: `cmake --install` into a fresh prefix, then a
// small program built against the installed libraries with pkg-config alone, and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

// Echo cancellation through WebRTC, the recording vocabulary and a UUID: all four libraries.
constexpr const char* program = R"(#include <CTalmericAEC3/AEC3.h>
#include <TalmericCapture/Recording/RecordingOptions.hpp>
#include <TalmericPlatform/UUID.hpp>
#include <iostream>
int main() {
    TalmericAEC3* canceller = nullptr;
    const int32_t status = talmeric_aec3_create(48000, 1, &canceller);
    talmeric_aec3_destroy(canceller);
    const auto options = talmeric::RecordingOptions::defaultOptions();
    std::cout << "aec3=" << status << " echo=" << talmeric::rawValue(options.echoCancellation)
              << " uuid=" << talmeric::UUID().uuidString().size() << "\n";
}
)";

TEST(InstallationEndToEnd, AProgramBuiltWithPkgConfigAgainstTheInstalledLibrariesRuns) {
    // Where this build is, and how it compiles (Tests/CMakeLists.txt).
    const std::filesystem::path build = TALMERIC_BUILD_DIRECTORY;
    testing::TemporaryDirectory prefix;
    const auto installed =
        testing::runToCompletion(testing::findProgram("cmake"),
                                 {"--install", build.string(), "--prefix", prefix.path().string()});
    ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;

    std::filesystem::path pkgConfigFolder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix.path())) {
        if (entry.path().filename() == "talmeric-capture.pc") {
            pkgConfigFolder = entry.path().parent_path();
        }
    }
    ASSERT_FALSE(pkgConfigFolder.empty()) << "no talmeric-capture.pc";
    const auto& root = prefix.path();
    for (const auto& path :
         {root / "bin/talmeric-capture", root / "share/man/man1/talmeric-capture.1",
          root / "bin/talmeric-autorecord", root / "share/man/man1/talmeric-autorecord.1",
          root / "share/systemd/user/talmeric-autorecord.service",
          root / "include/talmeric/TalmericCapture/Recording/RecordingController.hpp",
          pkgConfigFolder.parent_path() / "cmake/TalmericCapture/TalmericCaptureConfig.cmake"}) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "include/talmeric/TalmericPlatform/Internal"));
    // Only what an embedding application includes, with what that includes: not the
    // controller's own slots, nor the programs' sound-server calls.
    for (const char* privateHeader :
         {"TalmericCapture/Recording/SourceSlot.hpp", "TalmericCapture/Capture/SystemTap.hpp",
          "TalmericPlatform/PulseAudioHardware.hpp"}) {
        EXPECT_FALSE(std::filesystem::exists(root / "include/talmeric" / privateHeader))
            << privateHeader;
    }
    // The user unit starts the program where this install put it, from a folder the user's
    // systemd searches for such a prefix (~/.local/share/systemd/user for ~/.local).
    EXPECT_FALSE(std::filesystem::exists(root / "lib/systemd"));
    EXPECT_NE(testing::readWhole(root / "share/systemd/user/talmeric-autorecord.service")
                  .find("\nExecStart=" + (root / "bin/talmeric-autorecord").string() + "\n"),
              std::string::npos);

    std::ofstream(root / "program.cpp") << program;
    testing::Subprocess::Options options;
    options.environment["PKG_CONFIG_PATH"] = pkgConfigFolder.string();
    options.environment["CXX"] = TALMERIC_TEST_CXX;
    options.environment["CXXFLAGS"] = TALMERIC_TEST_CXXFLAGS;
    const auto built = testing::runToCompletion(
        testing::findProgram("bash"),
        {"-c",
         "cd \"$0\" && ${CXX:-c++} -std=c++20 $CXXFLAGS program.cpp -o program "
         "$(pkg-config --cflags --libs talmeric-capture)",
         root.string()},
        options);
    ASSERT_EQ(built.status, 0) << built.standardOutput << built.standardError;

    const auto ran = testing::runToCompletion(root / "program", {});
    EXPECT_EQ(ran.status, 0) << ran.standardError;
    EXPECT_EQ(ran.standardOutput, "aec3=0 echo=disabled uuid=36\n");
}

TEST(InstallationEndToEnd, APackagersInstallIntoUsrPutsTheUserUnitWhereSystemdLooksForIt) {
    const std::filesystem::path build = TALMERIC_BUILD_DIRECTORY;
    testing::TemporaryDirectory staging;
    testing::Subprocess::Options options;
    options.environment["DESTDIR"] = staging.path().string();
    const auto installed = testing::runToCompletion(
        testing::findProgram("cmake"), {"--install", build.string(), "--prefix", "/usr"}, options);
    ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;
    const auto unit = staging.path() / "usr/lib/systemd/user/talmeric-autorecord.service";
    ASSERT_TRUE(std::filesystem::exists(unit)) << installed.standardOutput;
    EXPECT_NE(testing::readWhole(unit).find("\nExecStart=/usr/bin/talmeric-autorecord\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(staging.path() / "usr/share/systemd"));
    EXPECT_TRUE(std::filesystem::exists(staging.path() / "usr/bin/talmeric-capture"));
}

}  // namespace
}  // namespace talmeric
