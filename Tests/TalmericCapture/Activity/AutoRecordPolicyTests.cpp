/*
 * Checks the decision logic of automatic recording as a pure function: transition() takes a state,
 * an input and a time, and returns the next state with the actions to carry out. Table tests set
 * up a single state and check one step, including the fields that must stay untouched. Sequence
 * tests use Host, which feeds each resulting state into the next step as a real caller would. Time
 * is just a number passed in, so limits can be tested to the exact tick.
 */
#include "TalmericCapture/Activity/AutoRecordPolicy.hpp"

#include <gtest/gtest.h>

namespace talmeric {
namespace {

using namespace AutoRecordPolicy;
using Apps = std::set<std::string>;

// Two identifiers that differ in their first byte, enough to tell an input for the current
// recording from one for another.
const UUID idA(std::array<std::uint8_t, 16>{1});
const UUID idB(std::array<std::uint8_t, 16>{2});
const Apps zoom{"us.zoom.xos"};
const Apps chrome{"com.google.Chrome"};
const Apps zoomAndChrome{"us.zoom.xos", "com.google.Chrome"};

constexpr HostTime second = HostClock::fromNanos(1'000'000'000);
// Far enough from zero that tests can place earlier moments, such as t0 - 4 s, without going below
// it.
constexpr HostTime t0 = 1000 * second;

Input snapshotOf(Apps apps) {
    return {Input::Snapshot{MicSnapshot::known(std::move(apps))}};
}
// The microphone's state could not be read. This is not the same as a known empty set, which
// counts as quiet.
Input unknownSnapshot() {
    return {Input::Snapshot{MicSnapshot::unknown()}};
}
Input quietSnapshot() {
    return snapshotOf({});
}

State::Mode automaticRecording(const UUID& id) {
    return State::Recording{id, RecordingOrigin::automatic};
}
State::Mode manualRecording(const UUID& id) {
    return State::Recording{id, RecordingOrigin::manual};
}

// For suppressed, absent and empty mean different things. Absent with the Suppressed mode is the
// hold after a failure; a set, even an empty one, is the hold after a manual stop, and the two are
// lifted after different delays.
State with(State::Mode mode, std::optional<Apps> suppressed = std::nullopt,
           std::optional<Apps> lastKnown = std::nullopt) {
    State state(mode);
    state.manualStopSuppressedApps = std::move(suppressed);
    state.lastKnownApps = std::move(lastKnown);
    return state;
}

// Feeds inputs one after the other, keeping the state, and collects every action.
struct Host {
    State state;
    std::vector<Action> actions;

    // Returns the actions of this step alone, while the member collects those of the whole
    // sequence. An input may cause one action at most.
    std::vector<Action> feed(const Input& input, HostTime now) {
        auto result = transition(state, input, now);
        EXPECT_LE(result.actions.size(), 1u);
        state = result.state;
        actions.insert(actions.end(), result.actions.begin(), result.actions.end());
        return result.actions;
    }
};

TEST(AutoRecordPolicy, ANewStateIsIdleWithNothingTimedOrSuppressed) {
    const State state;
    EXPECT_EQ(state.mode, State::Mode(State::Idle{}));
    EXPECT_FALSE(state.emptySince || state.lastSnapshotAt || state.lastKnownApps ||
                 state.manualStopSuppressedApps);
    // The time given after the mode becomes the start of the quiet spell.
    EXPECT_EQ(State(State::Idle{}, 5, 7).emptySince, HostTime(5));
}

// One snapshot with applications in use, applied to each mode. It starts a recording from Idle,
// and from a manual stop's hold when an application outside the held set appears. The other modes
// stay as they are.
TEST(AutoRecordPolicy, KnownApplicationsFollowTheTableOfModes) {
    struct Case {
        const char* name;
        State before;
        Apps apps;
        State::Mode mode;
        std::optional<Apps> suppressed;
        std::vector<Action> actions;
    };
    // With Zoom held back, seeing Zoom and Chrome starts a recording, because Chrome is new, and
    // the action names both. With both held back, Zoom alone does not. An empty held set contains
    // nothing, so Chrome is new to it.
    const std::vector<Case> cases = {
        {"idle starts",
         with(State::Idle{}),
         zoom,
         State::StartingAutomatic{},
         std::nullopt,
         {{Action::StartAutomatic{zoom}}}},
        {"a pending start waits",
         with(State::StartingAutomatic{}),
         zoom,
         State::StartingAutomatic{},
         std::nullopt,
         {}},
        {"an automatic recording goes on",
         with(automaticRecording(idA)),
         zoom,
         automaticRecording(idA),
         std::nullopt,
         {}},
        {"a manual recording goes on",
         with(manualRecording(idA)),
         zoom,
         manualRecording(idA),
         std::nullopt,
         {}},
        {"suppressed after a failure stays",
         with(State::Suppressed{}),
         zoom,
         State::Suppressed{},
         std::nullopt,
         {}},
        {"the stopped application stays suppressed",
         with(State::Suppressed{}, zoomAndChrome),
         zoom,
         State::Suppressed{},
         zoomAndChrome,
         {}},
        {"a new application starts",
         with(State::Suppressed{}, zoom),
         zoomAndChrome,
         State::StartingAutomatic{},
         std::nullopt,
         {{Action::StartAutomatic{zoomAndChrome}}}},
        {"any application after an empty suppressed set",
         with(State::Suppressed{}, Apps{}),
         chrome,
         State::StartingAutomatic{},
         std::nullopt,
         {{Action::StartAutomatic{chrome}}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        State before = testCase.before;
        // A quiet spell is already two seconds old here, so the checks below show that activity
        // clears it and does not merely leave it unset.
        before.emptySince = t0 - 2 * second;
        before.lastSnapshotAt = t0 - second;
        const auto result = transition(before, snapshotOf(testCase.apps), t0);
        EXPECT_EQ(result.state.mode, testCase.mode);
        EXPECT_EQ(result.state.manualStopSuppressedApps, testCase.suppressed);
        // The applications are remembered in every mode, even when no action follows, because a
        // later manual stop holds back the last known ones.
        EXPECT_EQ(result.state.lastKnownApps, testCase.apps);
        EXPECT_EQ(result.state.emptySince, std::nullopt);
        EXPECT_EQ(result.state.lastSnapshotAt, t0);
        EXPECT_EQ(result.actions, testCase.actions);
    }
}

// One quiet snapshot at a chosen age of the quiet spell. Automatic recordings and the hold after a
// failure end at 30 s, the hold after a manual stop at 3 s; a manual recording has no limit.
TEST(AutoRecordPolicy, QuietFollowsTheTableOfModesOnceItsDelayHasPassed) {
    struct Case {
        const char* name;
        State before;
        HostTime quietFor;
        State::Mode mode;
        std::optional<Apps> suppressed;
        std::vector<Action> actions;
    };
    // The limits are inclusive: a spell of exactly 30 s or 3 s is enough, and one tick less is
    // not.
    const std::vector<Case> cases = {
        {"an automatic recording stops at 30 s",
         with(automaticRecording(idA)),
         30 * second,
         State::Idle{},
         std::nullopt,
         {{Action::Stop{idA}}}},
        {"but not before",
         with(automaticRecording(idA)),
         30 * second - 1,
         automaticRecording(idA),
         std::nullopt,
         {}},
        {"a manual recording never stops",
         with(manualRecording(idA)),
         3600 * second,
         manualRecording(idA),
         std::nullopt,
         {}},
        {"a manual stop is lifted at 3 s",
         with(State::Suppressed{}, zoom),
         3 * second,
         State::Idle{},
         std::nullopt,
         {}},
        {"but not before",
         with(State::Suppressed{}, zoom),
         3 * second - 1,
         State::Suppressed{},
         zoom,
         {}},
        {"an empty suppressed set also lifts at 3 s",
         with(State::Suppressed{}, Apps{}),
         3 * second,
         State::Idle{},
         std::nullopt,
         {}},
        {"a failure holds for more than 3 s",
         with(State::Suppressed{}),
         29 * second,
         State::Suppressed{},
         std::nullopt,
         {}},
        {"and is lifted at 30 s",
         with(State::Suppressed{}),
         30 * second,
         State::Idle{},
         std::nullopt,
         {}},
        {"idle stays idle", with(State::Idle{}), 60 * second, State::Idle{}, std::nullopt, {}},
        {"a pending start stays pending",
         with(State::StartingAutomatic{}),
         60 * second,
         State::StartingAutomatic{},
         std::nullopt,
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        State before = testCase.before;
        before.emptySince = t0;
        // Places the previous snapshot one second before this one, since a longer gap would
        // restart the count. For 30 s the spell starts at t0, the last snapshot is at t0 + 29 s
        // and this one at t0 + 30 s.
        before.lastSnapshotAt = t0 + testCase.quietFor - second;
        const auto result = transition(before, quietSnapshot(), t0 + testCase.quietFor);
        EXPECT_EQ(result.state.mode, testCase.mode);
        EXPECT_EQ(result.state.manualStopSuppressedApps, testCase.suppressed);
        // The quiet spell goes on after a change: only activity or a gap ends it.
        EXPECT_EQ(result.state.emptySince, t0);
        EXPECT_EQ(result.actions, testCase.actions);
    }
}

// Inputs other than snapshots: reports about a start or a recording, and the user's own start and
// stop. Each is valid in certain modes and for the current recording's id; elsewhere it must leave
// the state alone and cause no action, so a late report cannot disturb a newer recording.
TEST(AutoRecordPolicy, OtherInputsFollowTheirTableAndChangeNothingElsewhere) {
    struct Case {
        const char* name;
        State before;
        Input input;
        State::Mode mode;
        std::optional<Apps> suppressed;
        std::optional<Apps> lastKnown;
        std::vector<Action> actions;
    };
    // Failures and interruptions are the inputs here that lead to an action, and their message is
    // passed on unchanged.
    const auto failed = Action{Action::NotifyStartFailure{"no microphone"}};
    const auto interrupted = Action{Action::NotifyCaptureInterrupted{idA, "tap lost"}};
    // A manual start forgets the last known applications, while a manual stop copies them into the
    // held set. If none are known, the held set is empty but present, so the short 3 s delay
    // applies to it.
    const std::vector<Case> cases = {
        {"start succeeded",
         with(State::StartingAutomatic{}, std::nullopt, zoom),
         {Input::AutomaticStartSucceeded{idA}},
         automaticRecording(idA),
         std::nullopt,
         zoom,
         {}},
        {"start failed",
         with(State::StartingAutomatic{}, std::nullopt, zoom),
         {Input::AutomaticStartFailed{"no microphone"}},
         State::Suppressed{},
         std::nullopt,
         zoom,
         {failed}},
        {"manual start while idle",
         with(State::Idle{}, std::nullopt, zoom),
         {Input::ManualStart{idA}},
         manualRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"manual start while suppressed",
         with(State::Suppressed{}, zoom, zoom),
         {Input::ManualStart{idA}},
         manualRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"manual stop of an automatic recording",
         with(automaticRecording(idA), std::nullopt, zoom),
         {Input::ManualStop{idA}},
         State::Suppressed{},
         zoom,
         zoom,
         {}},
        {"manual stop with nothing recognised",
         with(manualRecording(idA)),
         {Input::ManualStop{idA}},
         State::Suppressed{},
         Apps{},
         std::nullopt,
         {}},
        {"recording stopped",
         with(automaticRecording(idA), std::nullopt, zoom),
         {Input::RecordingStopped{idA}},
         State::Idle{},
         std::nullopt,
         zoom,
         {}},
        {"capture ended",
         with(manualRecording(idA), std::nullopt, zoom),
         {Input::CaptureEnded{idA, "tap lost"}},
         State::Suppressed{},
         std::nullopt,
         zoom,
         {interrupted}},
        // Combinations the table does not name.
        {"manual start while recording",
         with(automaticRecording(idA)),
         {Input::ManualStart{idB}},
         automaticRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"manual start while starting",
         with(State::StartingAutomatic{}),
         {Input::ManualStart{idB}},
         State::StartingAutomatic{},
         std::nullopt,
         std::nullopt,
         {}},
        {"manual stop of another id",
         with(manualRecording(idA)),
         {Input::ManualStop{idB}},
         manualRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"recording stopped of another id",
         with(automaticRecording(idA)),
         {Input::RecordingStopped{idB}},
         automaticRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"capture ended of another id",
         with(automaticRecording(idA)),
         {Input::CaptureEnded{idB, "x"}},
         automaticRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"capture ended while idle",
         with(State::Idle{}),
         {Input::CaptureEnded{idA, "x"}},
         State::Idle{},
         std::nullopt,
         std::nullopt,
         {}},
        {"start succeeded while idle",
         with(State::Idle{}),
         {Input::AutomaticStartSucceeded{idA}},
         State::Idle{},
         std::nullopt,
         std::nullopt,
         {}},
        {"start failed while recording",
         with(manualRecording(idA)),
         {Input::AutomaticStartFailed{"x"}},
         manualRecording(idA),
         std::nullopt,
         std::nullopt,
         {}},
        {"manual stop while suppressed",
         with(State::Suppressed{}, zoom),
         {Input::ManualStop{idA}},
         State::Suppressed{},
         zoom,
         std::nullopt,
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        State before = testCase.before;
        // Both times are set and the input arrives 100 s later. The checks below show that these
        // inputs neither move the quiet spell nor count as a gap; that is left to snapshots.
        before.emptySince = t0 - 4 * second;
        before.lastSnapshotAt = t0 - second;
        const auto result = transition(before, testCase.input, t0 + 100 * second);
        EXPECT_EQ(result.state.mode, testCase.mode);
        EXPECT_EQ(result.state.manualStopSuppressedApps, testCase.suppressed);
        EXPECT_EQ(result.state.lastKnownApps, testCase.lastKnown);
        EXPECT_EQ(result.state.emptySince, t0 - 4 * second);
        EXPECT_EQ(result.state.lastSnapshotAt, t0 - second);
        EXPECT_EQ(result.actions, testCase.actions);
    }
}

// A whole meeting: one start, a confirmation, 31 quiet snapshots and one stop.
TEST(AutoRecordPolicy, StartsOnceAndStopsAfterThirtySecondsOfOneSecondSnapshots) {
    Host host;
    EXPECT_EQ(host.feed(snapshotOf(zoom), t0), std::vector<Action>{{Action::StartAutomatic{zoom}}});
    EXPECT_TRUE(host.feed(snapshotOf(zoom), t0 + second).empty());
    // Without this confirmation the mode would stay at StartingAutomatic, which quiet does not
    // end, and there would be no id to stop.
    host.feed({Input::AutomaticStartSucceeded{idA}}, t0 + second);

    const HostTime firstQuiet = t0 + 2 * second;
    // Snapshot 0 begins the quiet spell, so the 30 s are reached at n = 30, the 31st quiet
    // snapshot.
    for (int n = 0; n <= 30; ++n) {
        SCOPED_TRACE(n);
        const auto actions = host.feed(quietSnapshot(), firstQuiet + n * second);
        EXPECT_EQ(actions,
                  n == 30 ? std::vector<Action>{{Action::Stop{idA}}} : std::vector<Action>{});
    }
    // Idle as soon as the stop is asked for, before the recorder reports it done. The report that
    // follows finds no recording and changes nothing.
    EXPECT_EQ(host.state.mode, State::Mode(State::Idle{}));
    host.feed({Input::RecordingStopped{idA}}, firstQuiet + 31 * second);
    // The start and the stop; the repeated snapshots and the two reports added nothing.
    EXPECT_EQ(host.actions.size(), 2u);
}

// Quiet counts only while it is observed without a break: a gap that is too long or an unreadable
// snapshot makes the count begin again.
TEST(AutoRecordPolicy, GapsAndUnknownSnapshotsRestartTheQuietCount) {
    struct Case {
        const char* name;
        HostTime spacing;
        bool unknownAtTwenty;  // an unreadable snapshot 20 s into the spell
        bool stops;
    };
    // A spacing of 5 s is still continuous and 6 s is not. With six-second gaps each snapshot
    // begins a new spell, so the age stays at zero.
    const std::vector<Case> cases = {
        {"one-second snapshots", second, false, true},
        {"five-second snapshots", 5 * second, false, true},
        {"six-second gaps", 6 * second, false, false},
        {"an unknown snapshot", second, true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Host host{with(automaticRecording(idA)), {}};
        HostTime now = t0;
        // 45 s separates the outcomes. Uninterrupted quiet stops at 30 s, but after the unknown
        // snapshot at 20 s the count restarts at 21 s and has reached just 24 s by the end.
        while (now <= t0 + 45 * second) {
            const bool isUnknown = testCase.unknownAtTwenty && now == t0 + 20 * second;
            host.feed(isUnknown ? unknownSnapshot() : quietSnapshot(), now);
            now += testCase.spacing;
        }
        // Comparing the whole list also shows that the quiet snapshots after the stop do not ask
        // for a second one.
        EXPECT_EQ(host.actions, testCase.stops ? std::vector<Action>{{Action::Stop{idA}}}
                                               : std::vector<Action>{});
    }
}

// A time earlier than the last snapshot's cannot be measured against it, so the spell begins again
// at the new, lower time.
TEST(AutoRecordPolicy, AClockThatStepsBackRestartsTheQuietCount) {
    Host host{with(automaticRecording(idA)), {}};
    host.feed(quietSnapshot(), t0);
    host.feed(quietSnapshot(), t0 + 29 * second);  // a gap: counting starts here
    host.feed(quietSnapshot(), t0 + 20 * second);  // backwards: and again here
    EXPECT_EQ(host.state.emptySince, t0 + 20 * second);
    // Counted from t0 + 20 s, the last snapshot in this loop, at t0 + 49 s, makes 29 s of quiet.
    // The one after the loop, at t0 + 50 s, completes the 30 s.
    for (HostTime now = t0 + 21 * second; now < t0 + 50 * second; now += second) {
        host.feed(quietSnapshot(), now);
    }
    EXPECT_TRUE(host.actions.empty());
    host.feed(quietSnapshot(), t0 + 50 * second);
    EXPECT_EQ(host.actions, std::vector<Action>{{Action::Stop{idA}}});
}

// After a manual stop the same meeting must not start a new recording at once. Two ways out are
// followed here: an application that was not held back, and three seconds of quiet.
TEST(AutoRecordPolicy, AManualStopHoldsBackItsApplicationsUntilANewOneOrQuiet) {
    Host host{with(State::Idle{}), {}};
    host.feed({Input::ManualStart{idA}}, t0);
    // Must come after the manual start, which clears the known applications. This snapshot is what
    // the stop below turns into the held set.
    host.feed(snapshotOf(zoom), t0 + second);
    host.feed({Input::ManualStop{idA}}, t0 + 2 * second);
    EXPECT_EQ(host.state.mode, State::Mode(State::Suppressed{}));
    EXPECT_EQ(host.state.manualStopSuppressedApps, zoom);

    EXPECT_TRUE(host.feed(snapshotOf(zoom), t0 + 2 * second).empty());
    // Chrome is not in the held set, so it starts a recording although Zoom was stopped moments
    // ago. The hold is dropped with it.
    EXPECT_EQ(host.feed(snapshotOf(chrome), t0 + 3 * second),
              std::vector<Action>{{Action::StartAutomatic{chrome}}});
    EXPECT_EQ(host.state.manualStopSuppressedApps, std::nullopt);

    // The same hold, lifted by quiet: the first snapshot 3 s into the spell frees it, and
    // the stopped application then starts a recording again.
    Host quiet{with(State::Idle{}), {}};
    quiet.feed({Input::ManualStart{idA}}, t0);
    quiet.feed(snapshotOf(zoom), t0);
    quiet.feed({Input::ManualStop{idA}}, t0);
    // The first quiet snapshot is at t0 + 1 s, so the one at t0 + 4 s is 3 s into the spell and
    // lifts the hold.
    for (HostTime now = t0 + second; now <= t0 + 4 * second; now += second) {
        quiet.feed(quietSnapshot(), now);
    }
    EXPECT_EQ(quiet.state.mode, State::Mode(State::Idle{}));
    EXPECT_EQ(quiet.feed(snapshotOf(zoom), t0 + 5 * second),
              std::vector<Action>{{Action::StartAutomatic{zoom}}});
}

// A failed start leads to Suppressed without a held set.
TEST(AutoRecordPolicy, AFailedStartIsNotRetriedDuringTheSameMeeting) {
    Host host;
    host.feed(snapshotOf(zoom), t0);
    host.feed({Input::AutomaticStartFailed{"busy"}}, t0);
    // Ten more snapshots of the same application, which would each bring a new attempt if the
    // failure led back to Idle.
    for (HostTime now = t0 + second; now <= t0 + 10 * second; now += second) {
        host.feed(snapshotOf(zoom), now);
    }
    // One attempt and one message for the whole sequence.
    EXPECT_EQ(host.actions, (std::vector<Action>{{Action::StartAutomatic{zoom}},
                                                 {Action::NotifyStartFailure{"busy"}}}));
    EXPECT_EQ(host.state.mode, State::Mode(State::Suppressed{}));
}

}  // namespace
}  // namespace talmeric
