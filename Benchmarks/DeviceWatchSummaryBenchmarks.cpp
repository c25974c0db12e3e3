// Summarizing a device-watch journal of 100,000 lines, about a day of observation: the time of
// `--summarize-devices` (reading, decoding, validating, summarizing, rendering) and how much
// memory it needs at its peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchTestJournal.hpp"

namespace talmeric {
namespace {

using namespace testing::deviceWatch;

constexpr std::int64_t journalLines = 100'000;

// A run in the shape the observe session writes: the start, one signal-window line and one
// snapshot line per second, an output-device switch every ten minutes, the stop. Written
// line by line straight to the file, so that making it does not raise the process's peak.
struct DayJournal {
    std::filesystem::path directory;
    std::uintmax_t bytes = 0;

    DayJournal() {
        char pattern[] = "/tmp/talmeric-device-watch-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        std::FILE* file = std::fopen((directory / "events.jsonl").c_str(), "wb");
        if (file == nullptr) throw std::runtime_error("cannot create the journal");
        write(file);
        std::fclose(file);
        bytes = std::filesystem::file_size(directory / "events.jsonl");
    }
    ~DayJournal() { std::filesystem::remove_all(directory); }

    static void write(std::FILE* file) {
        testing::TestJournal journal(
            testing::TestJournal::defaultStart,
            [file](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file); });
        DeviceWatchEvent start = event("start");
        start.devices = devicesBefore;
        start.micActivity = teamsUsesMicrophone;
        journal.append(0, start);
        std::int64_t written = 1;
        std::int64_t switchID = 0;
        for (std::int64_t second = 1; written < journalLines - 1; ++second) {
            const double time = static_cast<double>(second);
            const bool afterSwitch = switchID % 2 == 1;
            const double rate = afterSwitch ? 44100 : 48000;
            const std::int64_t blocks = second * 47;
            std::optional<std::int64_t> currentSwitch;
            if (switchID > 0) currentSwitch = switchID;
            if (second % 600 == 0 && written < journalLines - 3) {
                ++switchID;
                journal.append(
                    time,
                    withContext(
                        deviceEvent("defaultsChanged", switchID, {"output", "systemOutput"}, "5"),
                        afterSwitch ? devicesBefore : devicesAfter,
                        {microphone(blocks), systemOutput(blocks, rate), tap(blocks, rate)},
                        0.012));
                ++written;
                continue;
            }
            journal.append(
                time,
                windows("signalWindow", currentSwitch,
                        {window("microphone", std::nullopt, 48000, 47, -20.5, -35.25, 48000.4,
                                std::nullopt),
                         window("systemAudio", defaultSystemOutput, 48000, 94, -12, -24.5, rate,
                                afterSwitch ? at44k : at48k),
                         window("systemAudio", tapOnly, 48000, 94, -160, -160, rate, tapAt44k)}));
            DeviceWatchEvent periodic = withContext(
                event("periodic"), afterSwitch ? devicesAfter : devicesBefore,
                {microphone(blocks), systemOutput(blocks, rate), tap(blocks, rate)}, 0.012);
            periodic.switchID = currentSwitch;
            if (second % 5 == 0) {
                periodic.outputProcesses = {{812, "com.microsoft.teams2"},
                                            {400, "org.mozilla.firefox"}};
            }
            journal.append(time, periodic);
            written += 2;
        }
        journal.append(86400,
                       withContext(event("stop"), devicesBefore,
                                   {microphone(1), systemOutput(1, 48000), tap(1, 48000)}, 0.02));
    }
};

long maximumResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak memory one summary adds, measured in a child process: the child starts with the
// parent's current resident size as its peak, so the growth is the summary's alone, whatever
// other benchmarks of this process reached before.
double summaryPeakGrowthMiB(const std::filesystem::path& directory) {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const long before = maximumResidentKiB();
        const auto lines = DeviceWatchSummary::lines(directory);
        const long growth = lines.empty() ? -1 : maximumResidentKiB() - before;
        const ssize_t written = ::write(channel[1], &growth, sizeof growth);
        _exit(written == sizeof growth ? 0 : 1);
    }
    close(channel[1]);
    long growth = -1;
    if (read(channel[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return static_cast<double>(growth) / 1024.0;
}

void BM_DeviceWatchSummaryOfADay(benchmark::State& state) {
    static const DayJournal journal;
    std::size_t reportLines = 0;
    for (auto _ : state) {
        const auto lines = DeviceWatchSummary::lines(journal.directory);
        reportLines = lines.size();
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["journal_lines"] = static_cast<double>(journalLines);
    state.counters["journal_MiB"] = static_cast<double>(journal.bytes) / (1024.0 * 1024.0);
    state.counters["report_lines"] = static_cast<double>(reportLines);
    state.counters["peak_growth_MiB"] = summaryPeakGrowthMiB(journal.directory);
}
BENCHMARK(BM_DeviceWatchSummaryOfADay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace talmeric
