// Cost and quality of converting 44.1 kHz capture audio to the 48 kHz timeline: libsoxr at
// its high-quality setting (what SampleRateConverter uses) against libswresample at its
// default and at a high-quality setting.
//
// Method: each iteration converts one second of a 1 kHz sine in 1024-frame buffers (the
// microphone's buffer size), so the reported time (ns) is the cost per second of audio and
// x_realtime its inverse. The
// quality counters come from one untimed conversion of 4 s: a sine at 1 kHz (and one near
// the top of the passband, 15 kHz) is converted, a sinusoid of the exact output frequency
// is fitted to the steady middle of the output by least squares, and everything the fit
// leaves over (noise, images, distortion) is THD+N, in dB below the signal. Delay does not
// matter to the fit, so resamplers with and without delay compensation compare fairly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "TalmericPlatform/SampleRateConverter.hpp"
#include "TalmericPlatform/VariableRateResampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace talmeric {
namespace {

constexpr double inputRate = 44100;
constexpr double outputRate = 48000;
constexpr std::size_t bufferFrames = 1024;

using Convert = std::function<void(std::span<const float> input, std::vector<float>& output)>;
using MakeConverter = std::function<Convert()>;

std::vector<float> sine(double frequency, double rate, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    return samples;
}

// THD+N in dB: residual power after the least-squares fit of a·sin + b·cos + c, relative to
// the fitted sinusoid's power.
double thdPlusNoiseDecibels(std::span<const float> samples, double frequency, double rate) {
    const double step = 2 * std::numbers::pi * frequency / rate;
    // Normal equations for (a, b, c).
    double m[3][4] = {};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double basis[3] = {std::sin(step * static_cast<double>(i)),
                                 std::cos(step * static_cast<double>(i)), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * samples[i];
        }
    }
    for (int pivot = 0; pivot < 3; ++pivot) {
        for (int r = 0; r < 3; ++r) {
            if (r == pivot) continue;
            const double factor = m[r][pivot] / m[pivot][pivot];
            for (int c = 0; c < 4; ++c) m[r][c] -= factor * m[pivot][c];
        }
    }
    const double a = m[0][3] / m[0][0];
    const double b = m[1][3] / m[1][1];
    const double offset = m[2][3] / m[2][2];
    double residual = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double fitted = a * std::sin(step * static_cast<double>(i)) +
                              b * std::cos(step * static_cast<double>(i)) + offset;
        residual += (samples[i] - fitted) * (samples[i] - fitted);
    }
    const double signal = 0.5 * (a * a + b * b) * static_cast<double>(samples.size());
    return 10 * std::log10(residual / signal);
}

std::vector<float> convertInBuffers(const Convert& convert, std::span<const float> input) {
    std::vector<float> output;
    output.reserve(
        static_cast<std::size_t>(static_cast<double>(input.size()) * outputRate / inputRate) +
        4096);
    for (std::size_t start = 0; start < input.size(); start += bufferFrames) {
        convert(input.subspan(start, std::min(bufferFrames, input.size() - start)), output);
    }
    return output;
}

double measureQuality(const MakeConverter& make, double frequency) {
    const auto input = sine(frequency, inputRate, 4.0);
    const auto output = convertInBuffers(make(), input);
    // Skip the first and last half second: start-up and the filter's tail.
    const auto steady = std::span(output).subspan(24'000, output.size() - 48'000);
    return thdPlusNoiseDecibels(steady, frequency, outputRate);
}

void runConversionBenchmark(benchmark::State& state, const MakeConverter& make) {
    const auto input = sine(1000, inputRate, 1.0);
    Convert convert = make();
    std::vector<float> output;
    output.reserve(50'000);
    for (auto _ : state) {
        output.clear();
        for (std::size_t start = 0; start < input.size(); start += bufferFrames) {
            convert(std::span(input).subspan(start, std::min(bufferFrames, input.size() - start)),
                    output);
        }
        benchmark::DoNotOptimize(output.data());
    }
    // One iteration is one second of audio: the time columns are the cost per second.
    state.counters["x_realtime"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["thdn_1k_db"] = measureQuality(make, 1000);
    state.counters["thdn_15k_db"] = measureQuality(make, 15000);
}

MakeConverter soxrHighQuality() {
    return [] {
        std::shared_ptr<SampleRateConverter> converter =
            SampleRateConverter::make(inputRate, outputRate);
        return Convert([converter](std::span<const float> input, std::vector<float>& output) {
            converter->convert(input, output);
        });
    };
}

// libswresample, mono float; `options` are swresample's own AVOptions.
MakeConverter swresample(std::vector<std::pair<const char*, const char*>> options) {
    return [options] {
        SwrContext* context = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;  // 5.1 takes non-const layouts
        swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(outputRate), &mono,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(inputRate), 0, nullptr);
        for (const auto& [name, value] : options) av_opt_set(context, name, value, 0);
        swr_init(context);
        std::shared_ptr<SwrContext> owner(context, [](SwrContext* c) { swr_free(&c); });
        return Convert([owner](std::span<const float> input, std::vector<float>& output) {
            const int room = swr_get_out_samples(owner.get(), static_cast<int>(input.size()));
            const std::size_t start = output.size();
            output.resize(start + static_cast<std::size_t>(room));
            auto* out = reinterpret_cast<std::uint8_t*>(output.data() + start);
            const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
            const int produced =
                swr_convert(owner.get(), &out, room, &in, static_cast<int>(input.size()));
            output.resize(start + static_cast<std::size_t>(std::max(produced, 0)));
        });
    };
}

void BM_Convert44100To48000_SoxrHQ(benchmark::State& state) {
    runConversionBenchmark(state, soxrHighQuality());
}
BENCHMARK(BM_Convert44100To48000_SoxrHQ)->Unit(benchmark::kNanosecond);

void BM_Convert44100To48000_SwresampleDefault(benchmark::State& state) {
    runConversionBenchmark(state, swresample({}));
}
BENCHMARK(BM_Convert44100To48000_SwresampleDefault)->Unit(benchmark::kNanosecond);

// A longer, steeper filter: 64 taps per side at a higher Kaiser beta, cutoff near Nyquist.
void BM_Convert44100To48000_SwresampleHighQuality(benchmark::State& state) {
    runConversionBenchmark(state, swresample({{"filter_size", "64"},
                                              {"phase_shift", "14"},
                                              {"kaiser_beta", "12"},
                                              {"cutoff", "0.97"}}));
}
BENCHMARK(BM_Convert44100To48000_SwresampleHighQuality)->Unit(benchmark::kNanosecond);

// What a lane pays to take up a clock's drift: one second of 48 kHz audio in 1024-frame
// buffers through the variable-rate resampler at 100 ppm off (time per second of audio, per
// channel).
void BM_TakeUpDrift48000(benchmark::State& state) {
    std::vector<float> input(1024);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>(
            std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48'000));
    }
    VariableRateResampler resampler;
    resampler.setStep(1 + 100e-6);
    std::vector<float> output;
    output.reserve(2048);
    for (auto _ : state) {
        for (int buffer = 0; buffer < 47; ++buffer) {
            output.clear();
            resampler.process(input, output);
            benchmark::DoNotOptimize(output.data());
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TakeUpDrift48000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talmeric
