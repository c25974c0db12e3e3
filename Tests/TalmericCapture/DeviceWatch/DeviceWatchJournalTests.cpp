#include "TalmericCapture/DeviceWatch/DeviceWatchJournal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Support/Subprocess.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchFileError.hpp"

namespace talmeric {
namespace {

// The regression messages expected below spell out start + 3000 and start + 2999 in digits, so a
// new value here means new texts there.
constexpr HostTime start = 1'000'000'000'000;

DeviceWatchEvent named(std::string name) {
    DeviceWatchEvent event;
    event.event = std::move(name);
    return event;
}

// A type of its own lets a test see that the output's exception leaves append() as it was thrown,
// not wrapped in another error.
struct WriteFailure : std::runtime_error {
    WriteFailure() : std::runtime_error("disk full") {}
};

// A journal over a scripted clock and an output that records each write and close, and fails
// on request.
struct ScriptedJournal {
    HostTime now = start;
    std::vector<std::string> writes;
    // Number of coming writes that fail. Each failure counts it down, so 1 makes the next write
    // throw and the one after it succeed.
    int failingWrites = 0;
    int closes = 0;
    int failingCloses = 0;
    // Treats host time as nanoseconds, so a difference of 1'500'000'000 gives 1.5. The journal's
    // callback looks this member up on every call, which lets a test replace it after the journal
    // exists.
    DeviceWatchJournal::SecondsBetween secondsBetween = [](HostTime earlier, HostTime later) {
        return static_cast<double>(later - earlier) / 1e9;
    };
    // Declared last so that the members its callbacks use are constructed before it and destroyed
    // after it. The callbacks hold this object's address, so a ScriptedJournal must not be copied
    // or moved.
    DeviceWatchJournal journal{
        start, [this] { return now; },
        [this](HostTime earlier, HostTime later) { return secondsBetween(earlier, later); },
        [this](std::string_view bytes) {
            if (failingWrites > 0) {
                --failingWrites;
                // Thrown before the bytes are recorded, so writes holds just the lines that
                // succeeded.
                throw WriteFailure();
            }
            writes.emplace_back(bytes);
        },
        [this] {
            if (failingCloses > 0) {
                --failingCloses;
                throw std::runtime_error("close failed");
            }
            // Counts successful closes, since a failing one throws before it gets here.
            ++closes;
        }};

    DeviceWatchEvent appendAt(HostTime time, const std::string& name) {
        now = time;
        return journal.append(named(name));
    }
    std::vector<std::uint64_t> writtenSequences() const {
        std::vector<std::uint64_t> sequences;
        for (const auto& line : writes) {
            sequences.push_back(DeviceWatchEvent::fromJSONLine(line).sequence);
        }
        return sequences;
    }
};

TEST(DeviceWatchJournal, StampsEachLineWithItsSequenceHostTimeAndElapsedSeconds) {
    ScriptedJournal scripted;
    DeviceWatchEvent event = named("start");
    event.sequence = 99;  // the caller's stamps are ignored
    event.hostTime = 5;
    event.elapsedSeconds = 7;
    event.message = "kept";

    const auto first = scripted.journal.append(event);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.hostTime, start);
    EXPECT_EQ(first.elapsedSeconds, 0.0);
    EXPECT_EQ(first.message, "kept");

    const auto second = scripted.appendAt(start + 1'500'000'000, "periodic");
    // The same host time twice is accepted. Only a time lower than the previous one is a
    // regression.
    const auto sameTime = scripted.appendAt(start + 1'500'000'000, "periodic");
    EXPECT_EQ(second.elapsedSeconds, 1.5);
    EXPECT_EQ(sameTime.sequence, 3u);

    ASSERT_EQ(scripted.writes.size(), 3u);
    // The returned event must be the one that was written, with its stamps, so encoding it again
    // gives the same bytes.
    EXPECT_EQ(scripted.writes[0], first.jsonLine());
    EXPECT_EQ(scripted.writes[2], sameTime.jsonLine());
}

TEST(DeviceWatchJournal, RefusesAClockThatRunsBackwardsAndWritesNothing) {
    struct Case {
        std::string name;
        HostTime now;
        DeviceWatchJournal::SecondsBetween secondsBetween;
        std::string description;
    };
    const auto nan = [](HostTime, HostTime) { return std::numeric_limits<double>::quiet_NaN(); };
    const auto negative = [](HostTime, HostTime) { return -1.0; };
    // The first append is at start + 3000. The time start - 1 is before both that and the run
    // start, and the run start is the one reported. start + 2999 is a valid time in the run but
    // one tick too early. In the last two cases the clock moves forward, so the refusal can come
    // only from the converted seconds.
    const std::vector<Case> cases = {
        {"before the run start", start - 1, nullptr, "device-watch clock preceded the run start"},
        {"before the previous line", start + 2999, nullptr,
         "device-watch clock regressed from 1000000003000 to 1000000002999"},
        {"elapsed time not finite", start + 4000, nan, "device-watch clock preceded the run start"},
        {"elapsed time negative", start + 4000, negative,
         "device-watch clock preceded the run start"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedJournal scripted;
        scripted.appendAt(start + 3000, "start");
        // Replaced after the first append, which would otherwise be refused itself. A nullptr
        // entry keeps the normal conversion.
        if (testCase.secondsBetween) scripted.secondsBetween = testCase.secondsBetween;
        try {
            scripted.appendAt(testCase.now, "periodic");
            ADD_FAILURE() << "appended";
        } catch (const DeviceWatchJournal::JournalError& error) {
            EXPECT_EQ(error.description(), testCase.description);
        }
        EXPECT_EQ(scripted.writes.size(), 1u);
    }
}

TEST(DeviceWatchJournal, CarriesBothHostTimesInARegression) {
    ScriptedJournal scripted;
    scripted.appendAt(start + 3000, "start");
    try {
        scripted.appendAt(start + 2999, "periodic");
        FAIL() << "appended";
    } catch (const DeviceWatchJournal::JournalError& error) {
        EXPECT_EQ(error,
                  DeviceWatchJournal::JournalError::nonMonotonicTime(start + 3000, start + 2999));
        const auto* regression = error.as<DeviceWatchJournal::JournalError::NonMonotonicTime>();
        ASSERT_NE(regression, nullptr);
        EXPECT_EQ(regression->previous, start + 3000);
        EXPECT_EQ(regression->current, start + 2999);
    }
}

// Sequence 1 is written, then two appends fail in different ways: the output throws, and the event
// cannot be encoded. Neither may use up a number, so the next good line gets 2. An append
// therefore has to commit its sequence and time after the write has succeeded.
TEST(DeviceWatchJournal, LeavesNoHoleInTheSequenceAfterAFailedAppend) {
    ScriptedJournal scripted;
    scripted.appendAt(start, "start");

    scripted.failingWrites = 1;
    EXPECT_THROW(scripted.appendAt(start + 10, "periodic"), WriteFailure);

    scripted.now = start + 20;
    DeviceWatchEvent unwritable = named("periodic");
    unwritable.drainGapSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(scripted.journal.append(unwritable), DeviceWatchJSONError);

    scripted.appendAt(start + 5, "stop");  // the failed appends did not move the last time either
    EXPECT_EQ(scripted.writtenSequences(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(DeviceWatchJournal, ClosesOnceAndRefusesLinesAfterwards) {
    ScriptedJournal scripted;
    scripted.appendAt(start, "start");

    scripted.failingCloses = 1;
    EXPECT_THROW(scripted.journal.close(), std::runtime_error);
    scripted.appendAt(start + 1, "stop");  // still open after a failed close

    // This close succeeds and the repeated one must do nothing, so the output sees a single
    // successful close.
    scripted.journal.close();
    scripted.journal.close();
    EXPECT_EQ(scripted.closes, 1);

    try {
        scripted.appendAt(start + 2, "late");
        FAIL() << "appended";
    } catch (const DeviceWatchFileError& error) {
        EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::writeFailed);
        EXPECT_EQ(error.description(), "device-watch journal is closed");
    }
    // "start" and "stop" were written. The late line must be refused before it reaches the output.
    EXPECT_EQ(scripted.writes.size(), 2u);
}

TEST(DeviceWatchJournal, KeepsSequenceAndHostTimeInStepAcrossThreads) {
    std::atomic<HostTime> clock{start};
    std::vector<std::string> writes;  // guarded by the journal's own lock
    DeviceWatchJournal journal(
        start, [&] { return clock.fetch_add(1); },
        [](HostTime earlier, HostTime later) { return static_cast<double>(later - earlier); },
        [&](std::string_view bytes) { writes.emplace_back(bytes); }, [] {});

    constexpr int threadCount = 4;
    constexpr int linesPerThread = 250;
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&] {
            for (int line = 0; line < linesPerThread; ++line) journal.append(named("periodic"));
        });
    }
    // All writers have finished after this, so the lines can be read without a lock.
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(writes.size(), std::size_t{threadCount * linesPerThread});
    for (std::size_t index = 0; index < writes.size(); ++index) {
        const auto event = DeviceWatchEvent::fromJSONLine(writes[index]);
        ASSERT_EQ(event.sequence, index + 1);
        ASSERT_EQ(event.hostTime, start + index);
    }
}

std::string fileContents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

TEST(DeviceWatchJournalFile, AppendsLinesToANewFileAndNeverOpensAnExistingOne) {
    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "events.jsonl";
    {
        DeviceWatchJournal journal(path, HostClock::now());
        journal.append(named("start"));
        journal.append(named("stop"));
        journal.close();
    }
    const std::string written = fileContents(path);
    const auto newline = written.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(DeviceWatchEvent::fromJSONLine(written.substr(0, newline)).event, "start");
    EXPECT_EQ(DeviceWatchEvent::fromJSONLine(written.substr(newline + 1)).sequence, 2u);
    EXPECT_EQ(written.back(), '\n');
    // It names the user's devices and applications: the owner's alone.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

    try {
        DeviceWatchJournal second(path, HostClock::now());
        FAIL() << "opened";
    } catch (const DeviceWatchFileError& error) {
        EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::fileExists);
        EXPECT_EQ(error.description(), "device-watch journal already exists: " + path.string());
    }
    EXPECT_EQ(fileContents(path), written);

    const auto unreachable = directory.path() / "missing" / "events.jsonl";
    try {
        DeviceWatchJournal journal(unreachable, HostClock::now());
        FAIL() << "created";
    } catch (const DeviceWatchFileError& error) {
        EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::writeFailed);
        EXPECT_EQ(error.description(), "could not create device-watch journal " +
                                           unreachable.string() + ": No such file or directory");
    }
}

// Caps the size of files this process may write, the way a nearly full disk does: a write
// that crosses the cap stops part-way, the next one fails. SIGXFSZ is ignored meanwhile so
// that the cap reports as an error instead of ending the process.
class FileSizeCap {
  public:
    explicit FileSizeCap(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &original_);
        // The signal is ignored before the cap is lowered, and the destructor lifts the cap before
        // restoring the handler. In the other order, a write past the cap could meet the default
        // action and end the process.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = original_;
        // Lowers the soft limit alone. An unprivileged process cannot raise its hard limit again,
        // so lowering that would make the cap permanent.
        capped.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &original_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would restore the limit and handler a second time, possibly while another cap is in
    // force.
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

  private:
    rlimit original_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(DeviceWatchJournalFile, CutsAPartlyWrittenLineBackSoTheFileStaysReadable) {
    testing::TemporaryDirectory directory;
    const auto path = directory.path() / "events.jsonl";
    DeviceWatchJournal journal(path, HostClock::now());
    journal.append(named("start"));
    // Relies on append() having handed the whole line to the file by the time it returns.
    const auto firstLineSize = std::filesystem::file_size(path);

    {
        // Leaves room for ten bytes of the second line, so part of it lands in the file before the
        // error. The cap ends with this block, also when FAIL returns early, so that the next
        // append can write.
        const FileSizeCap cap(firstLineSize + 10);
        try {
            journal.append(named("periodic"));
            FAIL() << "appended past the cap";
        } catch (const DeviceWatchFileError& error) {
            EXPECT_EQ(error.kind(), DeviceWatchFileError::Kind::writeFailed);
            EXPECT_TRUE(error.description().starts_with("could not write device-watch journal "))
                << error.description();
        }
        // The ten bytes must be gone again. If they stayed, the next line would be joined to them
        // and could not be parsed.
        EXPECT_EQ(std::filesystem::file_size(path), firstLineSize);
    }

    EXPECT_EQ(journal.append(named("stop")).sequence, 2u);
    journal.close();
    const std::string written = fileContents(path);
    EXPECT_EQ(DeviceWatchEvent::fromJSONLine(written.substr(firstLineSize)).event, "stop");
}

TEST(DeviceWatchJournal, KeepsRunsUnderTheUsersStateFolder) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
    // EXPECT rather than ASSERT, so that a mismatch does not skip restoring the variable for later
    // tests.
    EXPECT_EQ(DeviceWatchJournal::defaultBaseDirectory(), "/var/tmp/state/talmeric/device-watch");
    if (previous) {
        setenv("XDG_STATE_HOME", previous->c_str(), 1);
    } else {
        // A variable that was unset is removed, since setting it to an empty string would be a
        // different state.
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
}  // namespace talmeric
