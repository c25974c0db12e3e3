// How the echo canceller opens a call, offline: an EchoProgram (the far end talking from
// 1.5 s on, the near end talking over it from 2 s on, Tests/Support/EchoProgram.hpp) goes
// through the writer's echo stage exactly as the recorder's timeline would hand it over,
// and is judged per half second as the end-to-end tests judge a recorded file
// (Tests/Support/EchoWindows.hpp).
//
// BM_EchoOpening/path/tuning/warmUp:
//   path   0 no echo (a headset), 1 fixed 5 ms -10 dB, 2 fixed 40 ms -10 dB,
//          3 fixed 150 ms -10 dB, 4 fixed 150 ms -6 dB
//   tuning 0 the library's own configuration, 1 the recorder's (talmeric_aec3_recorder_tuning)
//   warmUp 0 the opening processed once, 1 with the stage's warm-up pass over it
// Counters (dB): erleMin and erleMedian over far-end-only windows from 1.5 s after the far
// end starts (erleFirst5sMin: those of the first 5 s), nearMin and nearMedian the near end's
// level change where it talks (0 is kept), nearFirst5sMin the same in the first 5 s.
//
// BM_EchoAlignments/path/tuning: the same call started at ten different points of the
// canceller's 4 ms blocks and the writer's 10 ms frames (0 to 1 s of silence more before it),
// as a recorded call starts anywhere. The user's worst window depends on it by up to 6 dB.
// Counters (dB): nearWorst the worst window of all ten, nearMedianWorst the median of the ten
// calls' worst windows, erleWorst the worst far-end-only window from 1.5 s on.
//
// BM_EchoReset/path/mode: the stage reset 7 s after the far end starts, just before the user
// talks, with a new processor (mode 0), a new one that warms up (1), or the processor kept and
// only its partial frame flushed (2); counters over the windows from there to 4 s later.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "CTalmericAEC3/AEC3.h"
#include "Support/DecodedAudio.hpp"
#include "Support/EchoProgram.hpp"
#include "Support/EchoStageRun.hpp"
#include "Support/EchoWindows.hpp"
#include "TalmericCapture/Writing/AEC3Processor.hpp"
#include "TalmericCapture/Writing/EchoCancellationStage.hpp"

namespace talmeric {
namespace {

using testing::EchoPath;
using testing::EchoProgram;
using testing::EchoWindows;

EchoPath pathNumber(std::int64_t number) {
    switch (number) {
        case 0:
            return {EchoPath::Kind::none, 0, 0};
        case 1:
            return {EchoPath::Kind::fixed, 0.005, -10};
        case 2:
            return {EchoPath::Kind::fixed, 0.040, -10};
        case 3:
            return {EchoPath::Kind::fixed, 0.150, -10};
        default:
            return {EchoPath::Kind::fixed, 0.150, -6};
    }
}

// 0: the library's own configuration, 1: the recorder's.
TalmericAEC3Tuning tuningNumber(std::int64_t number) {
    TalmericAEC3Tuning tuning;
    if (number == 0) {
        talmeric_aec3_library_tuning(&tuning);
    } else {
        talmeric_aec3_recorder_tuning(&tuning);
    }
    return tuning;
}

// The program through an echo stage, in the writer's 480-frame blocks: the decoded file a
// recorder with a still timeline would write. `resetFrame`: where the stage gets a new
// processor (a source replaced), or, with `keepProcessor`, is only flushed.
testing::DecodedAudio processed(const EchoProgram& program, const TalmericAEC3Tuning& tuning,
                                bool warmUp, std::int64_t resetFrame = -1,
                                bool keepProcessor = false) {
    EchoCancellationStage stage([tuning] { return std::make_unique<AEC3Processor>(tuning); },
                                warmUp ? EchoCancellationStage::defaultWarmUpFrames : 0);
    return testing::throughEchoStage(
        program, stage, [&](std::int64_t first, const EchoCancellationStage::Emit& emit) {
            if (first != resetFrame) return;
            if (keepProcessor) {
                stage.flush(emit);
            } else {
                stage.reset(emit);
            }
        });
}

void BM_EchoOpening(benchmark::State& state) {
    const EchoPath path = pathNumber(state.range(0));
    const TalmericAEC3Tuning tuning = tuningNumber(state.range(1));
    const bool warmUp = state.range(2) != 0;
    state.SetLabel(path.name());
    const auto program = EchoProgram::make(14, path);
    for (auto _ : state) {
        const auto windows = EchoWindows::of(processed(program, tuning, warmUp), program);
        const auto erle = EchoWindows::between(windows.erle, 1.5);
        const auto erleFirst = EchoWindows::between(windows.erle, 1.5, 5);
        const auto nearFirst = EchoWindows::between(windows.nearEnd, 0, 5);
        state.counters["erleMin"] = EchoWindows::minimum(erle);
        state.counters["erleFirst5sMin"] = EchoWindows::minimum(erleFirst);
        state.counters["erleMedian"] = EchoWindows::median(erle);
        state.counters["nearMin"] = EchoWindows::minimum(windows.nearEnd);
        state.counters["nearFirst5sMin"] = EchoWindows::minimum(nearFirst);
        state.counters["nearMedian"] = EchoWindows::median(windows.nearEnd);
    }
}
BENCHMARK(BM_EchoOpening)
    ->ArgNames({"path", "tuning", "warmUp"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_EchoAlignments(benchmark::State& state) {
    const EchoPath path = pathNumber(state.range(0));
    const TalmericAEC3Tuning tuning = tuningNumber(state.range(1));
    state.SetLabel(path.name());
    const auto program = EchoProgram::make(14, path);
    for (auto _ : state) {
        std::vector<double> worstWindows;
        double erleWorst = 1e9;
        for (const std::size_t silence :
             {0, 111, 480, 2345, 4800, 9600, 14400, 20160, 24000, 48000}) {
            EchoProgram later = program;
            later.microphone.insert(later.microphone.begin(), silence, 0.0f);
            later.farEnd.insert(later.farEnd.begin(), silence, 0.0f);
            const auto windows = EchoWindows::of(processed(later, tuning, true), program);
            worstWindows.push_back(EchoWindows::minimum(windows.nearEnd));
            const auto erle = EchoWindows::between(windows.erle, 1.5);
            if (!erle.empty()) erleWorst = std::min(erleWorst, EchoWindows::minimum(erle));
        }
        std::sort(worstWindows.begin(), worstWindows.end());
        state.counters["nearWorst"] = worstWindows.front();
        state.counters["nearMedianWorst"] = worstWindows[worstWindows.size() / 2];
        if (path.kind != EchoPath::Kind::none) state.counters["erleWorst"] = erleWorst;
    }
}
BENCHMARK(BM_EchoAlignments)
    ->ArgNames({"path", "tuning"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_EchoReset(benchmark::State& state) {
    const EchoPath path = pathNumber(state.range(0));
    TalmericAEC3Tuning tuning;
    talmeric_aec3_recorder_tuning(&tuning);
    const std::int64_t mode = state.range(1);
    state.SetLabel(path.name());
    const auto program = EchoProgram::make(14, path);
    constexpr double resetSeconds = 7;
    const auto resetFrame = program.farEndStartFrame() +
                            static_cast<std::int64_t>(resetSeconds * EchoProgram::sampleRate);
    for (auto _ : state) {
        const auto windows = EchoWindows::of(
            processed(program, tuning, mode == 1, resetFrame - resetFrame % 480, mode == 2),
            program);
        const auto erle = EchoWindows::between(windows.erle, resetSeconds, resetSeconds + 4);
        const auto nearEnd = EchoWindows::between(windows.nearEnd, resetSeconds, resetSeconds + 4);
        state.counters["erleMin"] = EchoWindows::minimum(erle);
        state.counters["nearMin"] = EchoWindows::minimum(nearEnd);
    }
}
BENCHMARK(BM_EchoReset)
    ->ArgNames({"path", "mode"})
    ->ArgsProduct({{0, 2, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A steady near-end tone (440 Hz, -20 dBFS) under a far-end tone of another pitch (1 kHz,
// -10 dBFS, from 1.5 s on) with no echo path: counter toneMin is the worst change of the near
// end's tone per half second (0 dB: kept).
void BM_EchoOpeningTones(benchmark::State& state) {
    const TalmericAEC3Tuning tuning = tuningNumber(state.range(0));
    const bool warmUp = state.range(1) != 0;
    constexpr int rate = EchoProgram::sampleRate;
    const std::size_t total = 12 * rate;
    EchoProgram program;
    program.farEnd.assign(total, 0.0f);
    program.microphone.assign(total, 0.0f);
    for (std::size_t t = 0; t < total; ++t) {
        const double seconds = static_cast<double>(t) / rate;
        program.microphone[t] = static_cast<float>(0.1 * std::sin(2 * M_PI * 440 * seconds));
        if (seconds >= 1.5) {
            program.farEnd[t] = static_cast<float>(0.316 * std::sin(2 * M_PI * 1000 * seconds));
        }
    }
    for (auto _ : state) {
        const auto audio = processed(program, tuning, warmUp);
        double worst = 0;
        for (std::size_t start = 0; start + rate / 2 <= total; start += rate / 2) {
            const auto in = testing::toneAmplitude(
                std::span<const float>(program.microphone).subspan(start, rate / 2), rate, 440);
            const auto out = testing::toneAmplitude(
                std::span<const float>(audio.channels[0]).subspan(start, rate / 2), rate, 440);
            const double change = 20 * std::log10(std::max(out, 1e-9) / in);
            worst = std::min(worst, change);
        }
        state.counters["toneMin"] = worst;
    }
}
BENCHMARK(BM_EchoOpeningTones)
    ->ArgNames({"tuning", "warmUp"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// What the canceller's own estimate of the echo path says per second of the far end (printed):
// ERL, ERLE and delay. path as for BM_EchoOpening; 5: a headset's faint leak (5 ms, -40 dB).
void BM_EchoPathEstimate(benchmark::State& state) {
    const EchoPath path = state.range(0) == 5 ? EchoPath{EchoPath::Kind::fixed, 0.005, -40}
                                              : pathNumber(state.range(0));
    state.SetLabel(path.name());
    const auto program = EchoProgram::make(14, path);
    for (auto _ : state) {
        TalmericAEC3* handle = nullptr;
        talmeric_aec3_create(TALMERIC_AEC3_SAMPLE_RATE, TALMERIC_AEC3_CHANNEL_COUNT, &handle);
        std::vector<float> output(480);
        const auto total = static_cast<std::int64_t>(program.farEnd.size());
        for (std::int64_t first = 0; first + 480 <= total; first += 480) {
            talmeric_aec3_process_reverse(handle, program.farEnd.data() + first, 480);
            talmeric_aec3_process_capture(handle, program.microphone.data() + first, output.data(),
                                          480);
            if ((first / 480) % 50 == 49) {
                TalmericAEC3EchoPathEstimate estimate{-1, -1, -1};
                talmeric_aec3_echo_path_estimate(handle, &estimate);
                std::fprintf(stderr, "%s t=%.1f erl=%.1f erle=%.1f delay=%d\n", path.name().c_str(),
                             static_cast<double>(first + 480) / 48000, estimate.echo_return_loss_db,
                             estimate.echo_return_loss_enhancement_db, estimate.delay_ms);
            }
        }
        talmeric_aec3_destroy(handle);
    }
}
BENCHMARK(BM_EchoPathEstimate)
    ->ArgNames({"path"})
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// What 100 ppm between the far end's device and the microphone's costs, the way the writer's
// lane absorbs it today (a frame dropped from the reference every 10,000) against a smooth
// drift of the same size (the echo's copy resampled). mode 0: no drift, 1: smooth, 2: steps.
void BM_EchoLaneSteps(benchmark::State& state) {
    EchoPath path = pathNumber(state.range(0));
    const std::int64_t mode = state.range(1);
    if (mode == 1) path.driftPPM = 100;
    state.SetLabel(path.name() + (mode == 2 ? " with steps" : ""));
    auto program = EchoProgram::make(14, path);
    if (mode == 2) {
        std::vector<float> stepped;
        stepped.reserve(program.farEnd.size());
        const auto start = static_cast<std::size_t>(program.farEndStartFrame());
        for (std::size_t t = 0; t < program.farEnd.size(); ++t) {
            if (t > start && (t - start) % 10'000 == 0) continue;
            stepped.push_back(program.farEnd[t]);
        }
        stepped.resize(program.farEnd.size(), 0.0f);
        program.farEnd = std::move(stepped);
    }
    TalmericAEC3Tuning tuning;
    talmeric_aec3_recorder_tuning(&tuning);
    for (auto _ : state) {
        const auto windows = EchoWindows::of(processed(program, tuning, true), program);
        const auto erle = EchoWindows::between(windows.erle, 1.5);
        state.counters["erleMin"] = EchoWindows::minimum(erle);
        state.counters["erleMedian"] = EchoWindows::median(erle);
        state.counters["nearMin"] = EchoWindows::minimum(windows.nearEnd);
        state.counters["nearMedian"] = EchoWindows::median(windows.nearEnd);
        std::fprintf(stderr, "%s: erle%s near%s\n", path.name().c_str(),
                     EchoWindows::describe(windows.erle).c_str(),
                     EchoWindows::describe(windows.nearEnd).c_str());
    }
}
BENCHMARK(BM_EchoLaneSteps)
    ->ArgNames({"path", "mode"})
    ->ArgsProduct({{2, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace talmeric
