#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "Support/Subprocess.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchTestJournal.hpp"

namespace talmeric {
namespace {

using namespace testing::deviceWatch;
using testing::TestJournal;
using testing::ticksAsSeconds;
using Events = std::vector<DeviceWatchEvent>;

// Skips the text stage and summarizes the events directly. The journal rules are checked here too:
// events that break one make this throw a DeviceWatchFileError.
DeviceWatchSummaryReport summaryOf(const Events& events) {
    return DeviceWatchSummary::summarize(events, ticksAsSeconds);
}

// Stamps events the way the writer does: sequence from 1, one host tick apart.
Events stamped(Events events, std::uint64_t firstSequence = 1) {
    for (std::size_t index = 0; index < events.size(); ++index) {
        events[index].sequence = firstSequence + index;
        // With the default first sequence, the event at index 2 gets sequence 3, host time 1002
        // and 2e-9 elapsed seconds. All three are overwritten, so a test that wants a special
        // value has to set it after stamping.
        events[index].hostTime = 1000 + index;
        events[index].elapsedSeconds = static_cast<double>(index) / 1e9;
    }
    return events;
}

// The event is not ready for summarizing yet; callers pass it through stamped(), which gives it
// its place in the journal.
DeviceWatchEvent withWindows(std::vector<DeviceWatchSignalWindow> windows) {
    DeviceWatchEvent line = event("signalWindow");
    line.signalWindows = std::move(windows);
    return line;
}

DeviceWatchEvent withSources(std::string name, std::vector<DeviceWatchSourceSnapshot> sources,
                             std::optional<std::int64_t> switchID = std::nullopt) {
    DeviceWatchEvent line = event(std::move(name));
    line.sources = std::move(sources);
    // Assigned even when empty, so without an argument the event belongs to no switch.
    line.switchID = switchID;
    return line;
}

// Levels are fixed, and both the real rate and the frequency reading are absent, so these windows
// add to the level summary but give no frequency summary.
DeviceWatchSignalWindow micWindow(std::int64_t frames, std::int64_t chunks) {
    return window("microphone", std::nullopt, frames, chunks, -20, -30, std::nullopt, std::nullopt);
}

TEST(DeviceWatchSummary, SummarizesAJournalOfOnlyStartAndStop) {
    TestJournal journal;
    DeviceWatchEvent start = event("start");
    start.devices = devicesBefore;
    start.micActivity = teamsUsesMicrophone;
    journal.append(0, start);
    // The sources are given in a different order from the one expected below, which makes the
    // sorting of the final states visible.
    journal.append(2,
                   withContext(event("stop"), devicesBefore,
                               {tap(50, 48000, 4), microphone(10), systemOutput(20, 48000)}, 0.02));

    // Goes through the journal text and not the events in memory, so writing and decoding have to
    // preserve the fields compared below.
    const auto report = DeviceWatchSummary::summarize(
        DeviceWatchSummary::decodeEvents(journal.text()), ticksAsSeconds);
    EXPECT_TRUE(report.switches.empty());
    EXPECT_TRUE(report.levels.empty());
    EXPECT_TRUE(report.frequencies.empty());
    EXPECT_TRUE(report.generationGaps.empty());
    EXPECT_EQ(report.maximumDrainGapSeconds, 0.02);
    // Final states are ordered by source and then composition: microphone, default system output,
    // tap only, although the stop event lists the tap first.
    EXPECT_EQ(report.sourceFinalStates,
              (std::vector{microphone(10), systemOutput(20, 48000), tap(50, 48000, 4)}));
    EXPECT_EQ(report.initialDevices, devicesBefore);
    EXPECT_EQ(report.initialMicActivity, teamsUsesMicrophone);
    // Nothing in this test sets a mode, so the value comes from the event helper's default.
    EXPECT_EQ(report.micMode, "vp");
    // The 4 passed to tap() above is its overflow count. Sources without overflow are still
    // listed, with 0.
    EXPECT_EQ(report.maximumOverflowBySource,
              (std::map<std::string, std::int64_t>{{"microphone", 0},
                                                   {"systemAudio/default-system-output", 0},
                                                   {"systemAudio/tap-only", 4}}));
}

TEST(DeviceWatchSummary, RejectsAJournalThatBreaksARule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        Events events;
        std::string problem;  // after "device-watch journal is corrupt"
    };
    // Builds a valid journal of count periodic events and only then applies the damage, so
    // stamping cannot repair it and just one rule is broken.
    auto damaged = [](std::size_t count, auto damage) {
        Events events = stamped(Events(count, event("periodic")));
        damage(events);
        return events;
    };
    // A valid window with a real rate and a frequency reading with an input stream. Cases below
    // dereference the reading and change its first stream, so both have to be present.
    DeviceWatchSignalWindow tapWindow =
        window("systemAudio", tapOnly, 480, 1, -20, -30, 48000, tapAt44k);
    // Changes a copy of the window, so one case cannot affect the next, and puts it in the second
    // event. That is why the expected errors name sequence 2.
    auto withTap = [&](auto change) {
        DeviceWatchSignalWindow changed = tapWindow;
        change(changed);
        return damaged(2, [=](Events& e) { e[1].signalWindows = {changed}; });
    };
    // The same for a microphone snapshot, which sits in the second event too.
    auto withMicSnapshot = [&](auto change) {
        DeviceWatchSourceSnapshot changed = microphone(3);
        change(changed);
        return damaged(2, [=](Events& e) { e[1].sources = {changed}; });
    };
    // Each problem text is compared in full, numbers included. For the sequence gap, six events
    // are stamped 1 to 6 and the one at index 4, sequence 5, is removed, so 6 follows 4. For the
    // host time, the second event has 1001 and the third is set back to 100.
    const std::vector<Case> cases = {
        {"no records", {}, ": it holds no records"},
        {"a sequence gap", damaged(6, [](Events& e) { e.erase(e.begin() + 4); }),
         " at sequence 6: the previous record has sequence 4"},
        {"host time going back", damaged(3, [](Events& e) { e[2].hostTime = 100; }),
         " at sequence 3: hostTime 100 is before the previous record's 1001"},
        {"no successor to the largest sequence",
         damaged(2,
                 [](Events& e) {
                     // Unsigned addition wraps, so the largest value plus 1 is 0. A plain check
                     // for "previous plus one" would accept this pair; the case demands that it is
                     // refused.
                     e[0].sequence = std::numeric_limits<std::uint64_t>::max();
                     e[1].sequence = 0;
                 }),
         " at sequence 0: the previous record has sequence 18446744073709551615"},
        {"another schema", damaged(1, [](Events& e) { e[0].schemaVersion = 2; }),
         " at sequence 1: schemaVersion 2 is not 1"},
        {"negative elapsed time", damaged(1, [](Events& e) { e[0].elapsedSeconds = -1; }),
         " at sequence 1: elapsedSeconds is negative or not finite"},
        {"infinite elapsed time", damaged(1, [&](Events& e) { e[0].elapsedSeconds = infinity; }),
         " at sequence 1: elapsedSeconds is negative or not finite"},
        {"lifecycle duration NaN", damaged(1, [&](Events& e) { e[0].lifecycleDurationMs = nan; }),
         " at sequence 1: lifecycleDurationMs is negative or not finite"},
        {"negative drain gap", damaged(1, [](Events& e) { e[0].drainGapSeconds = -0.5; }),
         " at sequence 1: drainGapSeconds is negative or not finite"},
        {"a window with 0 frames and 1 chunk",
         damaged(2, [](Events& e) { e[1].signalWindows = {micWindow(0, 1)}; }),
         " at sequence 2: signal window microphone: 0 frames in 1 chunks"},
        {"a window with frames and 0 chunks",
         damaged(2, [](Events& e) { e[1].signalWindows = {micWindow(480, 0)}; }),
         " at sequence 2: signal window microphone: 480 frames in 0 chunks"},
        {"a window with negative frames", withTap([](auto& w) { w.frameCount = -1; }),
         " at sequence 2: signal window systemAudio/tap-only: frameCount is negative"},
        {"digital silence without frames", withTap([](auto& w) {
             // Frames and chunks both go to 0, because 0 frames in the original 1 chunk would
             // break the frame and chunk rule instead of the silence rule.
             w.frameCount = 0;
             w.chunkCount = 0;
             w.isDigitalSilence = true;
         }),
         " at sequence 2: signal window systemAudio/tap-only: digital silence without frames"},
        {"peak not finite", withTap([&](auto& w) { w.peakDBFS = -infinity; }),
         " at sequence 2: signal window systemAudio/tap-only: peakDBFS is not finite"},
        {"real rate infinite", withTap([&](auto& w) { w.realSampleRate = infinity; }),
         " at sequence 2: signal window systemAudio/tap-only: realSampleRate is not a positive "
         "rate"},
        {"selected rate 0", withTap([](auto& w) { w.systemFrequency->selectedSampleRate = 0; }),
         " at sequence 2: signal window systemAudio/tap-only: selectedSampleRate is not a "
         "positive rate"},
        {"stream rate NaN",
         withTap([&](auto& w) { w.systemFrequency->inputStreams[0].sampleRate = nan; }),
         " at sequence 2: signal window systemAudio/tap-only: input stream 80 has no positive "
         "sample rate"},
        {"stream without channels",
         withTap([](auto& w) { w.systemFrequency->inputStreams[0].channels = 0; }),
         " at sequence 2: signal window systemAudio/tap-only: input stream 80 has 0 channels"},
        {"snapshot rate NaN", withMicSnapshot([&](auto& s) { s.currentSampleRate = nan; }),
         " at sequence 2: source microphone: currentSampleRate is not a positive rate"},
        {"snapshot gap negative", withMicSnapshot([](auto& s) { s.maxInterblockGapSeconds = -1; }),
         " at sequence 2: source microphone: maxInterblockGapSeconds is negative or not finite"},
        {"negative overflow", withMicSnapshot([](auto& s) { s.overflowCount = -1; }),
         " at sequence 2: source microphone: overflowCount is negative"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        try {
            summaryOf(testCase.events);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const DeviceWatchFileError& error) {
            EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::corruptFile);
            EXPECT_EQ(error.description(), "device-watch journal is corrupt" + testCase.problem);
        }
    }
}

TEST(DeviceWatchSummary, AcceptsAJournalStartingAtAnySequenceWithEqualHostTimes) {
    Events events = stamped({event("start"), event("periodic"), event("stop")}, 17);
    // Set after stamping, which would otherwise put the times one tick apart. Only a host time
    // that goes back breaks the rule; an equal one does not.
    events[2].hostTime = events[1].hostTime;
    EXPECT_NO_THROW(summaryOf(events));
}

TEST(DeviceWatchSummary, TakesMediansOverTheWindowsWithFrames) {
    const auto report = summaryOf(stamped({
        withWindows({micWindow(0, 0),
                     window("systemAudio", tapOnly, 480, 2, -10, -20, std::nullopt, std::nullopt)}),
        withWindows({micWindow(480, 1),
                     window("systemAudio", tapOnly, 960, 4, -30, -40, std::nullopt, std::nullopt)}),
        withWindows({micWindow(960, 2)}),
        withWindows({micWindow(1440, 3)}),
    }));
    // The microphone has frame counts 0, 480, 960 and 1440. Its window count includes all four,
    // but the median covers the last three and is 960. The tap has only two windows, so its
    // medians are the means of both values: (480 + 960) / 2 = 720 frames and (-10 - 30) / 2 = -20
    // dBFS.
    ASSERT_EQ(report.levels.size(), 2u);
    const auto& micLevel = report.levels[0];
    EXPECT_EQ(micLevel.windowCount, 4);
    EXPECT_EQ(micLevel.medianFrameCount, 960.0);  // the empty window is left out
    EXPECT_EQ(micLevel.medianChunkCount, 2.0);
    const auto& tapLevel = report.levels[1];
    EXPECT_EQ(tapLevel.composition, tapOnly);
    EXPECT_EQ(tapLevel.medianFrameCount, 720.0);
    EXPECT_EQ(tapLevel.medianChunkCount, 3.0);
    EXPECT_EQ(tapLevel.medianPeakDBFS, -20.0);
    EXPECT_EQ(tapLevel.medianRMSDBFS, -30.0);
}

TEST(DeviceWatchSummary, CallsALevelDigitallySilentOnlyWhenEveryWindowWithFramesIs) {
    auto silent = [](std::int64_t frames) {
        // An empty window needs 0 chunks as well, since the journal rules refuse 0 frames in 1
        // chunk.
        return window("microphone", std::nullopt, frames, frames > 0 ? 1 : 0, -160, -160,
                      std::nullopt, std::nullopt);
    };
    struct Case {
        std::string name;
        std::vector<DeviceWatchSignalWindow> windows;
        bool hasFrames;
        bool isDigitalSilence;
    };
    const std::vector<Case> cases = {
        {"silent windows and an empty one", {silent(480), silent(0)}, true, true},
        {"one window with sound", {silent(480), micWindow(480, 1)}, true, false},
        {"only empty windows", {silent(0), silent(0)}, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Events events;
        for (const auto& w : testCase.windows) events.push_back(withWindows({w}));
        // All windows of a case come from the microphone, so they fall into one level. Should it
        // be missing, at() throws and the test fails.
        const auto level = summaryOf(stamped(events)).levels.at(0);
        EXPECT_EQ(level.hasFrames, testCase.hasFrames);
        EXPECT_EQ(level.isDigitalSilence, testCase.isDigitalSilence);
        // With no frames in any window there is nothing to take a median of, so the value is
        // absent and not some silent level.
        EXPECT_EQ(level.medianPeakDBFS.has_value(), testCase.hasFrames);
    }
}

TEST(DeviceWatchSummary, MatchesTheLabelRateWithinOnePercentOfTheRealRate) {
    struct Case {
        std::string name;
        std::optional<double> real;
        double selected;
        std::optional<bool> matches;
    };
    // The tolerance is 1 percent of the real rate, here 480, and includes its limits: 47520 and
    // 48480 match, 48481 does not. Measured against the label instead, 481 / 48481 would be under
    // 1 percent and 480 / 47520 over it, so these rows also fix which rate is the base.
    const std::vector<Case> cases = {
        {"exactly one percent", 48000, 48480, true},
        {"just beyond", 48000, 48481, false},
        {"below", 48000, 47520, true},
        {"no real rate", std::nullopt, 48000, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto reading = frequency(48000, 48000, testCase.selected, {});
        // The real rate also counts from windows without frequency data.
        const auto report = summaryOf(stamped({withWindows(
            {window("systemAudio", tapOnly, 480, 1, -1, -1, std::nullopt, reading),
             window("systemAudio", tapOnly, 480, 1, -1, -1, testCase.real, std::nullopt)})}));
        // Both windows have the same source and composition, so the rate of one and the frequency
        // reading of the other meet in a single summary.
        ASSERT_EQ(report.frequencies.size(), 1u);
        EXPECT_EQ(report.frequencies[0].realSampleRate, testCase.real);
        EXPECT_EQ(report.frequencies[0].labelMatchesRealWithinOnePercent, testCase.matches);
    }
}

TEST(DeviceWatchSummary, TakesRateMediansAndTheLatestStreamsOfTheFrequencyReadings) {
    const auto report = summaryOf(stamped({withWindows({
        window("systemAudio", tapOnly, 480, 1, -1, -1, 47000, at48k),
        window("systemAudio", tapOnly, 480, 1, -1, -1, 44000,
               frequency(44100, std::nullopt, 44100, {})),
        window("systemAudio", tapOnly, 480, 1, -1, -1, 44100, at44k),
        window("microphone", std::nullopt, 480, 1, -1, -1, 48000, std::nullopt),
    })}));
    ASSERT_EQ(report.frequencies.size(), 1u);  // the microphone has no frequency data
    // Medians are taken for each field separately. The real rates 47000, 44000 and 44100 give
    // 44100, although the windows are not in that order. The nominal rate is missing from the
    // second reading, so two values remain and their mean is 46050. Streams have no median; those
    // of the last reading are kept.
    const auto& rates = report.frequencies[0];
    EXPECT_EQ(rates.tapSampleRate, 44100);
    EXPECT_EQ(rates.aggregateNominalSampleRate, (48000.0 + 44100) / 2);  // absent values skipped
    EXPECT_EQ(rates.selectedSampleRate, 44100);
    EXPECT_EQ(rates.realSampleRate, 44100);
    EXPECT_EQ(rates.inputStreams, at44k.inputStreams);
}

TEST(DeviceWatchSummary, FollowsEachSourceAcrossASwitch) {
    // Carries no switch number and comes after the first event of switch 3, so it supplies the
    // state after that switch.
    DeviceWatchEvent unnumbered = withSources("periodic", {microphone(40), tap(9, 44100)});
    const auto report = summaryOf(stamped({
        withSources("periodic", {tap(5, 48000), microphone(10), systemOutput(20, 48000)}),
        deviceEvent("defaultsChanged", 3, {"output"}, "5"),
        unnumbered,  // belongs to switch 3: its sources are the counters after it
        deviceEvent("defaultsChanged", 4, {"input"}, "2"),
        withSources("periodic", {microphone(90), tap(90, 48000), systemOutput(5, 48000)}, 4),
    }));
    ASSERT_EQ(report.switches.size(), 2u);
    const auto& first = report.switches[0];
    EXPECT_EQ(first.id, 3);
    // Frames after a switch mean that the counter grew: the microphone goes from 10 to 40 and the
    // tap from 5 to 9, whose rate also changes to 44100. The order is by source and composition,
    // not that of the snapshots.
    const std::vector<DeviceWatchFlowSummary> expected = {
        {"microphone", std::nullopt, true, true, 48000, 48000},
        // Missing after the switch: compared with itself, so no frames after.
        {"systemAudio", defaultSystemOutput, true, false, 48000, 48000},
        {"systemAudio", tapOnly, true, true, 48000, 44100},
    };
    EXPECT_EQ(first.flows, expected);
    // Switch 4 starts where its first event is, with the sources seen last before it.
    EXPECT_EQ(report.switches[1].flows.at(0),
              (DeviceWatchFlowSummary{"microphone", std::nullopt, true, true, 48000, 48000}));
    // The state before switch 4 is the last set of snapshots, with microphone and tap only. The
    // system output from the first event is not carried forward to it.
    EXPECT_EQ(report.switches[1].flows.size(), 2u);  // a source seen only after it gets no flow
}

TEST(DeviceWatchSummary, ListsEveryEventOfASwitchInFileOrder) {
    DeviceWatchEvent sourceEvent = event("sourceEvent");
    sourceEvent.switchID = 1;
    sourceEvent.source = "systemAudio";
    sourceEvent.message = "capture stream failed";
    // An event without a switch number can supply counters for a switch, but it does not appear in
    // the event list of one.
    DeviceWatchEvent noSwitch = event("periodic");
    const auto report = summaryOf(stamped({
        deviceEvent("defaultsChanged", 1, {"output"}, "73"), noSwitch,
        deviceEvent("readFailed", 2, {"input"}, "default input could not be read"),
        sourceEvent,  // switch 1 again, after switch 2
    }));
    ASSERT_EQ(report.switches.size(), 2u);
    // An entry joins the event name, the source and the message with colons and leaves out what is
    // absent: "defaultsChanged:73" has no source part. Events of switch 1 are collected even
    // though switch 2 comes between them.
    EXPECT_EQ(report.switches[0].eventOrder,
              (std::vector<std::string>{"defaultsChanged:73",
                                        "sourceEvent:systemAudio:capture stream failed"}));
    EXPECT_TRUE(report.switches[0].flows.empty());  // no sources anywhere before or in it
    EXPECT_EQ(report.switches[1].eventOrder,
              std::vector<std::string>{"readFailed:default input could not be read"});
}

TEST(DeviceWatchSummary, KeepsEachOutputProcessOnceSortedByIdentifierThenPid) {
    DeviceWatchEvent first = event("start");
    first.outputProcesses = {{812, "com.microsoft.teams2"}, {400, "org.mozilla.firefox"}};
    DeviceWatchEvent second = event("periodic");
    second.outputProcesses = {{377, "com.microsoft.teams2"}, {812, "com.microsoft.teams2"}};
    EXPECT_EQ(summaryOf(stamped({first, second})).outputProcesses,
              (std::vector<AudioOutputProcess>{{377, "com.microsoft.teams2"},
                                               {812, "com.microsoft.teams2"},
                                               {400, "org.mozilla.firefox"}}));
}

TEST(DeviceWatchSummary, MeasuresTheGapBetweenConsecutiveGenerations) {
    // Only the generation number and the two block times matter here. A gap runs from the end of
    // the last block of one generation to the first block of the next.
    auto generation = [](std::int64_t number, HostTime first, HostTime lastEnd) {
        DeviceWatchSourceSnapshot snapshot = tap(1, 48000);
        snapshot.generation = number;
        snapshot.firstBlockHostTime = first;
        snapshot.lastBlockEndHostTime = lastEnd;
        return snapshot;
    };
    // The later snapshot of generation 0 ends at 1.0 s and generation 1 starts at 1.25 s, which
    // gives 0.25 s; the replaced snapshot would have given 0.35 s. Generation 2 stands before
    // generation 1 in the file, so pairs have to be formed by number and not by position.
    const auto report = summaryOf(stamped({
        withSources("periodic", {generation(0, 100, 900'000'000)}),
        withSources("periodic", {generation(0, 100, 1'000'000'000)}),  // replaces the one above
        withSources("periodic", {generation(2, 2'500'000'000, 3'000'000'000)}),
        withSources("periodic", {generation(1, 1'250'000'000, 2'600'000'000)}),
        withSources("periodic", {microphone(3)}),
    }));
    // g1 -> g2 starts before g1 ended: no gap.
    EXPECT_EQ(report.generationGaps,
              (std::vector<DeviceWatchGapSummary>{{"systemAudio", tapOnly, 0, 1, 0.25}}));
    // Index 1 is the tap, since the microphone sorts first. The final state follows the file
    // order, so generation 1 wins over the higher generation 2 that was written earlier.
    EXPECT_EQ(report.sourceFinalStates.at(1).generation, 1);  // the last in the file
}

TEST(DeviceWatchSummary, KeepsTheLongestLifecycleStepPerSource) {
    const auto report = summaryOf(stamped({
        lifecycle("systemAudio", defaultSystemOutput, "prepare", 5),
        lifecycle("systemAudio", tapOnly, "prepare", 7.5),
        lifecycle("systemAudio", tapOnly, "start", 2),
        lifecycle("Microphone", std::nullopt, "start", 1),
    }));
    // The key is source and step without the composition, so the two system audio variants share
    // "systemAudio.prepare" and the larger of 5 and 7.5 ms stays. Source names are compared with
    // their case.
    EXPECT_EQ(report.lifecycleMaxMs, (std::map<std::string, double>{{"Microphone.start", 1},
                                                                    {"systemAudio.prepare", 7.5},
                                                                    {"systemAudio.start", 2}}));
}

TEST(DeviceWatchSummary, TakesTheMicModeOfTheFirstEventThatHasOne) {
    DeviceWatchEvent none = event("start");
    none.micMode.reset();
    DeviceWatchEvent off = event("periodic");
    off.micMode = "off";
    // The stop event has a mode from the helper, but the earlier "off" decides. An event without a
    // mode is passed over, and a journal with none at all reports "unknown".
    EXPECT_EQ(summaryOf(stamped({none, off, event("stop")})).micMode, "off");
    EXPECT_EQ(summaryOf(stamped({none})).micMode, "unknown");
}

// ---- Reading the text ----

std::string jsonLine(std::uint64_t sequence, std::string message = "") {
    DeviceWatchEvent line = event("periodic");
    line.sequence = sequence;
    // An empty argument leaves the message as the helper made it instead of setting an empty
    // string.
    if (!message.empty()) line.message = std::move(message);
    std::string text = line.jsonLine();
    // Drops the line end that the writer appends, so that each test can add the break it wants to
    // try.
    text.pop_back();
    return text;
}

TEST(DeviceWatchSummaryReading, SplitsAtEveryLineBreakCharacterAndSkipsEmptyLines) {
    // CR LF is listed beside the single CR and LF because it has to count as one break: the line
    // number expected below is the same for each entry.
    const std::vector<std::string> breaks = {"\n", "\r\n",   "\r",     "\v",
                                             "\f", "\u0085", "\u2028", "\u2029"};
    for (const auto& lineBreak : breaks) {
        SCOPED_TRACE(::testing::PrintToString(lineBreak));
        const std::string text =
            jsonLine(1) + lineBreak + lineBreak + jsonLine(2, "a\u2028b") + lineBreak;
        const auto events = DeviceWatchSummary::decodeEvents(text);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].message, "a\u2028b");  // escaped by the writer, so not a break

        try {
            // The added object is well-formed JSON but lacks the keys of an event, so it fails in
            // decoding and the error can name its line.
            DeviceWatchSummary::decodeEvents(text + "{\"event\":\"x\"}");
            ADD_FAILURE() << "decoded";
        } catch (const DeviceWatchJSONError& error) {
            // Empty lines count: line 1, an empty line 2, line 3, and the bad line 4.
            EXPECT_EQ(error.description(),
                      "device-watch journal line 4 does not decode: missing key "
                      "\"schemaVersion\"");
        }
    }
}

TEST(DeviceWatchSummaryReading, RefusesTextThatIsNotUTF8BeforeDecodingAnyLine) {
    const std::vector<std::string> illFormed = {
        "\xff",     "\xc0\xaf", "\xed\xa0\x80",         "\xf4\x90\x80\x80",
        "\xe2\x80", "\x80",     "\xf8\x88\x80\x80\x80",
    };
    for (const auto& bytes : illFormed) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        try {
            DeviceWatchSummary::decodeEvents("not json\n{\"message\":\"" + bytes + "\"}");
            ADD_FAILURE() << "decoded";
        } catch (const DeviceWatchFileError& error) {
            // Ill-formed text counts as a failed read, unlike the broken journal rules above,
            // which are reported as a corrupt file.
            EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::readFailed);
            EXPECT_EQ(error.description(), "device-watch journal is not valid UTF-8 (line 2)");
        }
    }
    // The counterpart: U+10FFFF, the highest code point, and a two-byte character have to pass, so
    // the check must not be too strict at its upper end.
    EXPECT_EQ(DeviceWatchSummary::decodeEvents(jsonLine(1, "\U0010FFFF \u00e9")).size(), 1u);
}

TEST(DeviceWatchSummaryReading, RefusesALineLongerThanAMebibyteAsSoonAsItIsRead) {
    constexpr std::size_t limit = DeviceWatchSummary::maximumLineBytes;
    const auto tooLong = [](std::int64_t line) {
        return "device-watch journal line " + std::to_string(line) +
               " is longer than 1 MiB, which no record is: this is not a journal";
    };
    struct Case {
        std::string name;
        std::string text;
        std::int64_t line;
    };
    const std::vector<Case> cases = {
        {"one byte too many", std::string(limit + 1, 'x'), 1},
        {"after a record and an empty line",
         jsonLine(1, "x") + "\n\n" + std::string(limit + 1, '{'), 3},
        // The length error comes before the text is looked at for anything else.
        {"before ill-formed UTF-8", std::string(limit + 1, ' ') + "\xff", 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        try {
            DeviceWatchSummary::decodeEvents(testCase.text);
            ADD_FAILURE() << "decoded";
        } catch (const DeviceWatchFileError& error) {
            EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::readFailed);
            EXPECT_EQ(error.description(), tooLong(testCase.line));
        }
    }
    // A line of just the limit is read, and judged as a record.
    EXPECT_THROW(DeviceWatchSummary::decodeEvents(std::string(limit, 'x')), DeviceWatchJSONError);

    // A gigabyte without a line break (sparse: it takes no room) is refused after its first
    // mebibyte, so that neither its size in memory nor the time to read it matters.
    testing::TemporaryDirectory directory;
    const auto journal = directory.path() / "events.jsonl";
    std::ofstream(journal).close();
    std::filesystem::resize_file(journal, std::uintmax_t{1} << 30);
    try {
        DeviceWatchSummary::lines(directory.path());
        ADD_FAILURE() << "summarized";
    } catch (const DeviceWatchFileError& error) {
        EXPECT_EQ(error.description(), tooLong(1));
    }
}

// The file is read in pieces; a line break or a character cut by a piece's end
// must read the same as in one piece.
TEST(DeviceWatchSummaryReading, ReadsLinesAcrossThePiecesOfALargeFile) {
    constexpr std::size_t piece = DeviceWatchSummary::readPieceBytes;
    // A first line whose message puts `straddling` across the end of the first piece.
    auto firstLine = [&](const std::string& straddling, std::size_t offsetInto) {
        const std::string probe = jsonLine(1, "x");
        const std::size_t messageStart = probe.find("\"message\":\"") + 11;
        std::string message(piece - offsetInto - messageStart, 'x');
        return jsonLine(1, message + straddling + "yyyy");
    };
    const std::string lineWithX = jsonLine(1, "x");
    const std::string padded = jsonLine(1, std::string(piece - 1 - (lineWithX.size() - 1), 'x'));
    ASSERT_EQ(padded.size(), piece - 1);
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"CR LF", padded + "\r\n"},
        {"line separator", padded + "\u2028"},
        {"next line", padded + "\u0085"},
        {"a character", firstLine("\u6f22", 1) + "\n"},
        {"a four-byte character", firstLine("\U0001F3A7", 2) + "\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TemporaryDirectory directory;
        std::ofstream(directory.path() / "events.jsonl", std::ios::binary)
            << testCase.text << "{\"sequence\":2}\n";
        try {
            DeviceWatchSummary::lines(directory.path());
            ADD_FAILURE() << "summarized";
        } catch (const DeviceWatchJSONError& error) {
            EXPECT_EQ(error.lineNumber(), 2);
        }
    }
}

}  // namespace
}  // namespace talmeric
