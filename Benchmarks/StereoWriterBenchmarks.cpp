// Offline throughput of the whole stereo writer: a 44.1 kHz microphone and 48 kHz system
// audio, resampling, alignment, AEC3 echo cancellation, AAC encoding and the file.
#include <benchmark/benchmark.h>
#include <time.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ProcessCPU.hpp"
#include "TalmericCapture/Writing/AEC3Processor.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {
namespace {

constexpr double audioSeconds = 60;
// A fixed start in nanoseconds, independent of the real clock, so every run feeds the same
// timestamps.
constexpr HostTime startHostTime = 1'000'000'000'000;

// Speech-band noise with a slow tone on top, different on each channel.
std::vector<float> makeSignal(double sampleRate, double frequency, std::uint32_t seed) {
    std::vector<float> samples(static_cast<std::size_t>(audioSeconds * sampleRate));
    std::uint32_t state = seed;
    float lowPass = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same noise in each run
        // and results stay comparable.
        state = state * 1'664'525u + 1'013'904'223u;
        // The upper 24 bits fit a float exactly; dividing by 2^24 and subtracting a half gives
        // values from -0.5 up to but not including 0.5.
        const float noise = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
        // A one-pole low-pass: each step moves a fifth of the way to the new noise value, which
        // damps the high frequencies.
        lowPass += 0.2f * (noise - lowPass);
        samples[i] = 0.2f * lowPass +
                     0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                        static_cast<double>(i) / sampleRate));
    }
    return samples;
}

// Copies the samples into a new mono buffer. The caller must keep first + count within the signal,
// as nothing here checks it.
std::unique_ptr<PCMBuffer> chunk(const std::vector<float>& samples, std::size_t first,
                                 std::size_t count, double sampleRate) {
    auto buffer = PCMBuffer::make(*AudioFormat::makeFloat(sampleRate, 1, false),
                                  static_cast<std::uint32_t>(count));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first),
              samples.begin() + static_cast<std::ptrdiff_t>(first + count),
              buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    return buffer;
}

// Computed from the frame index and not by adding up chunk lengths, so rounding errors do not
// accumulate. Frame 1024 at 44.1 kHz lies 23,219,955 ns after the start.
HostTime hostTimeOf(std::size_t frame, double sampleRate) {
    return startHostTime +
           static_cast<HostTime>(std::llround(static_cast<double>(frame) / sampleRate * 1e9));
}

// One minute of audio per iteration, fed as fast as the writer takes it. The writer may
// queue the whole minute while the encoder catches up; the finish waits for it.
void BM_StereoWriterOfflineThroughput(benchmark::State& state) {
    const bool echoCancellation = state.range(0) != 0;
    const auto microphone = makeSignal(44'100, 220, 1);
    const auto system = makeSignal(48'000, 330, 2);
    const auto directory = std::filesystem::temp_directory_path() /
                           ("talmeric-writer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);

    double wallSeconds = 0;
    double cpuSeconds = 0;
    int iteration = 0;
    for (auto _ : state) {
        const auto path = directory / ("bench-" + std::to_string(iteration++) + ".m4a");
        std::filesystem::remove(path);
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = processCPUSeconds();

        StereoWriter::EchoProcessorFactory factory;
        if (echoCancellation) factory = [] { return std::make_unique<AEC3Processor>(); };
        const auto writer = StereoWriter::make(
            {.url = path,
             .startHostTime = startHostTime,
             .holdbackSeconds = 2.0,
             .maximumPendingFrames = static_cast<std::int64_t>((audioSeconds + 10) * 48'000),
             .finishTimeout = std::chrono::seconds(120),
             .echoProcessorFactory = factory});
        std::size_t left = 0;
        std::size_t right = 0;
        while (left + 1024 <= microphone.size() || right + 480 <= system.size()) {
            const bool leftFirst = left + 1024 <= microphone.size() &&
                                   (right + 480 > system.size() ||
                                    hostTimeOf(left, 44'100) <= hostTimeOf(right, 48'000));
            if (leftFirst) {
                writer->appendLeft(*chunk(microphone, left, 1024, 44'100),
                                   hostTimeOf(left, 44'100));
                left += 1024;
            } else {
                writer->appendRight(*chunk(system, right, 480, 48'000), hostTimeOf(right, 48'000));
                right += 480;
            }
        }
        const auto report =
            writer->finish(startHostTime + static_cast<HostTime>(audioSeconds * 1e9));
        benchmark::DoNotOptimize(report);

        cpuSeconds += processCPUSeconds() - cpuStart;
        wallSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(directory);

    const double audio = audioSeconds * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = audio / wallSeconds;
    state.counters["cpu_s_per_audio_min"] = cpuSeconds / (audio / 60);
}
BENCHMARK(BM_StereoWriterOfflineThroughput)
    ->ArgName("aec3")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
}  // namespace talmeric
