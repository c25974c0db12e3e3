// Cost of reading the devices through the sound-server layer against a private PulseAudio
// daemon: one `describeDevice` (one snapshot of the layer's state) and one full
// `AudioDeviceMonitor::snapshot()` (three default reads and three descriptions, entered
// through the monitor's queue). Neither waits for the server: the layer answers from the
// state the main loop keeps, so these are the costs every device event pays.
#include <benchmark/benchmark.h>

#include <memory>

#include "Support/PulseAudioServer.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitor.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

// One daemon and one connection for all benchmarks of this file.
struct SoundServerFixture {
    testing::PulseAudioServer server;
    std::shared_ptr<PulseAudioHardware> hardware =
        PulseAudioHardware::makeForTesting(server.address());
    AudioDeviceMonitorAPI api = AudioDeviceMonitorAPI::over(*hardware);

    static SoundServerFixture& shared() {
        static SoundServerFixture fixture;
        return fixture;
    }
};

void BM_DescribeDevice(benchmark::State& state) {
    auto& fixture = SoundServerFixture::shared();
    const AudioObjectID device = fixture.api.defaultDevice(AudioSelector::defaultOutputDevice);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.api.describeDevice(device));
    }
}
BENCHMARK(BM_DescribeDevice)->Unit(benchmark::kMicrosecond);

void BM_MonitorSnapshot(benchmark::State& state) {
    auto& fixture = SoundServerFixture::shared();
    const auto monitor = AudioDeviceMonitor::make(fixture.api);
    monitor->start([](const AudioDeviceMonitor::Event&) {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitor->snapshot());
    }
    monitor->stop();
}
BENCHMARK(BM_MonitorSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talmeric
