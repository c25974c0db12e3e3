// How late the 5 ms repeating timer fires on this machine: the drain of every recording
// rides on it, so its lateness bounds how far behind the writer's timeline may run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "TalmericPlatform/RepeatingTimer.hpp"
#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

void BM_RepeatingTimerLateness5ms(benchmark::State& state) {
    constexpr auto interval = std::chrono::milliseconds(5);
    const std::size_t firingCount = static_cast<std::size_t>(state.range(0)) * 200;  // 10 s
    for (auto _ : state) {
        SerialQueue queue("talmeric.benchmark");
        Semaphore done;
        std::vector<double> latenessMicros;
        latenessMicros.reserve(firingCount);
        const HostTime first = HostClock::now() + HostClock::fromNanos(5'000'000);
        std::size_t index = 0;
        RepeatingTimer timer(queue, [&] {
            const HostTime planned = first + index * HostClock::fromNanos(5'000'000);
            const HostTime now = HostClock::now();
            latenessMicros.push_back(now >= planned ? HostClock::toNanos(now - planned) / 1e3 : 0);
            // A firing skipped to keep the grid moves the plan on, as the timer does.
            index = (now - first) / HostClock::fromNanos(5'000'000) + 1;
            if (latenessMicros.size() == firingCount) done.signal();
        });
        timer.schedule(first, interval);
        done.wait();
        queue.sync([&] { timer.cancel(); });

        std::sort(latenessMicros.begin(), latenessMicros.end());
        state.counters["median_us"] = latenessMicros[latenessMicros.size() / 2];
        state.counters["p99_us"] = latenessMicros[latenessMicros.size() * 99 / 100];
        state.counters["max_us"] = latenessMicros.back();
        state.counters["firings"] = static_cast<double>(latenessMicros.size());
    }
}
BENCHMARK(BM_RepeatingTimerLateness5ms)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talmeric
