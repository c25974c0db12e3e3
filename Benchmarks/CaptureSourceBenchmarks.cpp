// CPU cost of each capture source per minute of capture, against a private PulseAudio daemon:
// the microphone (a 48 kHz stereo virtual source) and the system tap (the default sink's
// monitor while a tone plays into it). The cost is this process's CPU time (every thread:
// the sound-server connection's main loop, the real-time callbacks, the reader) over a few
// seconds of capture, scaled to one minute; the idle connection is the baseline.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "ProcessCPU.hpp"
#include "Support/PulseAudioServer.hpp"
#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Capture/PulseAudioMicInputBackend.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

constexpr auto captureDuration = std::chrono::seconds(5);

struct CaptureFixture {
    testing::PulseAudioServer server{[] {
        testing::PulseAudioServer::Configuration configuration;
        configuration.sinks = {{"speakers", "Speakers", 48000, 2, {}}};
        configuration.sources = {{"mic", "Microphone", 48000, 440, {}}};
        configuration.defaultSink = "speakers";
        configuration.defaultSource = "mic";
        return configuration;
    }()};
    std::shared_ptr<PulseAudioHardware> hardware =
        PulseAudioHardware::makeForTesting(server.address());

    static CaptureFixture& shared() {
        static CaptureFixture fixture;
        return fixture;
    }
};

// Drains `source` like the recording's reader for `captureDuration`; returns the seconds of
// audio read (less than the duration: the first chunks wait until their timing settles).
double drain(CaptureSource& source) {
    std::vector<float> buffer(static_cast<std::size_t>(source.frameCapacity()));
    double seconds = 0;
    const auto end = std::chrono::steady_clock::now() + captureDuration;
    while (std::chrono::steady_clock::now() < end) {
        while (const auto chunk = source.read(buffer)) {
            seconds += static_cast<double>(chunk->frameCount) / chunk->sampleRate;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seconds;
}

// CPU seconds spent while the source ran for `captureDuration`, per minute of running.
void report(benchmark::State& state, double cpuSeconds, double capturedSeconds,
            std::int64_t overflows) {
    const double runningSeconds = std::chrono::duration<double>(captureDuration).count();
    state.counters["cpu_ms_per_capture_minute"] = cpuSeconds / runningSeconds * 60'000;
    state.counters["captured_s"] = capturedSeconds;
    state.counters["overflows"] = static_cast<double>(overflows);
}

void BM_IdleConnectionBaseline(benchmark::State& state) {
    auto& fixture = CaptureFixture::shared();
    (void)fixture;
    for (auto _ : state) {
        const double cpu = processCPUSeconds();
        std::this_thread::sleep_for(captureDuration);
        report(state, processCPUSeconds() - cpu, 0, 0);
    }
}
BENCHMARK(BM_IdleConnectionBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MicInputCapture(benchmark::State& state) {
    auto& fixture = CaptureFixture::shared();
    for (auto _ : state) {
        MicInput mic(false, std::nullopt,
                     std::make_shared<PulseAudioMicInputBackend>(*fixture.hardware));
        mic.start();
        const double cpu = processCPUSeconds();
        const double seconds = drain(mic);
        const double cost = processCPUSeconds() - cpu;
        mic.stopCapture();
        report(state, cost, seconds, mic.overflowCount());
    }
}
BENCHMARK(BM_MicInputCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemTapCapture(benchmark::State& state) {
    auto& fixture = CaptureFixture::shared();
    // A tone for longer than the capture, so the sink is never idle (an idle sink's monitor
    // may be suspended and deliver nothing).
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(captureDuration).count() + 3;
    std::vector<float> tone(static_cast<std::size_t>(2 * 48000 * seconds));
    for (std::size_t frame = 0; frame < tone.size() / 2; ++frame) {
        tone[2 * frame] = tone[2 * frame + 1] =
            static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * frame / 48000.0));
    }
    for (auto _ : state) {
        auto tap = SystemTap::make(*fixture.hardware, AggregateComposition::defaultSystemOutput());
        const auto player = fixture.server.play("speakers", tone, 48000, 2);
        tap->start();
        const double cpu = processCPUSeconds();
        const double captured = drain(*tap);
        const double cost = processCPUSeconds() - cpu;
        tap->stopCapture();
        report(state, cost, captured, tap->overflowCount());
    }
}
BENCHMARK(BM_SystemTapCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talmeric
