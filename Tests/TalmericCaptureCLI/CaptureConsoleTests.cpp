#include "TalmericCaptureCLI/CaptureConsole.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "Support/Subprocess.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericProgram/RecordingFiles.hpp"

namespace talmeric {
namespace {

using testing::SubstitutePlatform;
using Lines = std::vector<std::string>;

// The peak of a channel with no sound at all: the level in decibels of amplitude zero. The report
// prints it as "-inf".
constexpr double silent = -std::numeric_limits<double>::infinity();
// An upper bound for events that should come quickly; it is spent in full only when something has
// gone wrong.
constexpr auto eventTimeout = std::chrono::seconds(30);

// An output stream that several threads may write while a test waits for a text in it.
class WatchedOutput : private std::streambuf, public std::ostream {
  public:
    // The stream buffer is the first base, so it is already constructed when its address is handed
    // to the ostream base.
    WatchedOutput() : std::ostream(static_cast<std::streambuf*>(this)) {}

    // Every write after the first `count` lines fails with EPIPE, as on a pipe whose reader
    // has gone.
    void refuseAfterLines(std::size_t count) {
        std::lock_guard lock(mutex_);
        acceptedLines_ = count;
    }

    // Returns a copy taken under the lock, so the caller can examine it while the console's thread
    // goes on writing.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Searches everything written so far, so a text that arrived before the call is found at once.
    // Returns false if the pattern has not turned up within eventTimeout.
    bool waitFor(const std::regex& pattern) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, eventTimeout,
                                 [&] { return std::regex_search(text_, pattern); });
    }

  private:
    using Buffer = std::streambuf;
    // No put area is ever set, so single characters come straight here and are visible to a
    // waiting test at once. Returning eof for a refused character makes the ostream set its
    // badbit, which is how the writer learns of the failure.
    Buffer::int_type overflow(Buffer::int_type character) override {
        if (character == Buffer::traits_type::eof()) {
            return Buffer::traits_type::not_eof(character);
        }
        std::lock_guard lock(mutex_);
        if (refusing()) return Buffer::traits_type::eof();
        text_.push_back(static_cast<char>(character));
        changed_.notify_all();
        return character;
    }
    // Takes a block whole or not at all. The limit is checked before the append, so a block that
    // begins below the limit is stored completely, whatever newlines it holds.
    std::streamsize xsputn(const char* characters, std::streamsize count) override {
        std::lock_guard lock(mutex_);
        if (refusing()) return 0;
        text_.append(characters, static_cast<std::size_t>(count));
        changed_.notify_all();
        return count;
    }

    // The caller must hold mutex_. Counts the newlines already stored: with a limit of 2, writes
    // pass until the second newline is in the text and fail from then on. Without a limit nothing
    // is refused. errno is set here because stream state alone carries no reason, and a test
    // expects the words "Broken pipe" in the error line.
    bool refusing() {
        if (!acceptedLines_ || static_cast<std::size_t>(std::count(text_.begin(), text_.end(),
                                                                   '\n')) < *acceptedLines_) {
            return false;
        }
        errno = EPIPE;
        return true;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;                          // guarded by mutex_
    std::optional<std::size_t> acceptedLines_;  // guarded by mutex_
};

// A pseudo-terminal whose slave end the console reads as its standard input.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        // O_NOCTTY, here and for the slave, keeps the pseudo-terminal from becoming the
        // controlling terminal of the test process.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave");
    }
    ~PseudoTerminal() {
        // Closing the master hangs the terminal up, which also ends a reader still waiting.
        ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    // What is written to the master arrives at the slave as typed input, and the newline completes
    // a line for whoever reads there.
    void pressEnter() const { ASSERT_EQ(::write(master_, "\n", 1), 1); }

  private:
    int master_ = -1;
    int slave_ = -1;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Builds a finalized result without losses and lets the test case alter just what it is about. The
// left channel has 480 frames more than the right, which the report shows as deltaMs=10.000, that
// is 48 frames to the millisecond.
StopResult resultWith(const std::function<void(StopResult&)>& change) {
    StopResult result{"/home/u/Talmeric/2026-03-04_09-05-07.m4a", 12.3456, true, {}};
    result.statistics.leftPeakDBFS = -3.14159;
    result.statistics.rightPeakDBFS = -12.5;
    result.statistics.leftFrames = 480000;
    result.statistics.rightFrames = 479520;
    change(result);
    return result;
}

// The left channel is the microphone and the right one the system audio, so leftFrames appears as
// micFrames and rightFrames as tapFrames. Expected lines are compared as a whole list, which fixes
// their order as well as their text.
TEST(CaptureConsoleReport, ListsPathDurationPeaksFramesLossesAndSilentChannels) {
    const std::string path = "Path: /home/u/Talmeric/2026-03-04_09-05-07.m4a";
    const std::string duration = "Duration: 12.346 s";
    const std::string losses = "micLate=0 micOverflow=0 tapLate=0 tapOverflow=0";
    struct Case {
        const char* name;
        std::function<void(StopResult&)> change;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"both channels carry sound",
         [](StopResult&) {},
         {path, duration, "L peak: -3.14 dBFS", "R peak: -12.50 dBFS",
          "micFrames=480000 tapFrames=479520 deltaMs=10.000", losses}},
        {"system audio has 480 frames more, with losses",
         [](StopResult& r) {
             // Now the left channel is behind: 480000 - 480480 = -480 frames, so deltaMs turns
             // negative, -10.000.
             r.statistics.rightFrames = 480480;
             r.statistics.leftLateFrames = 12;
             r.statistics.microphoneOverflowCount = 1;
             r.statistics.rightLateFrames = 7;
             r.statistics.systemOverflowCount = 3;
         },
         {path, duration, "L peak: -3.14 dBFS", "R peak: -12.50 dBFS",
          "micFrames=480000 tapFrames=480480 deltaMs=-10.000",
          "micLate=12 micOverflow=1 tapLate=7 tapOverflow=3"}},
        {"silent system audio",
         [](StopResult& r) { r.statistics.rightPeakDBFS = silent; },
         {path, duration, "L peak: -3.14 dBFS", "R peak: -inf dBFS",
          "micFrames=480000 tapFrames=479520 deltaMs=10.000", losses,
          CaptureConsole::rightSilentWarning}},
        {"silent microphone",
         [](StopResult& r) { r.statistics.leftPeakDBFS = silent; },
         {path, duration, "L peak: -inf dBFS", "R peak: -12.50 dBFS",
          "micFrames=480000 tapFrames=479520 deltaMs=10.000", losses,
          CaptureConsole::leftSilentWarning}},
        {"both silent: R first",
         [](StopResult& r) {
             // With both peaks silent, two warnings follow the loss line, and the right channel's
             // comes first although the left peak is listed first.
             r.statistics.leftPeakDBFS = silent;
             r.statistics.rightPeakDBFS = silent;
         },
         {path, duration, "L peak: -inf dBFS", "R peak: -inf dBFS",
          "micFrames=480000 tapFrames=479520 deltaMs=10.000", losses,
          CaptureConsole::rightSilentWarning, CaptureConsole::leftSilentWarning}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(CaptureConsole::reportLines(resultWith(testCase.change)), testCase.expected);
    }
}

// The status is 0 for a finalized file without loss, 4 when any of the four loss counters is above
// zero, and 3 when the file was not finalized or teardown reported an error. Only the teardown
// error also writes a line to the error stream.
TEST(CaptureConsoleReport, ExitStatusSaysWhetherTheFileIsCompleteAndFreeOfLoss) {
    struct Case {
        const char* name;
        std::function<void(StopResult&)> change;
        std::int32_t status;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {"finalized without loss", [](StopResult&) {}, 0, ""},
        {"late microphone frames", [](StopResult& r) { r.statistics.leftLateFrames = 1; }, 4, ""},
        {"late system frames", [](StopResult& r) { r.statistics.rightLateFrames = 1; }, 4, ""},
        {"microphone overflow", [](StopResult& r) { r.statistics.microphoneOverflowCount = 1; }, 4,
         ""},
        {"system overflow", [](StopResult& r) { r.statistics.systemOverflowCount = 2; }, 4, ""},
        {"not finalized", [](StopResult& r) { r.finalized = false; }, 3, ""},
        {"teardown error outweighs loss",
         [](StopResult& r) {
             // Five late frames alone would give 4; together with the lifecycle error the result
             // must be 3.
             r.statistics.leftLateFrames = 5;
             r.statistics.lifecycleError = "microphone teardown incomplete";
         },
         3, "talmeric-capture: teardown: microphone teardown incomplete\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::ostringstream errors;
        EXPECT_EQ(CaptureConsole::exitStatus(resultWith(testCase.change), errors), testCase.status);
        EXPECT_EQ(errors.str(), testCase.errors);
    }
}

// Goes from local calendar fields to a time point, the reverse of what the file name needs, so the
// expected names hold in whatever time zone the tests run.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second) {
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0: March 2026 is stored as 126 and 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    fields.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

// One console over a controller of substitute sources and writer, its home in a fresh
// directory, its standard input /dev/null unless a test gives it a terminal.
class CaptureConsoleRun {
  public:
    // The hooks capture this, so the object must stay where it was built for as long as a console
    // uses its environment.
    CaptureConsoleRun() {
        nullInput_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        environment.makeController = [this](CaptureConsole::OptionsProvider options,
                                            RecordingController::OutputURLFor outputURLFor) {
            // Keeps the options the console asked for, so that a test can compare them later. The
            // lock is needed because this runs on the console's thread once start() is used.
            platform->locked([&] {
                platform->options = options();
                return 0;
            });
            // The lambda holds its own shared_ptr to the platform, so the platform lives at least
            // as long as the factory that hands it out.
            auto made = RecordingController::make(std::move(outputURLFor), [platform = platform] {
                return testing::makeDependencies(platform);
            });
            controller = made;
            return made;
        };
        environment.homeDirectory = home.path() / "user";
        // A fixed clock makes the dated file name predictable; expectedPath() spells out the same
        // moment.
        environment.now = [] { return localTime(2026, 3, 4, 9, 5, 7); };
        environment.inputDescriptor = nullInput_;
        environment.output = &output;
        environment.errors = &errors;
        // A promise can be fulfilled only once, so each object of this class serves a single run.
        environment.listeningForTesting = [this] { listening.set_value(); };
    }
    ~CaptureConsoleRun() {
        // The console's thread may still be using the input descriptor, so the run has to end
        // before it is closed. The future is not valid if start() was never called or status() has
        // already taken the result; then there is nothing to wait for.
        if (finished.valid()) finished.wait();
        ::close(nullInput_);
    }

    std::filesystem::path expectedPath() const {
        return home.path() / "user" / "Talmeric" / "2026-03-04_09-05-07.m4a";
    }

    // Starts the console on its own thread and waits until it listens for a stop.
    void start() {
        console = std::make_unique<CaptureConsole>(environment);
        finished = std::async(std::launch::async, [this] { return console->capture(); });
        ASSERT_EQ(listening.get_future().wait_for(eventTimeout), std::future_status::ready);
    }
    // Takes the result out of the future, so it can be called once per run. An exception thrown by
    // capture() on the other thread would be rethrown here.
    std::int32_t status() {
        EXPECT_EQ(finished.wait_for(eventTimeout), std::future_status::ready);
        return finished.get();
    }
    // The signal goes to the whole test process, not to one console, so a console must be
    // listening when this is called.
    static void sendSignal(int signalNumber) { ASSERT_EQ(::kill(::getpid(), signalNumber), 0); }

    std::shared_ptr<SubstitutePlatform> platform = std::make_shared<SubstitutePlatform>();
    testing::TemporaryDirectory home;
    WatchedOutput output;
    WatchedOutput errors;
    std::promise<void> listening;
    CaptureConsole::Environment environment;
    // Weak, so that the test can reach the controller without keeping it alive, and can see
    // whether the run has let go of it.
    std::weak_ptr<RecordingController> controller;
    std::unique_ptr<CaptureConsole> console;
    // Declared after the console and the streams, so it is destroyed before them.
    std::future<std::int32_t> finished;

  private:
    int nullInput_ = -1;
};

TEST(CaptureConsoleOutputFile, NamesTheFileAfterTheLocalTimeInsideTheTalmericFolder) {
    EXPECT_EQ(RecordingFiles::fileName(localTime(2026, 3, 4, 9, 5, 7)), "2026-03-04_09-05-07.m4a");
    EXPECT_EQ(RecordingFiles::fileName(localTime(1999, 12, 31, 23, 59, 59)),
              "1999-12-31_23-59-59.m4a");

    CaptureConsoleRun run;  // its home does not exist yet: every missing folder is made
    const CaptureConsole console(run.environment);
    EXPECT_EQ(console.makeOutputURL(), run.expectedPath());
    EXPECT_TRUE(std::filesystem::is_directory(run.expectedPath().parent_path()));
    // The name is claimed with an empty file; a second recording in the same second, in the
    // folder that exists now, gets the next name (RecordingFilesTests has the rest).
    EXPECT_EQ(std::filesystem::file_size(run.expectedPath()), 0u);
    auto second = run.expectedPath();
    second.replace_filename(second.stem().string() + "-2.m4a");
    EXPECT_EQ(console.makeOutputURL(), second);
}

TEST(CaptureConsoleOutputFile, AFolderThatCannotBeMadeEndsTheRunBeforeAnyController) {
    CaptureConsoleRun run;
    std::ofstream(run.home.path() / "user") << "a file where the home folder should be";
    bool controllerMade = false;
    run.environment.makeController = [&](auto, auto) {
        controllerMade = true;
        return std::shared_ptr<RecordingController>();
    };
    CaptureConsole console(run.environment);
    try {
        console.capture();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // It names the folder, why, and what to do.
        EXPECT_EQ(std::string(error.what()),
                  "cannot make the folder " + (run.home.path() / "user/Talmeric").string() +
                      " (Not a directory): make it yourself, or record elsewhere with --output");
    }
    EXPECT_FALSE(controllerMade);
}

TEST(CaptureConsole, RecordsWithDefaultOptionsIntoTheDatedFileAndReportsWhenStopped) {
    CaptureConsoleRun run;
    run.platform->locked([&] {
        run.platform->options.sources =
            RecordingOptions::Sources::microphoneOnly;  // must be replaced
        run.platform->writer->setReport({12.3456, -3.14159, -12.5, 480000, 479520, 0, 0});
        return 0;
    });
    run.start();
    CaptureConsoleRun::sendSignal(SIGINT);
    EXPECT_EQ(run.status(), 0);

    const auto path = run.expectedPath().string();
    EXPECT_EQ(run.output.text(),
              "Recording to " + path +
                  "\n"
                  "Press Enter to stop; SIGINT, SIGTERM and SIGHUP (a closed terminal) "
                  "finish the file too.\n"
                  "Path: " +
                  path +
                  "\n"
                  "Duration: 12.346 s\n"
                  "L peak: -3.14 dBFS\n"
                  "R peak: -12.50 dBFS\n"
                  "micFrames=480000 tapFrames=479520 deltaMs=10.000\n"
                  "micLate=0 micOverflow=0 tapLate=0 tapOverflow=0\n"
                  // The substitute writer makes no file to measure.
                  "Recorded 0:12.\n"
                  "Nothing is missing.\n");
    EXPECT_EQ(run.errors.text(), "");
    run.platform->locked([&] {
        EXPECT_EQ(run.platform->writerURL, run.expectedPath());
        EXPECT_EQ(run.platform->options, RecordingOptions::defaultOptions());
        EXPECT_EQ(run.platform->writer->finishCount(), 1);
        return 0;
    });
    EXPECT_TRUE(run.controller.expired()) << "the controller is released with the run";
}

TEST(CaptureConsole, EnterAndEitherSignalStopOnceWithOneReport) {
    struct Case {
        const char* name;
        bool terminal;
        std::vector<int> stops;  // 0 is Enter
    };
    const std::vector<Case> cases = {
        {"SIGINT", false, {SIGINT}},
        {"SIGTERM", false, {SIGTERM}},
        {"SIGINT then SIGTERM", false, {SIGINT, SIGTERM}},
        {"SIGHUP, its terminal window closed", false, {SIGHUP}},
        {"Enter on a terminal", true, {0}},
        {"Enter then SIGINT", true, {0, SIGINT}},
        {"SIGTERM then Enter", true, {SIGTERM, 0}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CaptureConsoleRun run;
        std::optional<PseudoTerminal> terminal;
        if (testCase.terminal) {
            terminal.emplace();
            run.environment.inputDescriptor = terminal->slave();
        }
        // The console, woken by the first, stops only once every event has been sent: a
        // signal must not reach the process after its sources were cancelled.
        std::promise<void> allSent;
        run.environment.beforeStopForTesting = [sent = allSent.get_future().share()] {
            sent.wait();
        };
        run.start();
        for (const int stop : testCase.stops) {
            if (stop == 0) {
                terminal->pressEnter();
            } else {
                CaptureConsoleRun::sendSignal(stop);
            }
        }
        allSent.set_value();
        // The substitute writer's report is of two silent channels without loss.
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(occurrences(run.output.text(), "Path: "), 1u);
        EXPECT_EQ(occurrences(run.output.text(), CaptureConsole::rightSilentWarning), 1u);
        EXPECT_EQ(run.platform->writer->finishCount(), 1);
        EXPECT_EQ(run.errors.text(), "");
    }
}

TEST(CaptureConsole, WithoutATerminalOnlyASignalStopsTheRun) {
    CaptureConsoleRun run;  // standard input is /dev/null, which is at its end at once
    run.start();
    // A timeout is the wanted outcome: the run is still going after 300 ms, so the end of input on
    // /dev/null was not taken for Enter.
    EXPECT_EQ(run.finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(run.platform->writer->finishCount(), 0);
    CaptureConsoleRun::sendSignal(SIGTERM);
    EXPECT_EQ(run.status(), 0);
    EXPECT_EQ(occurrences(run.output.text(), "Path: "), 1u);
}

TEST(CaptureConsole, PrintsStatusEventsWhileRecording) {
    CaptureConsoleRun run;
    run.start();
    // Raised after the start, so the console has to pick the event up while it is waiting for a
    // stop.
    run.platform->writer->setEchoCancellationFailure("AEC3 refused the format");
    // The leading newline demands that the status starts on a line of its own after earlier
    // output. The id is matched by form only, 36 upper-case hexadecimal digits and dashes, since
    // its value differs from run to run.
    const std::regex statusLine(
        "\\nsourceStatus id=[0-9A-F-]{36} source=microphone status=echoCancellationBypassed\\n");
    EXPECT_TRUE(run.output.waitFor(statusLine)) << run.output.text();
    CaptureConsoleRun::sendSignal(SIGINT);
    EXPECT_EQ(run.status(), 0);
    EXPECT_EQ(occurrences(run.output.text(), "sourceStatus"), 1u);
}

// A lost output raises an otherwise clean status of 0 to 3, while a run with late frames keeps its
// 4. With a limit of 1 the "Recording to" line gets through and the "Press Enter" line fails; with
// 2 both get through and the first report line fails.
TEST(CaptureConsole, AnOutputThatFailsCostsTheReportButNeverTheRecording) {
    struct Case {
        const char* name;
        std::size_t acceptedLines;
        std::int64_t lateFrames;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"the reader goes before the second line", 1, 0, 3},
        {"the reader goes before the report", 2, 0, 3},
        {"the reader goes before the report of a run with late frames", 2, 480, 4},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CaptureConsoleRun run;
        // The limit must be in place before start(), because the first two lines are written while
        // the run is starting.
        run.output.refuseAfterLines(testCase.acceptedLines);
        run.platform->writer->setReport(
            {12.3456, -3.0, -12.5, 480000, 480000, testCase.lateFrames, 0});
        run.start();
        // The run goes on after the failed write, until it is stopped.
        EXPECT_EQ(run.finished.wait_for(std::chrono::milliseconds(200)),
                  std::future_status::timeout);
        CaptureConsoleRun::sendSignal(SIGINT);
        EXPECT_EQ(run.status(), testCase.status);
        // Nothing may slip through after the refusal, so the output holds exactly as many lines as
        // were accepted.
        EXPECT_EQ(occurrences(run.output.text(), "\n"), testCase.acceptedLines);
        // The error stream is compared as a whole: the loss is reported in one line, once, even
        // though several later writes could have failed too.
        EXPECT_EQ(run.errors.text(),
                  CaptureConsole::outputLostLine("Broken pipe", run.expectedPath()) + "\n");
        EXPECT_EQ(run.platform->writer->finishCount(), 1) << "the file is finished";
    }
}

TEST(CaptureConsoleStatusLine, ShowsTheTimeTheLevelsAndWhatIsLostWithinTheTerminalsWidth) {
    struct Case {
        std::chrono::seconds elapsed;
        float left;
        float right;
        bool microphoneLost;
        bool systemAudioLost;
        int columns;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::chrono::seconds(0), 0, 0, false, false, 80,
         "REC 00:00:00  mic [----------]    -- dB  system [----------]    -- dB"},
        {std::chrono::seconds(3723), 1.0f, 0.1f, true, false, 80,
         "REC 01:02:03  mic lost  system [#######---]   -20 dB"},
        {std::chrono::seconds(59), 0.001f, 0.0001f, false, true, 80,
         "REC 00:00:59  mic [#---------]   -60 dB  system lost"},
        {std::chrono::seconds(59), 0.001f, 0.0001f, true, true, 80,
         "REC 00:00:59  mic lost  system lost"},
        // The widest line takes 69 columns and leaves the last one free.
        {std::chrono::seconds(83), 0.125f, 0.03f, false, false, 70,
         "REC 00:01:23  mic [#######---]   -18 dB  system [#####-----]   -30 dB"},
        {std::chrono::seconds(83), 0.125f, 0.03f, false, false, 69,
         "REC 00:01:23  mic -18 dB  system -30 dB"},
        {std::chrono::seconds(83), 0.125f, 0.03f, false, true, 40,
         "REC 00:01:23  mic -18 dB  system lost"},
        {std::chrono::seconds(83), 0.125f, 0.03f, false, false, 40,
         "REC 00:01:23  mic -18 dB  system -30 dB"},
        {std::chrono::seconds(83), 0.125f, 0.03f, false, false, 39, "00:01:23 mic -18 system -30"},
        {std::chrono::seconds(83), 0.125f, 0.03f, false, false, 20, "00:01:23"},
        {std::chrono::seconds(83), 0.125f, 0.03f, false, false, 6, "00:01"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.columns);
        const auto line =
            StatusLine::render(testCase.elapsed, testCase.left, testCase.right,
                               testCase.microphoneLost, testCase.systemAudioLost, testCase.columns);
        EXPECT_EQ(line, testCase.line);
        EXPECT_LT(line.size(), static_cast<std::size_t>(testCase.columns));
    }
}

TEST(CaptureConsoleStatusLine, IsDrawnOnATerminalOnlyAndErasedBeforeTheReport) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "standard error is a terminal" : "standard error is a file");
        CaptureConsoleRun run;
        PseudoTerminal errorTerminal;
        testing::TemporaryDirectory folder;
        const int file = ::open((folder.path() / "errors").c_str(), O_WRONLY | O_CREAT, 0600);
        run.environment.errorDescriptor = terminal ? errorTerminal.slave() : file;
        run.start();
        if (terminal) {
            // The substitute sources deliver nothing: two silent meters.
            EXPECT_TRUE(run.errors.waitFor(std::regex(
                "\rREC 00:00:0\\d  mic \\[-{10}\\]    -- dB  system \\[-{10}\\]    -- dB\x1b\\[K")))
                << run.errors.text();
        } else {
            EXPECT_EQ(run.finished.wait_for(std::chrono::milliseconds(600)),
                      std::future_status::timeout);
        }
        CaptureConsoleRun::sendSignal(SIGINT);
        EXPECT_EQ(run.status(), 0);
        ::close(file);
        const auto errors = run.errors.text();
        if (terminal) {
            EXPECT_TRUE(errors.ends_with("\r\x1b[K")) << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
        // Standard output is the same either way: its lines and the report.
        EXPECT_EQ(occurrences(run.output.text(), "Path: "), 1u);
        EXPECT_EQ(run.output.text().find("REC "), std::string::npos);
    }
}

// What the console writes when the recording ends by itself: the captureEnded line on
// standard error, no report, status 3.
void expectCaptureEndedReport(CaptureConsoleRun& run, const std::string& finalized,
                              const std::string& cause) {
    EXPECT_EQ(run.status(), 3);
    // The dot does not match a newline and regex_match covers the whole text, so this also proves
    // that exactly one line was written. The group captures the message after the colon.
    const std::regex line(
        "^talmeric-capture: captureEnded id=[0-9A-F-]{36} finalized=" + finalized + ": (.*)\\n$");
    std::smatch match;
    const auto errors = run.errors.text();
    // A fatal assertion, because the group read below exists only after a match.
    ASSERT_TRUE(std::regex_match(errors, match, line)) << errors;
    EXPECT_NE(match[1].str().find(cause), std::string::npos) << match[1].str();
    EXPECT_EQ(occurrences(run.output.text(), "Path: "), 0u);
}

TEST(CaptureConsole, ARecordingThatEndsByItselfEndsTheRunWithItsCaptureEndedLine) {
    struct Case {
        const char* name;
        bool finishFails;
        const char* finalized;
    };
    for (const auto& testCase : {Case{"the file was finished", false, "true"},
                                 Case{"the file could not be finished", true, "false"}}) {
        SCOPED_TRACE(testCase.name);
        CaptureConsoleRun run;
        run.start();
        // Set before the health check fails, since that failure is what ends the recording and
        // leads to the file being finished. The reported cause stays "disk full", the reason for
        // the end, even when finishing fails with "disk gone".
        if (testCase.finishFails) run.platform->writer->failFinish("disk gone");
        run.platform->writer->failHealthCheck("disk full");
        expectCaptureEndedReport(run, testCase.finalized, "disk full");
    }
}

TEST(CaptureConsole, ARecordingThatEndsJustAsEnterIsPressedStillReportsItsEnd) {
    CaptureConsoleRun run;
    PseudoTerminal terminal;
    run.environment.inputDescriptor = terminal.slave();
    // Enter has woken the console and no event was there; now the recording ends by itself
    // before the console's stop reaches the controller, which answers notRecording.
    run.environment.beforeStopForTesting = [&] {
        // This hook runs on the way to the console's stop. Waiting until the controller is idle
        // makes the order certain; otherwise the stop could still find a running recording and
        // produce the usual report.
        run.platform->writer->failHealthCheck("device unplugged");
        const auto controller = run.controller.lock();
        while (!controller->state().isIdle()) std::this_thread::yield();
    };
    run.start();
    terminal.pressEnter();
    // The end has to be reported as it would be without the key press: status 3, the captureEnded
    // line and no "Path: " report.
    expectCaptureEndedReport(run, "true", "device unplugged");
}

TEST(CaptureConsole, AFailedStartIsThrownBeforeAnythingIsPrinted) {
    CaptureConsoleRun run;
    run.platform->locked([&] {
        run.platform->writerFailure = "no space left";
        return 0;
    });
    CaptureConsole console(run.environment);
    try {
        console.capture();
        ADD_FAILURE() << "no error";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error,
                  RecordingError::startFailed(RecordingError::StartStage::writer, "no space left"));
    }
    EXPECT_EQ(run.output.text(), "");
    // The name claimed for it is given back: no empty file is left in the folder.
    EXPECT_TRUE(std::filesystem::is_directory(run.expectedPath().parent_path()));
    EXPECT_TRUE(std::filesystem::is_empty(run.expectedPath().parent_path()));
}

}  // namespace
}  // namespace talmeric
