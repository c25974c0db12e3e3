// A web meeting in Firefox, as Debian ships it: a real headless firefox-esr opens a local page
// that takes the microphone with getUserMedia, through the private sound server (no fake
// media stream: the preferences only grant the microphone without a prompt). `--watch-mic`
// must name it as the meeting host it is, and `talmeric-autorecord` must record the meeting.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "Support/DecodedAudio.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/SoundServerTable.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A browser starting beside a sanitized recorder on a loaded machine takes its time.
constexpr auto browserTimeout = 90s;
constexpr auto eventTimeout = 60s;

// The call page: the microphone into an analyser, held for as long as the page is open.
constexpr const char* callPage = R"(<!doctype html><title>call</title>
<script>
navigator.mediaDevices.getUserMedia({audio: true}).then(stream => {
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const analyser = context.createAnalyser();
  source.connect(analyser);
  window.held = [stream, context, source, analyser];
}, error => console.log("getUserMedia failed: " + error.name));
</script>
)";

// The microphone without a prompt, and none of a first run's distractions.
constexpr const char* preferences = R"(user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
)";

std::filesystem::path autorecordBinary() {
    if (const char* path = std::getenv("TALMERIC_AUTORECORD_BINARY"); path && *path) return path;
    return testing::Subprocess::captureBinary().parent_path().parent_path() / "TalmericAutorecord" /
           "talmeric-autorecord";
}

// firefox-esr --headless on the call page, with a profile and a home of its own, talking to
// `server` only.
class HeadlessFirefox {
  public:
    explicit HeadlessFirefox(const testing::PulseAudioServer& server) {
        std::filesystem::create_directories(directory_.path() / "profile");
        std::filesystem::create_directories(directory_.path() / "home");
        std::ofstream(directory_.path() / "profile" / "user.js") << preferences;
        std::ofstream(directory_.path() / "call.html") << callPage;
        testing::Subprocess::Options options;
        options.environment = server.environment();
        options.environment["HOME"] = (directory_.path() / "home").string();
        options.environment["XDG_RUNTIME_DIR"] = (directory_.path() / "home").string();
        options.environment["MOZ_CRASHREPORTER_DISABLE"] = "1";
        browser_ = std::make_unique<testing::Subprocess>(
            testing::findProgram("firefox-esr"),
            std::vector<std::string>{"--headless", "--no-remote", "--profile",
                                     (directory_.path() / "profile").string(),
                                     "file://" + (directory_.path() / "call.html").string()},
            options);
    }
    // Firefox runs as a family of processes in the group of its own that it was started in.
    ~HeadlessFirefox() {
        ::kill(-browser_->pid(), SIGTERM);
        if (!browser_->wait(30s)) ::kill(-browser_->pid(), SIGKILL);
    }
    HeadlessFirefox(const HeadlessFirefox&) = delete;
    HeadlessFirefox& operator=(const HeadlessFirefox&) = delete;

    // The page is closed with the browser.
    void close() {
        ::kill(-browser_->pid(), SIGTERM);
        EXPECT_TRUE(browser_->wait(30s).has_value());
    }
    std::string messages() const { return browser_->standardOutput() + browser_->standardError(); }

  private:
    testing::TemporaryDirectory directory_;
    std::unique_ptr<testing::Subprocess> browser_;
};

class FirefoxEndToEnd : public testing::SoundServerTest {
  protected:
    testing::PulseAudioServer server_{
        onThisServer(testing::PulseAudioServer::standardConfiguration())};
    testing::TemporaryDirectory home_;
};

TEST_P(FirefoxEndToEnd, WatchMicNamesFirefoxRecordingTheMicrophoneAsAMeetingHost) {
    testing::Subprocess journal(testing::Subprocess::captureBinary(), {"--watch-mic"},
                                server_.recorderOptions(home_.path()));
    ASSERT_TRUE(journal.waitForOutput("{\"event\":\"start\"", eventTimeout))
        << journal.standardError();
    HeadlessFirefox firefox(server_);
    // The line of the browser's client once it records: Debian's binary, known by its root.
    ASSERT_TRUE(journal.waitForOutput("\"bundleID\":\"org.mozilla.firefox\"", browserTimeout))
        << journal.standardOutput() << firefox.messages() << server_.pactl({"list", "clients"});
    const auto deadline = std::chrono::steady_clock::now() + browserTimeout;
    bool recording = false;
    while (!recording && std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(journal.standardOutput());
        for (std::string line; std::getline(lines, line) && !lines.eof();) {
            const auto entry = Json::parse(line);
            recording = recording || (entry["bundleID"] == "org.mozilla.firefox" &&
                                      entry["isRunningInput"] == true);
        }
        if (!recording) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(recording) << journal.standardOutput() << firefox.messages();
    journal.signal(SIGINT);
    EXPECT_EQ(journal.wait(eventTimeout), 0) << journal.standardError();
}

TEST_P(FirefoxEndToEnd, AutorecordRecordsAMeetingInFirefoxUntilThePageCloses) {
    auto options = server_.recorderOptions(home_.path());
    options.environment["DBUS_SESSION_BUS_ADDRESS"] =
        "unix:path=" + (home_.path() / "no-bus").string();
    testing::Subprocess recorder(autorecordBinary(), {}, options);
    ASSERT_TRUE(recorder.waitForOutput("Watching the microphone", eventTimeout))
        << recorder.standardError();
    HeadlessFirefox firefox(server_);
    ASSERT_TRUE(recorder.waitForOutput("recording started", browserTimeout))
        << recorder.standardOutput() << recorder.standardError() << firefox.messages();
    EXPECT_NE(recorder.standardOutput().find("apps=Firefox file="), std::string::npos)
        << recorder.standardOutput();
    // Four seconds of the meeting, then the page goes: half a minute later the file is done.
    std::this_thread::sleep_for(4s);
    firefox.close();
    ASSERT_TRUE(recorder.waitForOutput("recording stopped", 2min))
        << recorder.standardOutput() << recorder.standardError();
    recorder.signal(SIGINT);
    EXPECT_EQ(recorder.wait(eventTimeout), 0) << recorder.standardError();

    std::smatch match;
    const std::string output = recorder.standardOutput();
    ASSERT_TRUE(std::regex_search(output, match,
                                  std::regex("recording stopped id=\\S+ duration=([0-9.]+) s "
                                             "file=(\\S+\\.m4a)")))
        << output;
    const auto decoded = testing::decodeAudioFile(match[2].str());
    ASSERT_EQ(decoded.channels.size(), 2u);
    EXPECT_NEAR(decoded.seconds(), std::stod(match[1]), 0.1);
    // The meeting and the half minute after it.
    EXPECT_GE(decoded.seconds(), 30.0);
    // The microphone Firefox took, the server's default, is the one on the left, from the
    // first second on.
    for (std::int64_t second = 1; second + 1 < static_cast<std::int64_t>(decoded.seconds());
         ++second) {
        SCOPED_TRACE("second " + std::to_string(second));
        const auto window = std::span(decoded.channels[0])
                                .subspan(static_cast<std::size_t>(second * decoded.sampleRate),
                                         static_cast<std::size_t>(decoded.sampleRate));
        EXPECT_GT(testing::toneAmplitude(window, decoded.sampleRate, 440), 0.05);
    }
}

TALMERIC_ON_BOTH_SOUND_SERVERS(FirefoxEndToEnd);

}  // namespace
}  // namespace talmeric
