// The recording controller's drain tick under a live load: two sources deliver 10 ms chunks in
// real time (a 44.1 kHz microphone and 48 kHz system audio) into the real stereo writer and
// file for 60 s. Reported: CPU time per tick of the controller's queue plus the writer's queue
// (which runs every append the tick makes), the tick's own duration, and the longest gap
// between ticks as the controller logs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "Support/Subprocess.hpp"
#include "Support/SubstituteCaptureSource.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Writing/AEC3Processor.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {
namespace {

using testing::SubstituteCaptureSource;

// Nanoseconds a thread of this process has run, from the scheduler's accounting; 0 when there
// is no such thread.
std::uint64_t threadRunNanos(const std::string& threadName) {
    // Summed, because several threads may carry the same name. A thread that has already ended is
    // no longer listed, so its time drops out of later sums.
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // The kernel keeps at most 15 bytes of a thread's name and the comparison below is exact,
        // so a longer argument would match nothing. If a thread ends before its file is opened,
        // the name stays empty and the entry is skipped.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != threadName) continue;
        // The first field of schedstat is the time spent on a CPU in nanoseconds; the fields after
        // it are not read. A failed read adds 0.
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t runNanos = 0;
        schedstat >> runNanos;
        total += runNanos;
    }
    return total;
}

// Thread names are the last 15 bytes of the queue labels.
std::uint64_t drainThreadsRunNanos() {
    // Both sums are running totals since the threads began, so a caller measures a span by
    // subtracting two readings.
    return threadRunNanos("ding-controller") + threadRunNanos("c.stereo-writer");
}

// The stereo writer, timing each drain tick: a tick checks the writer's health first and last.
class TickTimingWriter final : public CaptureWriting {
  public:
    explicit TickTimingWriter(std::shared_ptr<StereoWriter> inner) : inner_(std::move(inner)) {}

    // Returns a copy taken under the lock, so the caller can sort it while the controller's queue
    // may still be adding ticks.
    std::vector<double> tickMicros() const {
        std::lock_guard lock(mutex_);
        return tickMicros_;
    }

    std::optional<std::string> echoCancellationFailure() const override {
        return inner_->echoCancellationFailure();
    }
    double pause(HostTime hostTime) override { return inner_->pause(hostTime); }
    double resume(HostTime hostTime) override { return inner_->resume(hostTime); }
    void setLeftMuted(bool muted, HostTime hostTime) override {
        inner_->setLeftMuted(muted, hostTime);
    }
    void appendLeft(const PCMBuffer& buffer, HostTime hostTime) override {
        inner_->appendLeft(buffer, hostTime);
    }
    void appendRight(const PCMBuffer& buffer, HostTime hostTime) override {
        inner_->appendRight(buffer, hostTime);
    }
    void advanceTimeline(HostTime hostTime) override { inner_->advanceTimeline(hostTime); }
    void resetLeftStream() override { inner_->resetLeftStream(); }
    void resetRightStream() override { inner_->resetRightStream(); }
    // Calls are taken in pairs: the first stores the start, the second records the duration and
    // clears it. Calls at 0, 300, 5000 and 5200 µs give ticks of 300 and 200 µs. A single unpaired
    // call would shift the pairing, and the gaps between ticks would be recorded instead.
    void checkHealth() override {
        const HostTime now = HostClock::now();
        if (!tickStart_) {
            tickStart_ = now;
        } else {
            // Only the vector is shared with tickMicros(), so the lock is not held while the inner
            // writer runs.
            std::lock_guard lock(mutex_);
            tickMicros_.push_back(static_cast<double>(HostClock::toNanos(now - *tickStart_)) / 1e3);
            tickStart_.reset();
        }
        // Runs after the clock was read, so a tick's duration includes its first health check but
        // not its last.
        inner_->checkHealth();
    }
    WriterReport finish(HostTime stopHostTime) override { return inner_->finish(stopHostTime); }

  private:
    const std::shared_ptr<StereoWriter> inner_;
    std::optional<HostTime> tickStart_;  // the controller's queue only
    mutable std::mutex mutex_;
    std::vector<double> tickMicros_;  // guarded by mutex_
};

// One source's sine, handed out 10 ms at a time.
struct Tone {
    double sampleRate;
    double frequency;
    // Runs on across chunks, so the sine continues without a jump in phase at each chunk border.
    std::int64_t frame = 0;

    std::vector<float> next() {
        // A hundredth of a second: 441 samples at 44.1 kHz, 480 at 48 kHz.
        std::vector<float> chunk(static_cast<std::size_t>(std::llround(sampleRate / 100)));
        for (auto& sample : chunk) {
            sample = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency *
                                                       static_cast<double>(frame++) / sampleRate));
        }
        return chunk;
    }
};

// Searches the newest 512 log lines backwards, so the recording that ended last wins over earlier
// runs in the same process. Gives -1 when no line has the key. It has to be called after the
// controller's stop, as the line reports a recording's end.
double loggedMaximumTickIntervalMs() {
    const std::string key = "recording ended maxDrainTickIntervalMs=";
    const auto lines = RotatingLogStore::shared()->tail(512);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto position = line->find(key);
        if (position != std::string::npos) return std::stod(line->substr(position + key.size()));
    }
    return -1;
}

void BM_RecordingControllerDrainTick(benchmark::State& state) {
    const bool echoCancellation = state.range(0) != 0;
    const auto seconds = static_cast<int>(state.range(1));
    for (auto _ : state) {
        testing::TemporaryDirectory directory;
        const auto microphone = std::make_shared<SubstituteCaptureSource>(4096, 1024);
        const auto systemTap = std::make_shared<SubstituteCaptureSource>(4096, 1024);
        std::shared_ptr<TickTimingWriter> writer;
        RecordingDependencies dependencies;
        dependencies.makeMicrophone = [&](std::optional<AudioObjectID>) { return microphone; };
        dependencies.makeSystemTap = [&] { return systemTap; };
        dependencies.makeWriter = [&](const std::filesystem::path& url, HostTime startHostTime,
                                      AlignedBlockHandler handler) {
            StereoWriter::EchoProcessorFactory echo;
            if (echoCancellation) echo = [] { return std::make_unique<AEC3Processor>(); };
            writer = std::make_shared<TickTimingWriter>(
                StereoWriter::make({.url = url,
                                    .startHostTime = startHostTime,
                                    .holdbackSeconds = 2.0,
                                    .maximumPendingFrames = 144000,
                                    .alignedBlockHandler = std::move(handler),
                                    .echoProcessorFactory = std::move(echo)}));
            return writer;
        };
        dependencies.hostTime = [] { return HostClock::now(); };
        dependencies.defaultInputAvailability = [] {
            return DefaultInputAvailability{true, 7, std::nullopt};
        };
        dependencies.fallbackMicrophoneDeviceID = [] { return std::optional<AudioObjectID>(); };
        dependencies.builtInMicrophoneAvailability = [](AudioObjectID) {
            return BuiltInMicrophoneAvailability::available();
        };
        dependencies.builtInMicrophoneDeviceID = [] { return std::optional<AudioObjectID>(); };
        const auto controller = RecordingController::make(
            [&](const UUID& id) { return directory.path() / (id.uuidString() + ".m4a"); },
            [&] { return dependencies; });

        const UUID id = controller->start(RecordingOrigin::manual);
        const std::uint64_t runBefore = drainThreadsRunNanos();
        Tone microphoneTone{44100, 440};
        Tone systemTone{48000, 1000};
        const HostTime base = HostClock::now();
        const int chunkCount = seconds * 100;
        for (int chunk = 0; chunk < chunkCount; ++chunk) {
            const HostTime captured = base + HostClock::fromNanos(10'000'000ull * chunk);
            // A chunk is handed over once its last sample was captured.
            std::this_thread::sleep_until(
                HostClock::toSteadyClock(captured + HostClock::fromNanos(10'000'000)));
            microphone->deliver(captured, 44100, microphoneTone.next());
            systemTap->deliver(captured, 48000, systemTone.next());
        }
        const std::uint64_t runAfter = drainThreadsRunNanos();
        const StopResult result = controller->stop(id);

        auto ticks = writer->tickMicros();
        std::sort(ticks.begin(), ticks.end());
        const double tickCount = static_cast<double>(ticks.size());
        state.counters["ticks"] = tickCount;
        state.counters["cpu_us_per_tick"] =
            static_cast<double>(runAfter - runBefore) / 1e3 / std::max(1.0, tickCount);
        state.counters["tick_p50_us"] = ticks.empty() ? 0 : ticks[ticks.size() / 2];
        state.counters["tick_p99_us"] = ticks.empty() ? 0 : ticks[ticks.size() * 99 / 100];
        state.counters["tick_max_us"] = ticks.empty() ? 0 : ticks.back();
        state.counters["max_tick_interval_ms"] = loggedMaximumTickIntervalMs();
        state.counters["late_frames"] = static_cast<double>(result.statistics.lateFrames());
        state.counters["overflows"] = static_cast<double>(
            result.statistics.microphoneOverflowCount + result.statistics.systemOverflowCount);
    }
}
BENCHMARK(BM_RecordingControllerDrainTick)
    ->ArgNames({"aec3", "seconds"})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talmeric
