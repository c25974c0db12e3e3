// Cost of one poll of the microphone-activity monitor, as `--watch-mic` makes it every
// second, against a private PulseAudio daemon with 20 clients recording the microphone: the
// process list and, for each client, its pid, identifier, input state and input devices,
// read from the sound-server layer's cached state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Support/PulseAudioServer.hpp"
#include "TalmericCapture/Activity/MicActivityMonitor+AudioHardwareReader.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

constexpr std::size_t clientCount = 20;

struct TwentyClients {
    testing::PulseAudioServer server;
    std::vector<std::unique_ptr<testing::Subprocess>> clients;
    std::shared_ptr<PulseAudioHardware> hardware;

    TwentyClients() {
        for (std::size_t index = 0; index < clientCount; ++index) {
            testing::Subprocess::Options options;
            options.environment = server.environment();
            options.environment["PULSE_PROP"] =
                "application.process.binary=client" + std::to_string(index);
            clients.push_back(std::make_unique<testing::Subprocess>(
                testing::findProgram("parec"),
                std::vector<std::string>{"--device=internal-mic", "/dev/null"}, options));
        }
        hardware = PulseAudioHardware::makeForTesting(server.address());
        hardware->waitForState(
            [](const PulseAudioServerState& state) {
                std::size_t recording = 0;
                for (const auto& entry : state.processes) recording += entry.second.isRunningInput;
                return recording >= clientCount;
            },
            std::chrono::seconds(30));
    }

    static TwentyClients& shared() {
        static TwentyClients fixture;
        return fixture;
    }
};

void BM_MicActivityPollWithTwentyClients(benchmark::State& state) {
    auto& fixture = TwentyClients::shared();
    const MicActivityMonitor monitor(
        std::make_shared<MicActivityMonitor::AudioHardwareReader>(*fixture.hardware), ::getpid());
    std::size_t recording = 0;
    for (auto _ : state) {
        const auto processes = monitor.poll(true, false);
        recording = static_cast<std::size_t>(
            std::count_if(processes.begin(), processes.end(),
                          [](const auto& each) { return each.isRunningInput; }));
        benchmark::DoNotOptimize(processes.data());
    }
    state.counters["recordingClients"] = static_cast<double>(recording);
}
BENCHMARK(BM_MicActivityPollWithTwentyClients)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talmeric
