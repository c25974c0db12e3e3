// The microphone-permission gate of `talmeric-capture` against a private daemon that
// refuses clients without its credentials.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericCaptureCLI/TalmericCaptureMain.hpp"

namespace talmeric {
namespace {

// Two tests tell a refusal by the sound server from a server that cannot be reached. The first,
// run as root, starts one daemon that demands a cookie and runs the recorder against it as an
// unprivileged user, once with a made-up cookie and once with the daemon's own, each time in a
// fresh home. The exit status, both output streams and, after a refusal, the home directory are
// then checked. The second points the recorder at a socket path where no server listens and
// expects status 3 instead of 2.
constexpr uid_t nobody = 65534;

// A home directory the unprivileged user owns, so the program could create ~/Talmeric there
// if it wrongly went on.
class NobodysHome {
  public:
    NobodysHome() {
        ::chmod(directory_.path().c_str(), 0755);
        // A throw here still destroys directory_, since members are complete before the
        // constructor's body runs.
        if (::chown(directory_.path().c_str(), nobody, nobody) != 0) {
            throw std::runtime_error("cannot hand the home directory to nobody");
        }
    }
    const std::filesystem::path& path() const { return directory_.path(); }

  private:
    testing::TemporaryDirectory directory_;
};

// The temporary stream closes at the end of its statement, so the contents are on disk before the
// mode changes. Mode 0644 lets nobody read a file that root owns, whatever the umask; binary mode
// and the string's own length keep zero bytes in a cookie.
void writeReadableFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), 0644);
}

// Runs talmeric-capture (no arguments) as nobody with the given cookie. A run that gets past
// the gate records until it is interrupted.
testing::CompletedProcess runAsNobody(const testing::PulseAudioServer& server,
                                      const NobodysHome& home,
                                      const std::filesystem::path& cookie) {
    auto options = server.recorderOptions(home.path());
    options.environment["PULSE_COOKIE"] = cookie.string();
    options.environment["XDG_RUNTIME_DIR"] = home.path().string();
    // setpriv replaces itself with the recorder under the same process id, so the SIGINT below
    // reaches the recorder directly. Clearing the groups drops root's supplementary ones, which a
    // change of uid and gid alone would leave.
    testing::Subprocess process(
        testing::findProgram("setpriv"),
        {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups",
         testing::Subprocess::captureBinary().string()},
        options);
    if (process.waitForOutput("Press Enter to stop", std::chrono::minutes(1))) {
        process.signal(SIGINT);
    }
    const auto status = process.wait(std::chrono::minutes(2));
    // A run still going after two minutes yields -1, which fails the denial case's check for 2.
    return {status.value_or(-1), process.standardOutput(), process.standardError()};
}

TEST(MicrophonePermissionEndToEnd, AServerThatRefusesTheClientIsADenialWithStatusTwoAndNoFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    testing::PulseAudioServer::Configuration configuration =
        testing::PulseAudioServer::standardConfiguration();
    configuration.requireAuthentication = true;
    testing::PulseAudioServer server(configuration);

    struct Case {
        std::string name;
        std::string cookie;
        bool denied;
    };
    std::string randomCookie(256, '\0');
    for (std::size_t index = 0; index < randomCookie.size(); ++index) {
        // A repeatable cookie of the 256 bytes PulseAudio expects: index 0 gives 13, index 1 gives
        // 7932 & 0xFF = 252. As 7919 is odd, each byte value occurs exactly once.
        randomCookie[index] = static_cast<char>((index * 7919 + 13) & 0xFF);
    }
    const std::vector<Case> cases = {
        {"a wrong cookie", randomCookie, true},
        {"the server's own cookie", testing::readWhole(server.directory() / "cookie"), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NobodysHome home;
        const auto cookie = home.path() / "cookie";
        writeReadableFile(cookie, testCase.cookie);
        const auto result = runAsNobody(server, home, cookie);
        if (testCase.denied) {
            EXPECT_EQ(result.status, 2) << result.standardError;
            // Compares the whole stream, so one extra line from a library would fail it too.
            EXPECT_EQ(result.standardError,
                      std::string(TalmericCaptureMain::microphoneDeniedMessage) + "\n");
        } else {
            // Past the gate; the recording mode decides what happens next.
            EXPECT_NE(result.status, 2) << result.standardError;
            EXPECT_EQ(result.standardError.find("microphone access denied"), std::string::npos);
        }
        EXPECT_EQ(result.standardOutput.find("microphone access denied"), std::string::npos);
        if (testCase.denied) {
            EXPECT_FALSE(std::filesystem::exists(home.path() / "Talmeric"));
        }
    }
}

TEST(MicrophonePermissionEndToEnd, NoReachableServerIsNotADenial) {
    testing::TemporaryDirectory directory;
    testing::Subprocess::Options options;
    options.environment = {
        {"PULSE_SERVER", "unix:" + (directory.path() / "no-server").string()},
        {"PULSE_CLIENTCONFIG", (directory.path() / "client.conf").string()},
        {"HOME", directory.path().string()},
        {"XDG_STATE_HOME", (directory.path() / "state").string()},
        {"TALMERIC_SYSTEM_LOG", "off"},
    };
    // Without this, libpulse could start a daemon of its own and the connection might succeed.
    writeReadableFile(directory.path() / "client.conf", "autospawn = no\n");
    const auto result = testing::runToCompletion(testing::Subprocess::captureBinary(), {}, options);
    EXPECT_EQ(result.status, 3) << result.standardError;
    EXPECT_EQ(result.standardError.find("microphone access denied"), std::string::npos)
        << result.standardError;
}

}  // namespace
}  // namespace talmeric
