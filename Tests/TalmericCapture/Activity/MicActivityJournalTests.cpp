#include "TalmericCapture/Activity/MicActivityJournal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/ManualHostClock.hpp"
#include "TalmericCapture/Activity/ScriptedProcessReader.hpp"

namespace talmeric {
namespace {

using testing::ScriptedProcessReader;
using JournalJson = nlohmann::json;
using Process = MicActivityMonitor::Process;
using Processes = ScriptedProcessReader::Processes;

// Processes with this pid are the journal's own and must not appear in its lines.
constexpr std::int32_t journalPID = 500;
constexpr HostTime firstPollStart = 1'000'000'000'000;
// Host time in these tests counts nanoseconds.
constexpr HostTime millisecond = 1'000'000;

// 2026-03-01T09:15:02.345Z
const std::chrono::system_clock::time_point wallClock =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'772'356'502'345));

// Input use and devices are what the tests vary; the flag between them stays false.
Process client(AudioObjectID id, std::int32_t pid, std::string bundleID, bool input,
               std::vector<AudioObjectID> devices = {}) {
    return {id, pid, std::move(bundleID), input, false, std::move(devices)};
}

// Runs a journal over a scripted reader: poll i answers script[i] and takes durationsMs[i]
// (1 ms when not given); the stop arrives during the last scripted poll, or before the first
// when the script is empty.
struct JournalRun {
    std::vector<ScriptedProcessReader::Answer> script;
    std::vector<double> durationsMs;

    // Filled by run() and kept in the object, so they can be inspected even when run() throws.
    std::vector<std::string> lines;
    std::vector<HostTime> pollStarts;
    std::vector<HostTime> deadlines;

    std::int32_t run() {
        testing::ManualHostClock clock(firstPollStart);
        Semaphore stop;
        // The reader is given one empty answer even for an empty script; the stop is signalled
        // beforehand in that case.
        auto reader = std::make_shared<ScriptedProcessReader>(
            script.empty() ? std::vector<ScriptedProcessReader::Answer>{Processes{}} : script);
        // Runs inside the read, between the journal's two looks at the clock. Advancing the clock
        // here is what gives the poll its measured duration: 2.5 ms moves it by 2,500,000.
        reader->beforeRead = [&](std::size_t index) {
            pollStarts.push_back(clock.now());
            const double ms = index < durationsMs.size() ? durationsMs[index] : 1.0;
            clock.advance(static_cast<HostTime>(ms * static_cast<double>(millisecond)));
            // Signalled during the last scripted poll, so that the journal sees it in the wait
            // that follows. An empty script never matches here, which is why its stop is signalled
            // before the run.
            if (index + 1 == script.size()) stop.signal();
        };
        MicActivityJournal::Environment environment{
            .hostTime = clock.function(),
            .now = [] { return wallClock; },
            .writeLine = [&](std::string_view line) { lines.emplace_back(line); },
            .waitForStop =
                [&](Semaphore& semaphore, HostTime deadline) {
                    deadlines.push_back(deadline);
                    // The poll takes its time; the wait moves the clock to the next grid point.
                    if (clock.now() < deadline) clock.set(deadline);
                    // Takes the signal if there is one and returns at once if not, so the run
                    // never sleeps.
                    return semaphore.tryWait();
                },
        };
        if (script.empty()) stop.signal();
        const MicActivityJournal journal(MicActivityMonitor(reader, journalPID), environment);
        return journal.run(stop);
    }

    // Parsing throws on a line that is not valid JSON, so using this also checks the form of the
    // lines.
    std::vector<JournalJson> objects() const {
        std::vector<JournalJson> parsed;
        for (const auto& line : lines) parsed.push_back(JournalJson::parse(line));
        return parsed;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& object : objects()) names.push_back(object["event"].get<std::string>());
        return names;
    }
};

// Each line carries the same keys in the same order, with null where an event has no value.
TEST(MicActivityJournal, AStopBeforeTheFirstPollGivesOnlyStartAndStop) {
    JournalRun run;
    EXPECT_EQ(run.run(), 0);
    ASSERT_EQ(run.lines.size(), 2u);
    const std::string nulls = R"("objectID":null,"pid":null,"bundleID":null,"isRunningInput":null,)"
                              R"("inputDevices":null,"pollMs":null,"error":null})";
    EXPECT_EQ(run.lines[0], R"({"event":"start","ts":"2026-03-01T09:15:02.345Z",)" + nulls);
    EXPECT_EQ(run.lines[1], R"({"event":"stop","ts":"2026-03-01T09:15:02.345Z",)" + nulls);
}

TEST(MicActivityJournal, WritesAddedChangedAndRemovedInObjectOrderWithThePollsDuration) {
    JournalRun run;
    // Object 40 has the journal's own pid and is left out. The third poll equals the second and
    // writes nothing. In the fourth, object 20 is gone.
    run.script = {
        // Listed out of order, and object 30 twice: the later entry counts.
        Processes{client(30, 3, "first", false), client(20, 2, "org.example/Player", false),
                  client(30, 3, "us.zoom.xos", false), client(40, journalPID, "ourselves", true)},
        Processes{client(20, 2, "org.example/Player", false),
                  client(30, 3, "us.zoom.xos", true, {7, 9})},
        Processes{client(20, 2, "org.example/Player", false),
                  client(30, 3, "us.zoom.xos", true, {7, 9})},
        Processes{client(30, 3, "us.zoom.xos", true, {7, 9})},
    };
    run.durationsMs = {2.5, 1.0, 1.0, 4.0};
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.events(), (std::vector<std::string>{"start", "added", "added", "changed",
                                                      "removed", "pollSummary", "stop"}));
    // The text is compared before parsing because the slash in the identifier is written escaped;
    // parsing would hide that.
    EXPECT_EQ(run.lines[1],
              R"({"event":"added","ts":"2026-03-01T09:15:02.345Z","objectID":20,"pid":2,)"
              R"("bundleID":"org.example\/Player","isRunningInput":false,"inputDevices":[],)"
              R"("pollMs":2.5,"error":null})");
    const auto objects = run.objects();
    EXPECT_EQ(objects[2]["objectID"], 30);
    EXPECT_EQ(objects[2]["bundleID"], "us.zoom.xos");
    EXPECT_EQ(objects[3]["objectID"], 30);
    EXPECT_EQ(objects[3]["isRunningInput"], true);
    EXPECT_EQ(objects[3]["inputDevices"], JournalJson::array({7, 9}));
    EXPECT_EQ(objects[3]["pollMs"], 1.0);
    // The last known values of the process that went.
    EXPECT_EQ(objects[4]["objectID"], 20);
    EXPECT_EQ(objects[4]["bundleID"], "org.example/Player");
    EXPECT_EQ(objects[4]["pollMs"], 4.0);
}

TEST(MicActivityJournal, ReportsEachDistinctFailureOnceAndTheRecoveryAfterIt) {
    struct Case {
        std::string name;
        std::vector<ScriptedProcessReader::Answer> script;
        std::vector<std::string> events;
        std::int64_t errorPolls;
    };
    const ScriptedProcessReader::Failure lost{
        "read process object list failed: Connection refused"};
    const ScriptedProcessReader::Failure invalid{
        "read process PID for objectID 7 returned an invalid value"};
    const std::vector<Case> cases = {
        {"three equal failures",
         {lost, lost, lost, Processes{}},
         {"start", "pollError", "pollRecovered", "pollSummary", "stop"},
         3},
        {"alternating failures",
         {lost, invalid, lost, invalid},
         {"start", "pollError", "pollError", "pollError", "pollError", "pollSummary", "stop"},
         4},
        {"a failure after a recovery is new again",
         {lost, Processes{}, lost},
         {"start", "pollError", "pollRecovered", "pollError", "pollSummary", "stop"},
         2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        JournalRun run;
        run.script = testCase.script;
        EXPECT_EQ(run.run(), 0);
        EXPECT_EQ(run.events(), testCase.events);
        const auto objects = run.objects();
        EXPECT_EQ(objects[1]["error"], lost.description);
        EXPECT_EQ(objects[1]["pollMs"], 1.0);
        EXPECT_EQ(objects[objects.size() - 2]["errorPolls"], testCase.errorPolls);
    }
}

// 61 polls fill one window of 60 and leave a single poll for the summary at the stop.
TEST(MicActivityJournal, SummarisesEverySixtyPollsAndThePartialWindowAtTheStop) {
    JournalRun run;
    run.script.assign(61, Processes{});
    // The durations 60 to 1 ms arrive in falling order, so the median needs sorting: with 60
    // values it is the mean of the middle two, 30 and 31, which gives 30.5.
    for (int ms = 60; ms >= 1; --ms) run.durationsMs.push_back(ms);  // any order
    run.durationsMs.push_back(0.25);
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.events(),
              (std::vector<std::string>{"start", "pollSummary", "pollSummary", "stop"}));
    EXPECT_EQ(run.lines[1],
              R"({"event":"pollSummary","ts":"2026-03-01T09:15:02.345Z","objectID":null,)"
              R"("pid":null,"bundleID":null,"isRunningInput":null,"inputDevices":null,)"
              R"("pollMs":null,"error":null,"windowPolls":60,"medianPollMs":30.5,)"
              R"("maxPollMs":60.0,"errorPolls":0})");
    // The second window holds just the last poll, so nothing of the first window may be left in
    // its figures.
    const auto partial = run.objects()[2];
    EXPECT_EQ(partial["windowPolls"], 1);
    EXPECT_EQ(partial["medianPollMs"], 0.25);
    EXPECT_EQ(partial["maxPollMs"], 0.25);
}

// The next poll is due one interval after the start of the last one, not after its end. A poll
// that overruns is followed at once, and the grid continues from that later start without catching
// up.
TEST(MicActivityJournal, PollsOnAOneSecondGridFromEachPollsStart) {
    JournalRun run;
    run.script.assign(4, Processes{});
    // Poll 1 starts at 0 s and poll 2 at 1 s. Poll 2 lasts until 2.5 s, past its deadline of 2 s,
    // so poll 3 starts at 2.5 s and poll 4 at 3.5 s.
    run.durationsMs = {3, 1500, 2, 2};  // the second poll overruns its second
    EXPECT_EQ(run.run(), 0);
    const HostTime second = MicActivityJournal::pollInterval;
    EXPECT_EQ(run.pollStarts,
              (std::vector<HostTime>{firstPollStart, firstPollStart + second,
                                     firstPollStart + second + 1500 * millisecond,
                                     firstPollStart + 2 * second + 1500 * millisecond}));
    ASSERT_EQ(run.deadlines.size(), run.pollStarts.size());
    for (std::size_t index = 0; index < run.deadlines.size(); ++index) {
        EXPECT_EQ(run.deadlines[index], run.pollStarts[index] + second);
    }
}

// An error while making or writing a line leaves run() as an exception, and no stop line is
// written, so a journal without one shows that it ended early.
TEST(MicActivityJournal, AFailedLineEndsTheRunWithItsErrorAndNoStopLine) {
    JournalRun invalidText;
    // The byte 0xff cannot occur in UTF-8, so the line for this process cannot be written.
    invalidText.script = {Processes{client(5, 6, "zoom\xff", true)}};
    EXPECT_THROW(invalidText.run(), MicActivityJournal::JournalError);
    EXPECT_EQ(invalidText.events(), std::vector<std::string>{"start"});
    EXPECT_EQ(MicActivityJournal::JournalError::invalidUTF8().description(),
              "microphone-activity journal line is not valid UTF-8");

    // An output that refuses the third line.
    testing::ManualHostClock clock(firstPollStart);
    // Not signalled in this part, so the exception is what ends the run.
    Semaphore stop;
    std::vector<std::string> written;
    MicActivityJournal::Environment environment{
        .hostTime = clock.function(),
        .now = [] { return wallClock; },
        .writeLine =
            [&](std::string_view line) {
                // Accepts the start line and the first added line, and refuses the second added
                // line.
                if (written.size() == 2) throw std::runtime_error("standard output is closed");
                written.emplace_back(line);
            },
        .waitForStop = [](Semaphore& semaphore, HostTime) { return semaphore.tryWait(); },
    };
    const MicActivityJournal journal(
        MicActivityMonitor(
            std::make_shared<ScriptedProcessReader>(std::vector<ScriptedProcessReader::Answer>{
                Processes{client(1, 2, "a", false), client(3, 4, "b", false)}}),
            journalPID),
        environment);
    try {
        journal.run(stop);
        // Reached only if run() returned normally, which would mean that the output's error was
        // swallowed.
        ADD_FAILURE() << "the run did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "standard output is closed");
    }
    EXPECT_EQ(written.size(), 2u);
}

}  // namespace
}  // namespace talmeric
