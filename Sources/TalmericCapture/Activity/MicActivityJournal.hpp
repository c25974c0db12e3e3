#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TalmericCapture/Activity/MicActivityMonitor.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/Semaphore.hpp"
#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The engine of `talmeric-capture --watch-mic`: polls the microphone-activity monitor once a
// second until it is told to stop and writes one JSON object per line for every change in
// the set of audio client processes, for every poll failure and recovery, and a summary of
// the poll durations every 60 polls.
//
// Threads: `run` blocks its caller; polling, encoding and writing all happen there. Only the
// signal handlers run elsewhere, and they only wake the loop.
class MicActivityJournal {
  public:
    static constexpr HostTime pollInterval = 1'000'000'000;  // 1 s, in host ticks
    static constexpr std::size_t summaryWindow = 60;         // polls

    // One line of the journal. The first nine keys are on every line (absent values as
    // null), the four summary keys only where set.
    struct Event {
        std::string event;  // "start", "added", "changed", "removed", "pollError",
                            // "pollRecovered", "pollSummary" or "stop"
        std::string ts;     // when the line was written, ISO 8601 UTC with milliseconds
        std::optional<AudioObjectID> objectID;
        std::optional<std::int32_t> pid;
        std::optional<std::string> bundleID;
        std::optional<bool> isRunningInput;
        std::optional<std::vector<AudioObjectID>> inputDevices;  // ascending
        std::optional<double> pollMs;                            // the poll that produced the line
        std::optional<std::string> error;
        std::optional<std::int64_t> windowPolls;
        std::optional<double> medianPollMs;
        std::optional<double> maxPollMs;
        std::optional<std::int64_t> errorPolls;

        bool operator==(const Event&) const = default;

        // The compact JSON object, keys in the order above, "/" written as "\/", without a
        // line feed. Throws JournalError::invalidUTF8 for text that is not UTF-8.
        std::string jsonLine() const;
    };

    struct JournalErrorCases {
        struct InvalidUTF8 {
            bool operator==(const InvalidUTF8&) const = default;
        };
        using Case = std::variant<InvalidUTF8>;
    };
    class JournalError : public TypedError<JournalError, JournalErrorCases> {
      public:
        explicit JournalError(Case value);

        // "microphone-activity journal line is not valid UTF-8"
        static JournalError invalidUTF8() { return JournalError(InvalidUTF8{}); }
    };

    // What the journal runs on. `forProcess()` binds the monotonic clock, the system clock,
    // standard output and the stop semaphore's timed wait; tests substitute them.
    struct Environment {
        std::function<HostTime()> hostTime;                          // monotonic
        std::function<std::chrono::system_clock::time_point()> now;  // for `ts`
        // Writes one line (a line feed is added) and flushes it; throws when it cannot.
        std::function<void(std::string_view line)> writeLine;
        // Waits on `stop` until `deadline`; true when it was signalled.
        std::function<bool(Semaphore& stop, HostTime deadline)> waitForStop;

        // Lines go straight to standard output (file descriptor 1), unbuffered; a failed
        // write throws std::system_error ("writing to standard output: Broken pipe").
        static Environment forProcess();
    };

    // The platform monitor (this process excluded) over the process environment.
    MicActivityJournal();
    MicActivityJournal(MicActivityMonitor monitor, Environment environment);

    // Runs until SIGINT, SIGTERM or SIGHUP (which then no longer end the process) and returns 0
    // after the "stop" line. Throws what writing a line throws; no "stop" line is written then. The
    // signal handlers are removed in either case.
    std::int32_t run() const;

    // The same loop, stopped by signalling `stop` (a signal that arrives during a poll ends
    // the run once that poll's lines are written).
    std::int32_t run(Semaphore& stop) const;

  private:
    // The summary line of a window of poll durations (sorted in place).
    static Event summary(std::vector<double>& durationsMs, std::int64_t errorPolls);

    // The state of one run, carried from poll to poll.
    struct RunState;

    void write(Event event) const;
    void writeChanges(const std::map<AudioObjectID, MicActivityMonitor::Process>& previous,
                      const std::map<AudioObjectID, MicActivityMonitor::Process>& current,
                      double pollMs) const;
    // One poll that started at `start`, and its lines.
    void pollOnce(RunState& state, HostTime start) const;

    const MicActivityMonitor monitor_;
    const Environment environment_;
};

}  // namespace talmeric
