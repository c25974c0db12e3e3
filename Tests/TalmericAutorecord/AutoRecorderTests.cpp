#include "TalmericAutorecord/AutoRecorder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "Support/Subprocess.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericProgram/RecordingFiles.hpp"

namespace talmeric {
namespace {

using testing::SubstitutePlatform;
using Apps = std::set<std::string>;

// Real time, unlike the scripted clock: a run that does not end within it marks the test as
// failed.
constexpr auto runTimeout = std::chrono::seconds(60);
constexpr HostTime second = HostClock::fromNanos(1'000'000'000);

struct Notification {
    std::string summary;
    std::string body;
};

// Keeps what would have been shown on the desktop, in order, so a test can compare the exact texts
// and their number.
class RecordingNotifier final : public DesktopNotifier {
  public:
    void notify(const std::string& summary, const std::string& body) override {
        notifications.push_back({summary, body});
    }
    std::vector<Notification> notifications;  // only the run's thread writes, read after it
};

// One automatic recorder over substitute sources and writer. The microphone activity comes
// from `script`, one snapshot per poll, and each poll moves the policy's clock one second on,
// so that half a minute of quiet passes in a moment. After the script, the run is stopped.
class AutoRecorderRun {
  public:
    // The script must hold at least one snapshot, because the last one is looked up by size() - 1.
    // The callbacks keep a pointer to this object, so it has to stay in place while the recorder
    // exists.
    explicit AutoRecorderRun(std::vector<MicSnapshot> script) : script_(std::move(script)) {
        environment.readSnapshot = [this] {
            // Moved before the snapshot is returned, so the first snapshot is judged at 1001 s and
            // the next at 1002 s.
            clock_ += second;
            // The poll after the script asks for the stop and still needs an answer, so it repeats
            // the last snapshot. With three snapshots, polls 0 to 2 return them in turn, and poll
            // 3 requests the stop and returns the third again.
            if (polls_ == script_.size()) recorder->requestStop();
            return script_[std::min(polls_++, script_.size() - 1)];
        };
        environment.makeController = [this](RecordingController::OutputURLFor outputURLFor) {
            // The inner callback holds its own shared pointer to the platform, so dependencies can
            // be made without going through this object.
            return RecordingController::make(std::move(outputURLFor), [platform = platform] {
                return testing::makeDependencies(platform);
            });
        };
        environment.environmentLines = [this] {
            ++environmentLogs;
            return std::vector<std::string>{"audio environment"};
        };
        environment.notifier = notifier;
        environment.homeDirectory = home.path();
        // A fixed time makes the recording's file name predictable; expectedPath() must use the
        // same value.
        environment.now = [] { return std::chrono::system_clock::from_time_t(1'781'000'000); };
        environment.hostTime = [this] { return clock_; };
        // Real waiting between polls. It is independent of the one second that each poll adds to
        // the policy's clock.
        environment.pollInterval = std::chrono::milliseconds(1);
        environment.output = &output;
        environment.errors = &errors;
    }

    std::int32_t run() {
        // Built here and not in the constructor, so that a test can still change the environment
        // or platform. It must be set before the thread starts, since the snapshot callback calls
        // requestStop() through it.
        recorder = std::make_unique<AutoRecorder>(environment);
        // On a thread of its own, so that this one can notice a run that does not end.
        auto finished = std::async(std::launch::async, [this] { return recorder->run(); });
        EXPECT_EQ(finished.wait_for(runTimeout), std::future_status::ready);
        return finished.get();
    }

    std::filesystem::path expectedPath(int number = 1) const {
        auto name = RecordingFiles::fileName(std::chrono::system_clock::from_time_t(1'781'000'000));
        if (number > 1) name.insert(name.size() - 4, "-" + std::to_string(number));
        return home.path() / "Talmeric" / name;
    }
    // The files in the recordings' folder.
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(home.path() / "Talmeric")) {
            found.push_back(entry.path());
        }
        return found;
    }
    std::size_t polls() const { return polls_; }
    std::vector<std::string> outputLines() const {
        std::vector<std::string> lines;
        std::istringstream text(output.str());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    std::shared_ptr<SubstitutePlatform> platform = std::make_shared<SubstitutePlatform>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    testing::TemporaryDirectory home;
    std::ostringstream output;
    std::ostringstream errors;
    int environmentLogs = 0;
    AutoRecorder::Environment environment;
    std::unique_ptr<AutoRecorder> recorder;

  private:
    std::vector<MicSnapshot> script_;
    std::size_t polls_ = 0;
    HostTime clock_ = 1000 * second;
};

// Works on its own copy of the script and returns it longer, so calls can be nested to build
// phases: the inner call gives the first phase, the outer one appends the next.
std::vector<MicSnapshot> repeated(std::vector<MicSnapshot> script, const MicSnapshot& snapshot,
                                  int count) {
    script.insert(script.end(), static_cast<std::size_t>(count), snapshot);
    return script;
}

// Searching backwards from position 0 can match only at the very beginning, so the rest of the
// text is not scanned.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(AutoRecorder, RecordsWhileAMeetingApplicationUsesTheMicrophoneAndStopsAfterQuiet) {
    const auto zoom = MicSnapshot::known({"us.zoom.xos"});
    const auto quiet = MicSnapshot::known({});
    // Three seconds of Zoom, then 31 quiet polls: the 31st is 30 s after the first.
    AutoRecorderRun run(repeated(repeated({}, zoom, 3), quiet, 31));
    EXPECT_EQ(run.run(), 0);

    const auto path = run.expectedPath().string();
    const auto lines = run.outputLines();
    // The opening line, one for the start, one for the stop and the closing line. An assertion,
    // because the checks below index into the lines.
    ASSERT_EQ(lines.size(), 4u) << run.output.str();
    EXPECT_TRUE(startsWith(lines[0], "Watching the microphone"));
    EXPECT_TRUE(startsWith(lines[1], "recording started id=")) << lines[1];
    EXPECT_NE(lines[1].find(" apps=Zoom file=" + path), std::string::npos) << lines[1];
    EXPECT_TRUE(startsWith(lines[2], "recording stopped id=")) << lines[2];
    EXPECT_NE(lines[2].find(" file=" + path), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "Stopped watching the microphone.");
    EXPECT_EQ(run.errors.str(), "");

    // Finished once: the stop request after the script must not finish the recording again.
    EXPECT_EQ(run.platform->writer->finishCount(), 1);
    EXPECT_EQ(run.platform->locked([&] { return run.platform->writerURL; }), run.expectedPath());
    ASSERT_EQ(run.notifier->notifications.size(), 2u);
    EXPECT_EQ(run.notifier->notifications[0].summary, "Recording started");
    EXPECT_EQ(run.notifier->notifications[0].body,
              "Zoom is using the microphone. Recording to " + path);
    EXPECT_EQ(run.notifier->notifications[1].summary, "Recording stopped");
    EXPECT_EQ(run.notifier->notifications[1].body,
              "Zoom no longer uses the microphone. Saved " + path);
    // Once at the start, once for the recording.
    EXPECT_EQ(run.environmentLogs, 2);
}

// The script ends while the applications still use the microphone, so the stop on the third poll
// meets a running recording. The file must be finished all the same, and the second notification
// gives the switch-off as the reason, not quiet.
TEST(AutoRecorder, AStopRequestFinishesTheRecordingInProgress) {
    AutoRecorderRun run(repeated({}, MicSnapshot::known({"com.google.Chrome", "us.zoom.xos"}), 2));
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.platform->writer->finishCount(), 1);
    ASSERT_EQ(run.notifier->notifications.size(), 2u);
    EXPECT_EQ(run.notifier->notifications[0].body,
              "Chrome, Zoom is using the microphone. Recording to " + run.expectedPath().string());
    EXPECT_EQ(run.notifier->notifications[1].body,
              "Automatic recording was switched off. Saved " + run.expectedPath().string());
}

TEST(AutoRecorder, NothingButAMeetingApplicationStartsARecording) {
    // An unreadable snapshot between two quiet ones must not count as activity either.
    std::vector<MicSnapshot> script = {MicSnapshot::known({}), MicSnapshot::unknown(),
                                       MicSnapshot::known({})};
    AutoRecorderRun run(script);
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.platform->microphoneRequestCount(), 0u);
    EXPECT_TRUE(run.notifier->notifications.empty());
    // Just the opening and closing lines.
    EXPECT_EQ(run.outputLines().size(), 2u) << run.output.str();
}

TEST(AutoRecorder, AFailedStartIsToldOnceAndNotRetriedDuringTheMeeting) {
    AutoRecorderRun run(repeated({}, MicSnapshot::known({"us.zoom.xos"}), 5));
    run.platform->locked([&] { return run.platform->writerFailure = "disk full"; });
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.platform->microphoneRequestCount(), 1u);
    ASSERT_EQ(run.notifier->notifications.size(), 1u);
    EXPECT_EQ(run.notifier->notifications[0].summary, "Recording did not start");
    EXPECT_NE(run.notifier->notifications[0].body.find("disk full"), std::string::npos);
    const auto lines = run.outputLines();
    ASSERT_EQ(lines.size(), 3u) << run.output.str();
    EXPECT_TRUE(startsWith(lines[1], "recording not started (Zoom): ")) << lines[1];
    // The name claimed for it is given back: no empty file is left behind.
    EXPECT_TRUE(run.files().empty());
}

TEST(AutoRecorder, TwoMeetingsInOneSecondGoToTwoFiles) {
    const auto zoom = MicSnapshot::known({"us.zoom.xos"});
    // The clock that names the files stands still: both recordings start in its one second.
    AutoRecorderRun run(
        repeated(repeated(repeated({}, zoom, 2), MicSnapshot::known({}), 31), zoom, 2));
    EXPECT_EQ(run.run(), 0);
    const auto text = run.output.str();
    EXPECT_NE(text.find("file=" + run.expectedPath(1).string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("file=" + run.expectedPath(2).string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(run.platform->writer->finishCount(), 2);
}

TEST(AutoRecorder, SaysWhileTheSoundServerIsAwayAndWhenItIsBack) {
    const auto zoom = MicSnapshot::known({"us.zoom.xos"});
    // Nobody is seen using the microphone while the server is away.
    AutoRecorderRun run(repeated(repeated({}, MicSnapshot::known({}), 3), zoom, 3));
    const std::string problem =
        "cannot connect to the sound server (unix:/run/user/1000/pulse/native): Connection "
        "refused";
    // Away for the first three polls, then back.
    run.environment.soundServerProblem = [&]() -> std::optional<std::string> {
        if (run.polls() < 3) return problem;
        return std::nullopt;
    };
    EXPECT_EQ(run.run(), 0);
    const auto lines = run.outputLines();
    ASSERT_GE(lines.size(), 4u) << run.output.str();
    EXPECT_TRUE(startsWith(lines[0], "Watching the microphone"));
    EXPECT_EQ(lines[1], "Waiting for the sound server, trying again every second: " + problem +
                            ". Meetings are not recorded until it is back.");
    EXPECT_EQ(lines[2],
              "The sound server is back; watching the microphone for meeting applications.");
    EXPECT_TRUE(startsWith(lines[3], "recording started id=")) << run.output.str();
    ASSERT_GE(run.notifier->notifications.size(), 3u);
    EXPECT_EQ(run.notifier->notifications[0].summary, "Meetings are not recorded");
    EXPECT_EQ(run.notifier->notifications[0].body,
              problem + ". Recording resumes when it is back.");
    EXPECT_EQ(run.notifier->notifications[1].summary, "Meetings are recorded again");
    EXPECT_EQ(run.notifier->notifications[2].summary, "Recording started");
}

TEST(AutoRecorder, ACaptureThatEndsByItselfIsToldAndNotRestartedDuringTheMeeting) {
    // 40 polls are well past the failure, which leaves room for an unwanted restart to show up.
    AutoRecorderRun run(repeated({}, MicSnapshot::known({"us.zoom.xos"}), 40));
    run.platform->writer->failHealthCheck("encoder gone");
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.platform->microphoneRequestCount(), 1u);
    const auto text = run.output.str();
    EXPECT_NE(text.find("captureEnded id="), std::string::npos) << text;
    EXPECT_NE(text.find("recording interrupted id="), std::string::npos) << text;
    // The start and the interruption. The stop request at the end finds nothing recording and adds
    // no third one.
    ASSERT_EQ(run.notifier->notifications.size(), 2u);
    EXPECT_EQ(run.notifier->notifications[1].summary, "Recording interrupted");
}

TEST(AutoRecorder, NamesEachApplicationOnce) {
    const std::vector<std::pair<Apps, std::string>> cases = {
        {{"us.zoom.xos"}, "Zoom"},
        {{"ru.keepcoder.Telegram", "com.tdesktop.Telegram"}, "Telegram"},
        {{"us.zoom.xos", "com.microsoft.teams2"}, "Teams, Zoom"},
        {{"jitsi-meet", "us.zoom.xos"}, "Zoom, jitsi-meet"},
    };
    for (const auto& [roots, names] : cases)
        EXPECT_EQ(AutoRecorder::applicationNames(roots), names);
}

}  // namespace
}  // namespace talmeric
