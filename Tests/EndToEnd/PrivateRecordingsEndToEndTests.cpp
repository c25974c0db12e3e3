// What another user of the machine can see of a recorded call, a device-watch journal and the
// log: nothing. The recorder makes its files for its user alone (0600) and every folder it
// makes likewise (0700); a folder the user made is left as it is. Another user is played for
// real (`nobody`, through setpriv) when the test runs as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startTimeout = 60s;

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// `stat -c '%A %a %U %n'` of each path, for the run's figures.
void printModes(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        const auto result = testing::runToCompletion(testing::findProgram("stat"),
                                                     {"-c", "%A %a %U %n", path.string()});
        std::printf("[ figures  ] %s", result.standardOutput.c_str());
    }
}

// Runs `program` as the user `nobody`.
testing::CompletedProcess asNobody(const std::string& program,
                                   const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                        testing::findProgram(program).string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::runToCompletion(testing::findProgram("setpriv"), command);
}

// Why another user cannot be played here, or empty when one can.
std::string whyNoSecondUser(const fs::path& readable) {
    if (::geteuid() != 0) return "not running as root, so no second user can be played";
    const auto control = asNobody("cat", {readable.string()});
    if (control.status != 0) {
        return "nobody cannot reach the test's own folder (" + control.standardError + ")";
    }
    return {};
}

// A recording of a few seconds, with the log kept in files: its path.
fs::path record(const testing::PulseAudioServer& server, const fs::path& home) {
    auto options = server.recorderOptions(home);
    options.environment["TALMERIC_LOG_FILES"] = "on";
    testing::Subprocess process(testing::Subprocess::captureBinary(), {}, options);
    EXPECT_TRUE(process.waitForOutput("Press Enter to stop", startTimeout))
        << process.standardError();
    // Past the first fragment, so that the file holds a part of the call.
    EXPECT_FALSE(process.wait(6s).has_value());
    process.signal(SIGINT);
    const auto status = process.wait(2min);
    EXPECT_TRUE(status == 0 || status == 4) << process.standardError();
    std::smatch match;
    const std::string output = process.standardOutput();
    if (!std::regex_search(output, match, std::regex("Recording to (.*\\.m4a)\n"))) {
        ADD_FAILURE() << output;
        return {};
    }
    return match[1].str();
}

// A device-watch run in the default folder, ended at once: its journal.
fs::path observe(const testing::PulseAudioServer& server, const fs::path& home) {
    testing::Subprocess process(testing::Subprocess::captureBinary(),
                                {"--watch-devices", "observe", "--mic", "off"},
                                server.recorderOptions(home));
    EXPECT_FALSE(process.wait(3s).has_value()) << process.standardError();
    process.signal(SIGINT);
    EXPECT_EQ(process.wait(startTimeout), 0) << process.standardError();
    std::smatch match;
    const std::string output = process.standardOutput();
    if (!std::regex_search(output, match, std::regex("Device-watch result: (.*)\n"))) {
        ADD_FAILURE() << output << process.standardError();
        return {};
    }
    return fs::path(match[1].str()) / "events.jsonl";
}

TEST(PrivateRecordingsEndToEnd, AnotherUserCanReadNoRecordingJournalOrLog) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory directory;
    // A home as most are: others may pass through it and read what it lets them.
    const auto home = directory.path();
    fs::permissions(home, fs::perms(0755));
    const auto readable = home / "readable.txt";
    std::ofstream(readable) << "anyone may read this";
    fs::permissions(readable, fs::perms(0644));

    const auto recording = record(server, home);
    ASSERT_FALSE(recording.empty());
    const auto journal = observe(server, home);
    ASSERT_FALSE(journal.empty());
    const auto state = home / "state";
    const auto log = state / "talmeric" / "talmeric.log";

    // Everything it made: the files 0600, each folder 0700.
    EXPECT_EQ(modeOf(recording), 0600u);
    EXPECT_EQ(modeOf(journal), 0600u);
    EXPECT_EQ(modeOf(log), 0600u);
    for (const auto& folder : {recording.parent_path(), state, state / "talmeric",
                               state / "talmeric" / "device-watch", journal.parent_path()}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(modeOf(folder), 0700u);
    }
    EXPECT_EQ(modeOf(home), 0755u) << "a folder that was there is left as it was";
    printModes({recording, recording.parent_path(), journal, journal.parent_path(),
                journal.parent_path().parent_path(), log, log.parent_path()});

    if (const auto reason = whyNoSecondUser(readable); !reason.empty()) {
        GTEST_SKIP() << "modes checked; " << reason;
    }
    // The way another user would try: play the call, list the folders, read the journal.
    const auto probe = asNobody("ffprobe", {"-v", "error", recording.string()});
    EXPECT_NE(probe.status, 0);
    EXPECT_NE(probe.standardError.find("Permission denied"), std::string::npos)
        << probe.standardError;
    for (const auto& path : {recording.parent_path(), journal.parent_path(), state}) {
        SCOPED_TRACE(path.string());
        const auto listing = asNobody("ls", {path.string()});
        EXPECT_NE(listing.status, 0);
        EXPECT_NE(listing.standardError.find("Permission denied"), std::string::npos)
            << listing.standardError;
    }
    for (const auto& file : {journal, log}) {
        SCOPED_TRACE(file.string());
        EXPECT_NE(asNobody("cat", {file.string()}).status, 0);
    }
}

TEST(PrivateRecordingsEndToEnd, AFolderTheUserMadeKeepsItsModeAndTheRecordingStaysTheirs) {
    testing::PulseAudioServer server;
    testing::TemporaryDirectory directory;
    const auto home = directory.path();
    fs::permissions(home, fs::perms(0755));
    // The user shares the folder's listing on purpose.
    const auto folder = home / "Talmeric";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const auto readable = home / "readable.txt";
    std::ofstream(readable) << "anyone may read this";
    fs::permissions(readable, fs::perms(0644));

    const auto recording = record(server, home);
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(recording.parent_path(), folder);
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(recording), 0600u);
    EXPECT_GT(testing::decodeAudioFile(recording).seconds(), 5.0);

    if (const auto reason = whyNoSecondUser(readable); !reason.empty()) {
        GTEST_SKIP() << "modes checked; " << reason;
    }
    const auto listing = asNobody("ls", {folder.string()});
    EXPECT_EQ(listing.status, 0) << listing.standardError;
    EXPECT_NE(listing.standardOutput.find(recording.filename().string()), std::string::npos);
    const auto probe = asNobody("ffprobe", {"-v", "error", recording.string()});
    EXPECT_NE(probe.status, 0);
    EXPECT_NE(probe.standardError.find("Permission denied"), std::string::npos)
        << probe.standardError;
}

}  // namespace
}  // namespace talmeric
