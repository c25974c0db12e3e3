#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "TalmericCapture/Activity/MicSnapshot.hpp"
#include "TalmericCapture/Vocabulary/RecordingOrigin.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// When a recording starts and stops by itself because a known meeting or call application
// uses the microphone, and how the user's own starts and stops hold that back for a while.
//
// A pure state machine: `transition` takes a state, one input and the current host time and
// returns the next state and at most one action. It owns no timers, threads or recordings.
// The host polls the microphone activity (snapshots at most 5 s apart, or quiet is never
// reached), feeds every snapshot and every recording outcome in, stores the returned state,
// and carries out the action. Calls for one state must be serialized by the host.
namespace AutoRecordPolicy {

// Snapshots further apart than this restart the quiet timing.
inline constexpr HostTime snapshotGapLimit = HostClock::fromNanos(5'000'000'000);
// An automatic recording stops after this long without a known application.
inline constexpr HostTime quietDelay = HostClock::fromNanos(30'000'000'000);
// After a manual stop, this long without a known application lifts the suppression.
inline constexpr HostTime shortQuietDelay = HostClock::fromNanos(3'000'000'000);

struct State {
    struct Recording {
        UUID id;
        RecordingOrigin origin;
        bool operator==(const Recording&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct StartingAutomatic {
        bool operator==(const StartingAutomatic&) const = default;
    };
    struct Suppressed {
        bool operator==(const Suppressed&) const = default;
    };
    using Mode = std::variant<Recording, Idle, StartingAutomatic, Suppressed>;

    Mode mode = Idle{};
    // When the microphone was first seen free of known applications in this quiet spell.
    std::optional<HostTime> emptySince;
    // When the last snapshot arrived.
    std::optional<HostTime> lastSnapshotAt;
    // The last non-empty set of recognised applications; the policy's own bookkeeping.
    std::optional<std::set<std::string>> lastKnownApps;
    // While suppressed after a manual stop: the applications whose activity must not start a
    // recording again. Read it; only the policy changes it.
    std::optional<std::set<std::string>> manualStopSuppressedApps;

    State() = default;
    explicit State(Mode mode, std::optional<HostTime> emptySince = std::nullopt,
                   std::optional<HostTime> lastSnapshotAt = std::nullopt)
        : mode(mode), emptySince(emptySince), lastSnapshotAt(lastSnapshotAt) {}

    bool operator==(const State&) const = default;
};

struct Input {
    struct Snapshot {
        MicSnapshot snapshot;
        bool operator==(const Snapshot&) const = default;
    };
    struct AutomaticStartSucceeded {
        UUID id;
        bool operator==(const AutomaticStartSucceeded&) const = default;
    };
    struct AutomaticStartFailed {
        std::string message;
        bool operator==(const AutomaticStartFailed&) const = default;
    };
    struct ManualStart {
        UUID id;
        bool operator==(const ManualStart&) const = default;
    };
    struct ManualStop {
        UUID id;
        bool operator==(const ManualStop&) const = default;
    };
    // A recording ended for another reason the host knows of (after an automatic stop).
    struct RecordingStopped {
        UUID id;
        bool operator==(const RecordingStopped&) const = default;
    };
    // A recording ended because capture failed.
    struct CaptureEnded {
        UUID id;
        std::string message;
        bool operator==(const CaptureEnded&) const = default;
    };

    std::variant<Snapshot, AutomaticStartSucceeded, AutomaticStartFailed, ManualStart, ManualStop,
                 RecordingStopped, CaptureEnded>
        value;

    bool operator==(const Input&) const = default;
};

struct Action {
    // Start a recording with origin automatic; `apps` are the recognised application roots.
    struct StartAutomatic {
        std::set<std::string> apps;
        bool operator==(const StartAutomatic&) const = default;
    };
    struct Stop {
        UUID id;
        bool operator==(const Stop&) const = default;
    };
    struct NotifyStartFailure {
        std::string message;
        bool operator==(const NotifyStartFailure&) const = default;
    };
    struct NotifyCaptureInterrupted {
        UUID id;
        std::string message;
        bool operator==(const NotifyCaptureInterrupted&) const = default;
    };

    std::variant<StartAutomatic, Stop, NotifyStartFailure, NotifyCaptureInterrupted> value;

    bool operator==(const Action&) const = default;
};

struct Transition {
    State state;
    std::vector<Action> actions;  // to be carried out in order; at most one
    bool operator==(const Transition&) const = default;
};

// The next state and the actions for `input` arriving at `now`. Pure and total: every
// combination the tables do not name returns the state unchanged and no action.
Transition transition(const State& state, const Input& input, HostTime now);

}  // namespace AutoRecordPolicy
}  // namespace talmeric
