#include "TalmericCapture/Activity/MicActivityJournal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "TalmericLogging/ISO8601Timestamp.hpp"
#include "TalmericPlatform/SignalSource.hpp"

namespace talmeric {

namespace {

using Process = MicActivityMonitor::Process;
using ProcessMap = std::map<AudioObjectID, Process>;

// Straight to the descriptor: nothing waits in a buffer, so a reader sees each line at once.
void writeToStandardOutput(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            throw std::system_error(result < 0 ? errno : EIO, std::generic_category(),
                                    "writing to standard output");
        }
        written += static_cast<std::size_t>(result);
    }
}

MicActivityJournal::Event processEvent(const char* name, const Process& process, double pollMs) {
    MicActivityJournal::Event event;
    event.event = name;
    event.objectID = process.objectID;
    event.pid = process.pid;
    event.bundleID = process.bundleID;
    event.isRunningInput = process.isRunningInput;
    event.inputDevices = process.inputDevices;
    event.pollMs = pollMs;
    return event;
}

MicActivityJournal::Event namedEvent(const char* name) {
    MicActivityJournal::Event event;
    event.event = name;
    return event;
}

}  // namespace

struct MicActivityJournal::RunState {
    ProcessMap previous;
    std::vector<double> durationsMs;  // of the current window; keeps its storage
    std::int64_t errorPolls = 0;
    std::optional<std::string> lastError;
};

MicActivityJournal::JournalError::JournalError(Case value)
    : TypedError(std::move(value), [](const Case&) -> std::string {
          return "microphone-activity journal line is not valid UTF-8";
      }) {}

MicActivityJournal::Environment MicActivityJournal::Environment::forProcess() {
    return Environment{
        .hostTime = HostClock::now,
        .now = [] { return std::chrono::system_clock::now(); },
        .writeLine = writeToStandardOutput,
        .waitForStop = [](Semaphore& stop, HostTime deadline) { return stop.wait(deadline); },
    };
}

MicActivityJournal::MicActivityJournal()
    : MicActivityJournal(MicActivityMonitor(), Environment::forProcess()) {}

MicActivityJournal::MicActivityJournal(MicActivityMonitor monitor, Environment environment)
    : monitor_(std::move(monitor)), environment_(std::move(environment)) {}

std::int32_t MicActivityJournal::run() const {
    // Shared with the handlers: a handler that already runs may still signal it while the
    // sources are being cancelled.
    const auto stop = std::make_shared<Semaphore>();
    const auto sources = SignalSource::forStopSignals([stop] { stop->signal(); });
    // The sources are cancelled when they go, on the way out of a failed run too.
    return run(*stop);
}

std::int32_t MicActivityJournal::run(Semaphore& stop) const {
    write(namedEvent("start"));
    RunState state;
    state.durationsMs.reserve(summaryWindow);
    while (!stop.tryWait()) {
        const HostTime pollStart = environment_.hostTime();
        pollOnce(state, pollStart);
        if (state.durationsMs.size() == summaryWindow) {
            write(summary(state.durationsMs, state.errorPolls));
            state.durationsMs.clear();
            state.errorPolls = 0;
        }
        // The grid is measured from each poll's start; a poll that overran is followed at once.
        if (environment_.waitForStop(stop, pollStart + pollInterval)) break;
    }
    if (!state.durationsMs.empty()) write(summary(state.durationsMs, state.errorPolls));
    write(namedEvent("stop"));
    return 0;
}

void MicActivityJournal::pollOnce(RunState& state, HostTime start) const {
    std::optional<std::vector<Process>> processes;
    std::string failure;
    try {
        processes = monitor_.poll(true, false);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const double pollMs =
        static_cast<double>(HostClock::toNanos(environment_.hostTime() - start)) / 1'000'000.0;
    state.durationsMs.push_back(pollMs);

    if (!processes) {
        ++state.errorPolls;
        // A platform that keeps failing the same way is reported once.
        if (failure == state.lastError) return;
        Event event = namedEvent("pollError");
        event.pollMs = pollMs;
        event.error = failure;
        write(std::move(event));
        state.lastError = std::move(failure);
        return;
    }
    if (state.lastError) {
        Event event = namedEvent("pollRecovered");
        event.pollMs = pollMs;
        write(std::move(event));
    }
    ProcessMap current;
    for (auto& process : *processes) current.insert_or_assign(process.objectID, std::move(process));
    writeChanges(state.previous, current, pollMs);
    state.previous = std::move(current);
    state.lastError.reset();
}

void MicActivityJournal::writeChanges(const ProcessMap& previous, const ProcessMap& current,
                                      double pollMs) const {
    for (const auto& [id, process] : current) {
        const auto before = previous.find(id);
        if (before == previous.end()) {
            write(processEvent("added", process, pollMs));
        } else if (before->second != process) {
            write(processEvent("changed", process, pollMs));
        }
    }
    for (const auto& [id, process] : previous) {
        if (current.count(id) == 0) write(processEvent("removed", process, pollMs));
    }
}

MicActivityJournal::Event MicActivityJournal::summary(std::vector<double>& durationsMs,
                                                      std::int64_t errorPolls) {
    std::sort(durationsMs.begin(), durationsMs.end());
    const std::size_t count = durationsMs.size();
    Event event = namedEvent("pollSummary");
    event.windowPolls = static_cast<std::int64_t>(count);
    event.errorPolls = errorPolls;
    if (count > 0) {
        const std::size_t middle = count / 2;
        event.medianPollMs = count % 2 == 1 ? durationsMs[middle]
                                            : (durationsMs[middle - 1] + durationsMs[middle]) / 2.0;
        event.maxPollMs = durationsMs.back();
    }
    return event;
}

void MicActivityJournal::write(Event event) const {
    event.ts = iso8601Timestamp(environment_.now());
    environment_.writeLine(event.jsonLine());
}

}  // namespace talmeric
