// Cost of one ring write and one ring read of a 480-frame chunk (10 ms at 48 kHz).
//
// Method: a single write or read is a few tens of nanoseconds, too short to time one at a
// time and too short for PauseTiming around a drain. Each iteration therefore times a whole
// batch — `capacity` writes into an empty ring, or `capacity` reads out of a full one — with
// the steady clock (manual time), and fills or drains the ring untimed between batches. The
// per_write and per_read counters divide the timed batches by the operations in them; the
// two clock reads per batch add well under a nanosecond to each operation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "TalmericCapture/Capture/AudioChunkRing.hpp"

namespace {

using talmeric::AudioChunkRing;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t chunkFrames = 480;
constexpr std::int64_t ringCapacity = 128;  // the microphone's ring holds 128 chunks

void setPerOperationCounter(benchmark::State& state, const char* name) {
    state.counters[name] = benchmark::Counter(
        static_cast<double>(ringCapacity),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RingWrite480(benchmark::State& state) {
    AudioChunkRing ring(ringCapacity, chunkFrames);
    const std::vector<float> chunk(chunkFrames, 0.25f);
    std::vector<float> destination(chunkFrames);
    talmeric::HostTime hostTime = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < ringCapacity; ++i) {
            benchmark::DoNotOptimize(ring.write(chunk, hostTime += 10'000'000, 48'000));
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        while (ring.read(destination)) {
        }
    }
    setPerOperationCounter(state, "per_write");
    if (ring.overflowCount() != 0) state.SkipWithError("the ring overflowed");
}
BENCHMARK(BM_RingWrite480)->UseManualTime();

void BM_RingRead480(benchmark::State& state) {
    AudioChunkRing ring(ringCapacity, chunkFrames);
    const std::vector<float> chunk(chunkFrames, 0.25f);
    std::vector<float> destination(chunkFrames);
    talmeric::HostTime hostTime = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < ringCapacity; ++i) {
            ring.write(chunk, hostTime += 10'000'000, 48'000);
        }
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < ringCapacity; ++i) {
            benchmark::DoNotOptimize(ring.read(destination));
            benchmark::ClobberMemory();
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    setPerOperationCounter(state, "per_read");
    if (ring.overflowCount() != 0) state.SkipWithError("the ring overflowed");
}
BENCHMARK(BM_RingRead480)->UseManualTime();

}  // namespace
