#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// Writes a device-watch journal: stamps each event with its sequence number, host time and
// elapsed seconds, refuses a clock that runs backwards, and appends the event as one JSON
// line. Safe to use from any thread: appends are serialised, so sequence numbers and host
// times in the file increase together. A failed append writes nothing and counts nothing,
// so the sequence numbers in the file have no holes.
class DeviceWatchJournal {
  public:
    using HostTimeFunction = std::function<HostTime()>;
    // Seconds from `earlier` to `later`; called only with later >= earlier.
    using SecondsBetween = std::function<double(HostTime earlier, HostTime later)>;
    // Appends the bytes to the output in one piece, or throws.
    using Write = std::function<void(std::string_view bytes)>;
    // Closes the output, or throws.
    using Close = std::function<void()>;

    // The clock checks of `append`.
    struct JournalErrorCases {
        struct NonMonotonicTime {
            HostTime previous = 0;
            HostTime current = 0;
            bool operator==(const NonMonotonicTime&) const = default;
        };
        struct InvalidStartTime {
            bool operator==(const InvalidStartTime&) const = default;
        };
        using Case = std::variant<NonMonotonicTime, InvalidStartTime>;
    };
    class JournalError : public TypedError<JournalError, JournalErrorCases> {
      public:
        explicit JournalError(Case value);

        // "device-watch clock regressed from <previous> to <current>"
        static JournalError nonMonotonicTime(HostTime previous, HostTime current) {
            return JournalError(NonMonotonicTime{previous, current});
        }
        // "device-watch clock preceded the run start"
        static JournalError invalidStartTime() { return JournalError(InvalidStartTime{}); }
    };

    // The journal's name inside a run's folder.
    static constexpr std::string_view fileName = "events.jsonl";
    // The folder below which runs without an explicit folder keep theirs:
    // "$XDG_STATE_HOME/talmeric/device-watch" (default "~/.local/state/talmeric/device-watch").
    static std::filesystem::path defaultBaseDirectory();

    // Creates a new journal file at `file` and opens it for appending, on the monotonic host
    // clock. The file is its owner's alone (mode 0600): it names the user's devices and
    // applications. Throws DeviceWatchFileError: `fileExists` when anything is present at the
    // path (it is left untouched), `writeFailed` when the file cannot be created.
    DeviceWatchJournal(const std::filesystem::path& file, HostTime startHostTime);
    // The same journal over injected functions.
    DeviceWatchJournal(HostTime startHostTime, HostTimeFunction hostTime,
                       SecondsBetween secondsBetween, Write write, Close close);
    DeviceWatchJournal(const DeviceWatchJournal&) = delete;
    DeviceWatchJournal& operator=(const DeviceWatchJournal&) = delete;

    HostTime startHostTime() const noexcept { return startHostTime_; }

    // Stamps a copy of `event` (its own sequence, hostTime and elapsedSeconds are ignored),
    // writes it as one line and returns the copy. Throws DeviceWatchFileError (`writeFailed`)
    // after `close()`, JournalError when the clock is before the run's start or before the
    // previous line, DeviceWatchJSONError for a record that has no JSON form, and whatever
    // the output's write throws.
    DeviceWatchEvent append(const DeviceWatchEvent& event);

    // Closes the output once; later calls do nothing. When closing fails the error is passed
    // on and the journal stays open, so a later call tries again.
    void close();

  private:
    struct Output {
        Write write;
        Close close;
    };
    DeviceWatchJournal(HostTime startHostTime, Output output);
    static Output openOutput(const std::filesystem::path& file);

    // Fixed at construction.
    const HostTime startHostTime_;
    const HostTimeFunction hostTime_;
    const SecondsBetween secondsBetween_;
    const Write write_;
    const Close closeOutput_;

    struct State {
        std::uint64_t nextSequence = 1;
        std::optional<HostTime> lastHostTime;
        bool isClosed = false;
    };
    Mutex mutex_;
    State state_ TALMERIC_GUARDED_BY(mutex_);
};

}  // namespace talmeric
