// CPU cost of a device-watch observe run per minute, against a private PulseAudio daemon: the
// session with its four sources (the raw microphone, and the system audio pinned to the
// default output, pinned to the built-in speakers and following the default) drained every
// 5 ms, a tone playing into the speakers, and its journal written once a second. The cost is
// this process's CPU time (every thread: the sound-server connection, the capture callbacks,
// the session's queue, the device monitor) over a few seconds, scaled to one minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ProcessCPU.hpp"
#include "Support/CaptureProbe.hpp"
#include "Support/PulseAudioServer.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

constexpr auto observeDuration = std::chrono::seconds(10);

void BM_DeviceWatchObserveWithFourSources(benchmark::State& state) {
    testing::PulseAudioServer server;
    const auto hardware = PulseAudioHardware::makeForTesting(server.address());
    const testing::TemporaryDirectory folder;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(observeDuration).count() + 5;
    const auto tone = testing::makeTone(48000, 2, 1000, static_cast<double>(seconds), 0.25f);
    int run = 0;
    for (auto _ : state) {
        const auto dependencies = DeviceWatchObserveDependencies::over(*hardware);
        const auto file = folder.path() / ("events-" + std::to_string(run++) + ".jsonl");
        const auto journal = std::make_shared<DeviceWatchJournal>(file, HostClock::now());
        const auto session =
            DeviceWatchObserveSession::make(journal, dependencies, DeviceWatchMicMode::raw, [] {});
        const auto player = server.play("speakers", tone, 48000, 2, 50);
        session->queue().sync([&] { session->start(); });
        const double cpu = processCPUSeconds();
        std::this_thread::sleep_for(observeDuration);
        const double cost = processCPUSeconds() - cpu;
        dependencies.deviceMonitor->stop();
        session->queue().sync([&] { session->stop(); });
        const double runningSeconds = std::chrono::duration<double>(observeDuration).count();
        state.counters["cpu_ms_per_observe_minute"] = cost / runningSeconds * 60'000;
        // Four, or the figure is not the one wanted.
        std::ifstream lines(file);
        int started = 0;
        for (std::string line; std::getline(lines, line);) {
            started += line.find("\"event\":\"sourceStarted\"") != std::string::npos;
        }
        state.counters["sources"] = started;
    }
}
BENCHMARK(BM_DeviceWatchObserveWithFourSources)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace talmeric
