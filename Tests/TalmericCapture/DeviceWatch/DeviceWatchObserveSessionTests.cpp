#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceWatchTestJournal.hpp"
#include "Support/ManualHostClock.hpp"
#include "Support/SubstituteCaptureSource.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {
// Named, not anonymous: unity builds put several test files in one unit.
namespace observe_session_tests {

using testing::ManualHostClock;
using testing::SubstituteCaptureSource;
namespace dw = testing::deviceWatch;

// One tick counts as a nanosecond here: 480 frames at 48000 Hz delivered at start + 21'000'000 are
// expected to end at start + 31'000'000, 10 ms later.
constexpr HostTime start = 1'000'000'000'000;
constexpr AudioObjectID speakersID = 3;

// The device monitor as the session uses it: scripted defaults and built-in output, and a
// handler the test calls to report a change.
class FakeDeviceMonitor : public AudioDeviceMonitoring {
  public:
    void start(Handler handler) override {
        const MutexLock lock(mutex_);
        handler_ = std::move(handler);
    }
    void stop() override {
        const MutexLock lock(mutex_);
        handler_ = nullptr;
    }
    DefaultAudioDevices snapshot() override { return dw::devicesBefore; }
    std::optional<AudioObjectID> builtInOutputDeviceID() override {
        const MutexLock lock(mutex_);
        if (builtInOutputError_) throw std::runtime_error(*builtInOutputError_);
        return builtInOutput_;
    }
    DefaultInputAvailability defaultInputAvailability() override { return {}; }

    void setBuiltInOutput(std::optional<AudioObjectID> device) {
        const MutexLock lock(mutex_);
        builtInOutput_ = device;
    }
    // Copies the handler under the lock and calls it after releasing it, so a handler that calls
    // back into the monitor doesn't take mutex_ while it is already held. A missing handler fails
    // the test but returns only from this function; the calling test goes on.
    void report(const AudioDeviceMonitorEvent& event) {
        Handler handler;
        {
            const MutexLock lock(mutex_);
            handler = handler_;
        }
        ASSERT_TRUE(handler) << "the session listens to the monitor";
        handler(event);
    }

  private:
    Mutex mutex_;
    // Empty until the session calls start, and again after stop.
    Handler handler_ TALMERIC_GUARDED_BY(mutex_);
    std::optional<AudioObjectID> builtInOutput_ TALMERIC_GUARDED_BY(mutex_) = speakersID;
    std::optional<std::string> builtInOutputError_ TALMERIC_GUARDED_BY(mutex_);
};

// A substitute system-audio source with scripted rate readings.
class SubstituteSystemSource final : public SubstituteCaptureSource,
                                     public SystemCaptureDiagnostics {
  public:
    // Offered while it runs, as the live taps do.
    static constexpr CaptureFormat format{48000, 2, dw::lpcm, 0, 512, 24000};
    std::optional<CaptureFormat> preparedFormat() override {
        return isStarted() ? std::optional(format) : std::nullopt;
    }
    std::optional<bool> voiceProcessingEnabled() override { return std::nullopt; }
    SystemCaptureRates frequencyDiagnostics() override {
        const MutexLock lock(mutex_);
        return reading_;
    }
    void setSampleRateChangeHandler(SampleRateChangeHandler handler) override {
        const MutexLock lock(mutex_);
        rateHandler_ = std::move(handler);
    }

    void setReading(SystemCaptureRates reading) {
        const MutexLock lock(mutex_);
        reading_ = std::move(reading);
    }
    void reportRate(double rate) {
        SampleRateChangeHandler handler;
        {
            const MutexLock lock(mutex_);
            handler = rateHandler_;
        }
        if (handler) handler(rate);
    }

  private:
    Mutex mutex_;
    SystemCaptureRates reading_ TALMERIC_GUARDED_BY(mutex_) = dw::at48k;
    SampleRateChangeHandler rateHandler_ TALMERIC_GUARDED_BY(mutex_);
};

class DeviceWatchObserveSessionTest : public ::testing::Test {
  protected:
    // The journal writes into `text_` on the same manual clock, and fails once told to.
    std::shared_ptr<DeviceWatchJournal> makeJournal() {
        return std::make_shared<DeviceWatchJournal>(
            start, clock_.function(), testing::ticksAsSeconds,
            [this](std::string_view bytes) {
                // Throws before anything is appended, so a refused line leaves no trace in text_.
                // failWrites_ refuses every write, failWritesOf_ just the lines it picks.
                if (failWrites_ || (failWritesOf_ && failWritesOf_(bytes))) {
                    throw std::runtime_error("disk full");
                }
                const MutexLock lock(textMutex_);
                text_.append(bytes);
            },
            [this] { ++closeCount_; });
    }

    DeviceWatchObserveDependencies dependencies() {
        return DeviceWatchObserveDependencies{
            .makeMicrophone = [this](bool voiceProcessing) -> ObservedCaptureSource {
                requestedVoiceProcessing_ = voiceProcessing;
                return microphone_;
            },
            .makeSystemTap = [this](AggregateComposition composition) -> ObservedCaptureSource {
                return taps_.at(std::string(composition.logName()));
            },
            .deviceMonitor = monitor_,
            .micActivity =
                [] {
                    return MicSnapshot::known({"us.zoom.xos", "com.microsoft.teams2"});
                },
            .outputProcesses = []() -> std::optional<std::vector<AudioOutputProcess>> {
                return std::vector<AudioOutputProcess>{{812, "com.microsoft.teams2"}};
            },
            .hostTime = clock_.function(),
            .secondsBetween = testing::ticksAsSeconds,
            .addDuration = DeviceWatchObserveDependencies::hostTimeAfter,
        };
    }

    // Makes the session without starting it, for tests that expect start to throw. Timers are
    // disabled before start can run, so that no drain or snapshot comes at a moment the test
    // didn't choose.
    void makeSession(DeviceWatchMicMode mode) {
        session_ = DeviceWatchObserveSession::make(makeJournal(), dependencies(), mode,
                                                   [this] { ++stopRequests_; });
        session_->disableTimersForTesting();
    }
    void startSession(DeviceWatchMicMode mode = DeviceWatchMicMode::raw) {
        makeSession(mode);
        onQueue([&] { session_->start(); });
    }
    void stopSession() {
        onQueue([&] { session_->stop(); });
    }
    // Runs the work on the session's queue and waits for it. An exception thrown by the work comes
    // back to the caller, which the tests of a failing start and stop rely on.
    template <typename Work>
    void onQueue(Work work) {
        session_->queue().sync(work);
    }
    // Runs whatever callbacks have posted to the queue.
    void flushQueue() {
        // The empty work is queued behind what was posted earlier, so by the time sync returns the
        // earlier work has run.
        onQueue([] {});
    }
    void drain() {
        onQueue([&] { session_->drainTickForTesting(); });
    }
    void periodic() {
        onQueue([&] { session_->periodicSnapshotForTesting(); });
    }

    // Parses the whole text anew on each call. The result is a copy of the journal at that moment
    // and doesn't grow with later writes, so call it again after each step that may add lines.
    std::vector<DeviceWatchEvent> lines() {
        const MutexLock lock(textMutex_);
        std::vector<DeviceWatchEvent> result;
        std::istringstream stream(text_);
        for (std::string line; std::getline(stream, line);) {
            result.push_back(DeviceWatchEvent::fromJSONLine(line));
        }
        return result;
    }
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const auto& line : lines()) result.push_back(line.event);
        return result;
    }
    // Keeps journal order and returns an empty vector when nothing matches. Tests that take .at(0)
    // of it therefore fail with an exception when the line is missing, rather than reading past
    // the end.
    std::vector<DeviceWatchEvent> linesNamed(const std::string& name) {
        std::vector<DeviceWatchEvent> result;
        for (auto& line : lines()) {
            // The events belong to a temporary vector that only this loop sees, so they can be
            // moved out.
            if (line.event == name) result.push_back(std::move(line));
        }
        return result;
    }
    // The reference is to the map's own entry. resetRun puts a new source there, so fetch the
    // source again after a reset instead of keeping a reference to the old one.
    std::shared_ptr<SubstituteSystemSource>& tap(const std::string& composition) {
        return taps_.at(composition);
    }
    // A fresh run for the next case of a table: new sources, an empty journal.
    void resetRun() {
        // Releases the old session before the sources and the text it worked with are replaced.
        // The clock, stopRequests_ and both write-failure switches keep their values; a table test
        // that uses those has to reset them itself.
        session_.reset();
        {
            const MutexLock lock(textMutex_);
            text_.clear();
        }
        closeCount_ = 0;
        requestedVoiceProcessing_.reset();
        microphone_ = std::make_shared<SubstituteCaptureSource>(1024);
        // Replaces the values but keeps the keys, and drops any failure scripted on the old
        // sources.
        for (auto& [name, source] : taps_) source = std::make_shared<SubstituteSystemSource>();
        monitor_->setBuiltInOutput(speakersID);
    }

    ManualHostClock clock_{start};
    std::shared_ptr<FakeDeviceMonitor> monitor_ = std::make_shared<FakeDeviceMonitor>();
    std::shared_ptr<SubstituteCaptureSource> microphone_ =
        std::make_shared<SubstituteCaptureSource>(1024);
    // The keys are the log names that makeSystemTap looks up.
    std::map<std::string, std::shared_ptr<SubstituteSystemSource>> taps_{
        {"default-system-output", std::make_shared<SubstituteSystemSource>()},
        {"built-in-output", std::make_shared<SubstituteSystemSource>()},
        {"tap-only", std::make_shared<SubstituteSystemSource>()},
    };
    // Empty: no microphone was requested. Otherwise the voice-processing flag of the latest
    // request.
    std::optional<bool> requestedVoiceProcessing_;
    std::atomic<bool> failWrites_{false};
    std::function<bool(std::string_view line)> failWritesOf_;  // set before the session
    std::atomic<int> closeCount_{0};
    std::atomic<int> stopRequests_{0};
    std::shared_ptr<DeviceWatchObserveSession> session_;

  private:
    Mutex textMutex_;
    std::string text_ TALMERIC_GUARDED_BY(textMutex_);
};

// Turns snapshots into short strings that compare in order: a tap becomes "systemAudio/tap-only",
// while a source without a composition is just "microphone".
std::vector<std::string> sourceKeys(const std::vector<DeviceWatchSourceSnapshot>& sources) {
    std::vector<std::string> keys;
    for (const auto& source : sources) {
        keys.push_back(source.composition ? source.source + "/" + *source.composition
                                          : source.source);
    }
    return keys;
}

// Checks each mode from both sides: which microphone was requested, and which sources the journal
// mentions.
TEST_F(DeviceWatchObserveSessionTest, OpensTheMicrophoneOfItsModeAndEveryComposition) {
    struct Case {
        DeviceWatchMicMode mode;
        std::optional<bool> voiceProcessing;  // absent: no microphone
    };
    for (const Case& testCase :
         {Case{DeviceWatchMicMode::off, std::nullopt}, Case{DeviceWatchMicMode::raw, false},
          Case{DeviceWatchMicMode::vp, true}}) {
        SCOPED_TRACE(std::string(rawValue(testCase.mode)));
        resetRun();
        startSession(testCase.mode);
        stopSession();

        EXPECT_EQ(requestedVoiceProcessing_, testCase.voiceProcessing);
        const auto all = lines();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front().event, "start");
        EXPECT_EQ(all.back().event, "stop");
        for (const auto& line : all) EXPECT_EQ(line.micMode, std::string(rawValue(testCase.mode)));
        // Snapshots list the taps in alphabetical order, although "default-system-output" is the
        // first one opened, as the check on all[1] below shows. The microphone, if there is one,
        // comes before them.
        std::vector<std::string> expectedKeys{"systemAudio/built-in-output",
                                              "systemAudio/default-system-output",
                                              "systemAudio/tap-only"};
        if (testCase.voiceProcessing) expectedKeys.insert(expectedKeys.begin(), "microphone");
        EXPECT_EQ(sourceKeys(*all.back().sources), expectedKeys);
        const bool hasMicrophoneLine = std::any_of(
            all.begin(), all.end(), [](const auto& line) { return line.source == "microphone"; });
        EXPECT_EQ(hasMicrophoneLine, testCase.voiceProcessing.has_value());
        // Without a microphone the system audio's lifecycle follows "start" at once.
        if (!testCase.voiceProcessing) {
            EXPECT_EQ(all[1].source, "systemAudio");
            EXPECT_EQ(all[1].composition, "default-system-output");
            EXPECT_EQ(all[1].lifecycleStep, "prepare");
        }
    }
}

// Start throws only after each composition has been tried and its failure journalled, so the lines
// tell why nothing could be started.
TEST_F(DeviceWatchObserveSessionTest, FailsToStartWhenNoCompositionStarts) {
    struct Case {
        const char* name;
        std::optional<AudioObjectID> builtInOutput;
        std::vector<std::string> failureLines;
    };
    const std::vector<Case> cases{
        {"three compositions",
         speakersID,
         {"sourceStartFailed", "sourceStartFailed", "sourceStartFailed"}},
        {"no built-in output",
         std::nullopt,
         {"sourceStartFailed", "sourceUnavailable", "sourceStartFailed"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        resetRun();
        for (auto& [name, source] : taps_) source->failPrepare("no monitor");
        monitor_->setBuiltInOutput(testCase.builtInOutput);
        // No microphone here, so the result depends on the system audio alone.
        makeSession(DeviceWatchMicMode::off);
        try {
            onQueue([&] { session_->start(); });
            FAIL() << "start succeeded";
        } catch (const DeviceWatchObserveSession::SessionError& error) {
            EXPECT_EQ(error.description(), "no system-audio composition could be started");
        }
        std::vector<std::string> failures;
        // The prefix also matches "sourceStarted", so a composition that started after all would
        // break the comparison.
        for (const auto& name : names()) {
            if (name.starts_with("source")) failures.push_back(name);
        }
        EXPECT_EQ(failures, testCase.failureLines);
        // The owner stops a session that failed to start: the journal still ends properly.
        stopSession();
        EXPECT_EQ(names().back(), "stop");
        EXPECT_EQ(closeCount_, 1);
    }
}

// Only the tap-only source is made to fail. The others start, so the session's start succeeds and
// the failure shows up just in the journal.
TEST_F(DeviceWatchObserveSessionTest, NamesTheFailedStartAndItsCleanup) {
    struct Case {
        const char* name;
        std::function<void(SubstituteCaptureSource&)> script;
        std::vector<std::string> lifecycle;  // step/result of the tap-only source
        std::string message;
    };
    const std::vector<Case> cases{
        {"start fails, stop succeeds",
         [](SubstituteCaptureSource& source) { source.failStart("no stream"); },
         {"prepare/success", "start/failure", "stopCapture/success"},
         "no stream"},
        {"start and stop fail",
         [](SubstituteCaptureSource& source) {
             source.failStart("no stream");
             source.failStop("busy");
         },
         {"prepare/success", "start/failure", "stopCapture/failure"},
         "no stream; cleanup: busy"},
        {"no frame capacity",
         [](SubstituteCaptureSource& source) { source.setFrameCapacity(0); },
         {"prepare/success", "start/success", "stopCapture/success"},
         "capture source reported zero frame capacity"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        resetRun();
        testCase.script(*tap("tap-only"));
        startSession();

        std::vector<std::string> steps;
        for (const auto& line : linesNamed("lifecycle")) {
            if (line.composition == "tap-only") {
                steps.push_back(*line.lifecycleStep + "/" + *line.lifecycleResult);
            }
        }
        EXPECT_EQ(steps, testCase.lifecycle);
        const auto failed = linesNamed("sourceStartFailed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].composition, "tap-only");
        EXPECT_EQ(failed[0].message, testCase.message);
        EXPECT_FALSE(tap("tap-only")->hasHandler()) << "a failed source reports nothing more";

        tap("tap-only")->clearStopFailure();
        stopSession();
        // The stop line lists three sources: the failed one was taken out of the session, not kept
        // with zero counters.
        EXPECT_EQ(sourceKeys(*lines().back().sources),
                  (std::vector<std::string>{"microphone", "systemAudio/built-in-output",
                                            "systemAudio/default-system-output"}));
    }
}

// Two chunks of 480 frames with an empty one between them: the window counts 2 chunks and 960
// frames, the source's counters 3 blocks and the same 960 frames.
TEST_F(DeviceWatchObserveSessionTest, CountsEmptyChunksAsBlocksButNotInTheWindow) {
    startSession();
    auto& source = *tap("default-system-output");
    const std::vector<float> tone(480, 0.25f);
    source.deliver(start + 1'000'000, 48000, tone);
    source.deliver(start + 11'000'000, 48000, {});
    source.deliver(start + 21'000'000, 48000, tone);
    drain();
    clock_.advance(1'000'000'000);
    periodic();

    // Index 1 here but 2 in the periodic line below: windows come in the order the sources were
    // opened, snapshots in alphabetical order of composition. The checks on composition guard
    // against reading the wrong entry.
    const auto window = linesNamed("signalWindow").at(0).signalWindows->at(1);
    EXPECT_EQ(window.composition, "default-system-output");
    EXPECT_EQ(window.chunkCount, 2);
    EXPECT_EQ(window.frameCount, 960);
    EXPECT_EQ(window.firstChunkHostTime, start + 1'000'000);
    EXPECT_EQ(window.lastChunkHostTime, start + 21'000'000);
    const auto periodicLine = linesNamed("periodic").at(0);
    const auto counters = periodicLine.sources->at(2);
    ASSERT_EQ(counters.composition, "default-system-output");
    EXPECT_EQ(counters.blockCount, 3);
    EXPECT_EQ(counters.frameCount, 960);
    EXPECT_EQ(counters.lastBlockHostTime, start + 21'000'000);
    EXPECT_EQ(counters.lastBlockEndHostTime, start + 31'000'000);
    // The empty chunk ends where it starts, so the 10 ms after it are a hole.
    EXPECT_NEAR(counters.maxInterblockGapSeconds, 0.010, 1e-9);
    EXPECT_EQ(periodicLine.drainGapSeconds, 0.0);
    stopSession();
}

// A rate needs the time between two chunks. The tap's chunks start 10 ms apart with 441 frames
// from one start to the next, and 441 / 0.010 s gives 44100. The microphone's single chunk offers
// no such interval.
TEST_F(DeviceWatchObserveSessionTest, MeasuresTheRateOnlyOverMoreThanOneChunk) {
    startSession();
    microphone_->deliver(start + 1'000'000, 48000, std::vector<float>(480, 0));
    auto& tapOnly = *tap("tap-only");
    tapOnly.deliver(start + 1'000'000, 44100, std::vector<float>(441, 0.5f));
    tapOnly.deliver(start + 11'000'000, 44100, std::vector<float>(441, 0.5f));
    periodic();

    const auto windows = *linesNamed("signalWindow").at(0).signalWindows;
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[0].source, "microphone");
    EXPECT_FALSE(windows[0].realSampleRate) << "one chunk";
    EXPECT_TRUE(windows[0].isDigitalSilence);
    // All samples are zero, which has no finite level in decibels; -160 is the value reported
    // instead.
    EXPECT_EQ(windows[0].peakDBFS, -160);
    EXPECT_FALSE(windows[1].realSampleRate) << "no chunk";
    // A window without chunks isn't digital silence: that takes samples that arrived and were
    // zero.
    EXPECT_FALSE(windows[1].isDigitalSilence);
    EXPECT_EQ(windows[3].composition, "tap-only");
    ASSERT_TRUE(windows[3].realSampleRate);
    EXPECT_NEAR(*windows[3].realSampleRate, 44100, 1e-6);
    stopSession();
}

// Ten snapshots give two full rounds: the process list is expected in the 5th and the 10th only,
// while the microphone activity and a signal window come with each one.
TEST_F(DeviceWatchObserveSessionTest, ListsTheOutputProcessesInEveryFifthSnapshot) {
    startSession();
    for (int second = 1; second <= 10; ++second) {
        clock_.advance(1'000'000'000);
        periodic();
    }
    const auto snapshots = linesNamed("periodic");
    ASSERT_EQ(snapshots.size(), 10u);
    for (std::size_t index = 0; index < snapshots.size(); ++index) {
        SCOPED_TRACE(index + 1);
        EXPECT_EQ(snapshots[index].outputProcesses.has_value(), (index + 1) % 5 == 0);
        EXPECT_EQ(snapshots[index].micActivity,
                  (DeviceWatchMicActivity{"known", {"com.microsoft.teams2", "us.zoom.xos"}}));
    }
    EXPECT_EQ(linesNamed("signalWindow").size(), 10u);
    stopSession();
}

// Without frames the final window is left out, but the stop line is written either way and carries
// the counters, 0 or 64 frames.
TEST_F(DeviceWatchObserveSessionTest, WritesAFinalWindowOnlyWhenAnyFramesArrived) {
    for (const bool withFrames : {false, true}) {
        SCOPED_TRACE(withFrames ? "frames" : "no frames");
        resetRun();
        startSession();
        // Delivered after the last drain: the stop drains it before the final window.
        if (withFrames)
            microphone_->deliver(start + 1'000'000, 48000, std::vector<float>(64, 0.1f));
        stopSession();
        const auto all = names();
        EXPECT_EQ(std::count(all.begin(), all.end(), "signalWindowFinal"), withFrames ? 1 : 0);
        EXPECT_EQ(all.back(), "stop");
        EXPECT_EQ(lines().back().sources->at(0).frameCount, withFrames ? 64 : 0);
    }
}

// The stop line is written once the sources have stopped, when they offer no format any
// more: it keeps the format each one last had, which the summary reports.
TEST_F(DeviceWatchObserveSessionTest, TheStopLineKeepsTheFormatASourceLastOffered) {
    startSession();
    tap("default-system-output")->deliver(start + 1'000'000, 48000, std::vector<float>(64, 0.1f));
    stopSession();
    const auto stopped = lines().back();
    ASSERT_EQ(stopped.event, "stop");
    ASSERT_TRUE(stopped.sources);
    for (const auto& source : *stopped.sources) {
        SCOPED_TRACE(source.source);
        if (source.composition) {
            EXPECT_EQ(source.format, SubstituteSystemSource::format);
        } else {
            EXPECT_EQ(source.format, std::nullopt) << "the microphone offers none";
        }
    }
}

// The three snapshots see failed, good, failed. The third must repeat the 48k reading without an
// error, so the failure is hidden once there is a good value to show.
TEST_F(DeviceWatchObserveSessionTest, ReplacesAFailedRateReadingWithTheLastGoodOne) {
    auto failed = dw::at44k;
    failed.error = "read nominal rate failed";
    auto& tapOnly = *tap("tap-only");
    // Set before start, since the source's default reading is good and could otherwise become the
    // last good one.
    tapOnly.setReading(failed);
    startSession();
    periodic();
    tapOnly.setReading(dw::at48k);
    periodic();
    tapOnly.setReading(failed);
    periodic();

    std::vector<std::optional<std::string>> errors;
    for (const auto& line : linesNamed("periodic")) {
        // Index 3 is tap-only in a raw-mode snapshot, after the microphone and the other two taps.
        const auto frequency = line.sources->at(3).systemFrequency;
        ASSERT_TRUE(frequency);
        errors.push_back(frequency->error);
        if (!frequency->error) {
            EXPECT_EQ(*frequency, dw::at48k);
        }
    }
    // Before any good reading the failure is all there is.
    EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{"read nominal rate failed",
                                                               std::nullopt, std::nullopt}));
    stopSession();
}

// No drain is called before the events, so the 480 microphone frames in the first record show that
// the session drains its sources before it writes one.
TEST_F(DeviceWatchObserveSessionTest, JournalsDeviceAndSourceEventsWithEveryCounter) {
    startSession();
    microphone_->deliver(start + 1'000'000, 48000, std::vector<float>(480, 0.1f));
    AudioDeviceMonitorEvent change;
    change.kind = AudioDeviceMonitorEvent::Kind::defaultsChanged;
    change.roles = {AudioDeviceRole::output, AudioDeviceRole::systemOutput};
    change.switchID = 7;
    change.snapshot = dw::devicesAfter;
    monitor_->report(change);
    // switchID is left unset on this event; the 7 expected in its line is carried over from the
    // defaults change before it.
    AudioDeviceMonitorEvent gone;
    gone.kind = AudioDeviceMonitorEvent::Kind::deviceAliveChanged;
    gone.roles = {AudioDeviceRole::output};
    gone.deviceID = speakersID;
    gone.snapshot = dw::devicesAfter;
    monitor_->report(gone);
    tap("tap-only")->reportUnexpectedStop("capture stream failed");
    tap("default-system-output")->reportRate(44100);
    // The callbacks only post to the queue, so the lines can be read safely for comparison once it
    // has run that work.
    flushQueue();

    const auto changed = linesNamed("defaultsChanged").at(0);
    EXPECT_EQ(changed.switchID, 7);
    EXPECT_EQ(changed.roles, (std::vector<std::string>{"output", "systemOutput"}));
    EXPECT_FALSE(changed.message);
    EXPECT_EQ(changed.devices, dw::devicesAfter);
    EXPECT_EQ(changed.sources->size(), 4u);
    EXPECT_EQ(changed.sources->at(0).frameCount, 480) << "drained before the record";
    const auto alive = linesNamed("deviceAliveChanged").at(0);
    EXPECT_EQ(alive.switchID, 7) << "the latest switch";
    // The device's ID as text, here speakersID.
    EXPECT_EQ(alive.message, "3");
    const auto failure = linesNamed("sourceEvent").at(0);
    EXPECT_EQ(failure.composition, "tap-only");
    EXPECT_EQ(failure.message, "capture stream failed");
    EXPECT_EQ(failure.sources->size(), 4u);
    const auto label = linesNamed("sampleRateLabelChanged").at(0);
    EXPECT_EQ(label.message, "44100");
    // A rate change lists only the source it concerns, unlike the device and failure events, which
    // list all four.
    EXPECT_EQ(sourceKeys(*label.sources),
              (std::vector<std::string>{"systemAudio/default-system-output"}));

    stopSession();
    // Once stopped, callbacks that still come are dropped.
    const auto before = lines().size();
    tap("tap-only")->lastInstalledHandler()(nullptr);
    monitor_->report(change);
    flushQueue();
    EXPECT_EQ(lines().size(), before);
}

// The failed write doesn't escape from the periodic call. The session asks its owner to stop,
// once, keeps the error, and throws it from stop after the final lines are written and the journal
// is closed.
TEST_F(DeviceWatchObserveSessionTest, StopsOnAJournalFailureInsideATimerAndReportsIt) {
    startSession();
    failWrites_ = true;
    periodic();
    EXPECT_EQ(stopRequests_, 1);
    // Writes work again from here, so the lines written by stop can reach the text.
    failWrites_ = false;
    try {
        stopSession();
        FAIL() << "stop succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
    EXPECT_EQ(names().back(), "stop") << "the final lines are still written";
    EXPECT_EQ(closeCount_, 1);
}

TEST_F(DeviceWatchObserveSessionTest, ForgetsASourceWhoseStartCouldNotBeJournalled) {
    // Matches one record only, tap-only's "sourceStarted". The "sourceStartFailed" line that
    // follows for the same source doesn't match and is written.
    failWritesOf_ = [](std::string_view line) {
        return line.find("\"composition\":\"tap-only\"") != std::string_view::npos &&
               line.find("\"event\":\"sourceStarted\"") != std::string_view::npos;
    };
    startSession();
    const auto failed = linesNamed("sourceStartFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].composition, "tap-only");
    EXPECT_EQ(failed[0].message, "disk full");
    stopSession();
    // The source was running when its record failed, so it is stopped at once; the session's own
    // stop must not stop it a second time.
    EXPECT_EQ(tap("tap-only")->stopCount(), 1) << "stopped once, when its start failed";
    EXPECT_EQ(sourceKeys(*lines().back().sources),
              (std::vector<std::string>{"microphone", "systemAudio/built-in-output",
                                        "systemAudio/default-system-output"}));
}

// The second start throws before it writes anything, and the running session can still be stopped
// normally.
TEST_F(DeviceWatchObserveSessionTest, RefusesASecondStart) {
    startSession();
    const auto before = lines().size();
    EXPECT_THROW(onQueue([&] { session_->start(); }), DeviceWatchObserveSession::SessionError);
    EXPECT_EQ(lines().size(), before);
    stopSession();
}

}  // namespace observe_session_tests
}  // namespace talmeric
