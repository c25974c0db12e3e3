// Capture-time accuracy and cost of the sound-server layer's capture streams against a
// private PulseAudio daemon.
//
// BM_TapAgainstMonitorCapture: a capture stream bound to the default sink's monitor and a
// tap on that sink carry the very same samples; a click a second is played into the sink for
// the whole run and each click's host time is compared between the two. Counters: the
// median and worst offset in milliseconds, the clicks compared, the timeline's jumps, how
// fast the two streams slide apart (slidePPM: the offset's change over the run, from its
// first ten clicks to its last ten) and how long the capture's timeline took to lock
// (lockSeconds: from the start to its first block).
// The run lasts TALMERIC_CAPTURE_TIMING_SECONDS seconds (default 300), the benchmark's
// argument.
//
// BM_CaptureStreamCPU: the CPU time spent per minute of one capture stream (48 kHz stereo,
// 1024-frame blocks), by this process and by the main-loop thread that runs its callbacks,
// over a minute, or the run length when it is shorter.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "ProcessCPU.hpp"
#include "Support/CaptureProbe.hpp"
#include "Support/PulseAudioServer.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {
namespace {

using testing::CaptureProbe;

constexpr double rate = 48000;
constexpr double trainSeconds = 10;

std::int64_t runSeconds() {
    const char* text = std::getenv("TALMERIC_CAPTURE_TIMING_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? seconds : 300;
}

// The CPU time of the sound-server connection's main-loop thread (named "talmeric.pulse"),
// which runs every capture callback; from /proc, in clock ticks.
double mainLoopCPUSeconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "talmeric.pulse") continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index == 14) utime = std::stod(field);
            if (index == 15) stime = std::stod(field);
        }
        total += (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// A tap on a sink as the system tap builds one: process tap, aggregate, IO callback.
class Tap {
  public:
    Tap(AudioHardware& hardware, const std::string& sink, CaptureProbe& probe)
        : hardware_(hardware) {
        TapDescription description;
        description.name = "Talmeric System Audio";
        description.uuid = UUID().uuidString();
        hardware_.createProcessTap(description, tap_);
        AggregateDeviceDescription aggregate{
            {"name", std::string("Talmeric System Tap")},
            {"uid", "com.vostrel.talmeric.tap." + UUID().uuidString()},
            {"master", sink},
            {"subdevices", std::vector<AudioDictionary>{{{"uid", sink}}}},
            {"taps", std::vector<AudioDictionary>{{{"uid", description.uuid}, {"drift", true}}}},
        };
        hardware_.createAggregateDevice(aggregate, aggregate_);
        hardware_.createIOProcID(aggregate_, probe.block(), ioProc_);
    }
    ~Tap() {
        hardware_.stopDevice(aggregate_, ioProc_);
        hardware_.destroyIOProcID(aggregate_, ioProc_);
        hardware_.destroyAggregateDevice(aggregate_);
        hardware_.destroyProcessTap(tap_);
    }
    bool start() { return hardware_.startDevice(aggregate_, ioProc_) == 0; }

  private:
    AudioHardware& hardware_;
    AudioObjectID tap_ = kAudioObjectUnknown;
    AudioObjectID aggregate_ = kAudioObjectUnknown;
    AudioDeviceIOProcID ioProc_ = 0;
};

std::unique_ptr<PulseAudioCaptureStream> openMonitorCapture(PulseAudioHardware& hardware) {
    const auto state = hardware.currentState();
    const auto* monitor = state.monitorOf(state.defaultOutput);
    if (!monitor) return nullptr;
    PulseAudioCaptureStream::Configuration configuration;
    configuration.sourceName = monitor->name;
    configuration.sampleRate = monitor->sampleRate;
    configuration.channels = monitor->channels;
    return hardware.openCaptureStream(configuration, {}).stream;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_TapAgainstMonitorCapture(benchmark::State& state) {
    const auto seconds = state.range(0);
    for (auto _ : state) {
        testing::PulseAudioServer server;
        const auto hardware = PulseAudioHardware::makeForTesting(server.address());
        CaptureProbe captureProbe(rate, 2, 1);
        CaptureProbe tapProbe(rate, 2, 1);
        // An idle null sink renders seconds ahead and changes its pace when the first
        // low-latency recording arrives; measure once a recording runs at that pace.
        CaptureProbe warmUpProbe(rate, 2, 1);
        auto warmUp = openMonitorCapture(*hardware);
        if (!warmUp) {
            state.SkipWithError("no capture of the default sink's monitor");
            return;
        }
        warmUp->setBlock(warmUpProbe.block());
        warmUp->start();
        CaptureProbe::waitUntil([&] { return warmUpProbe.blocks() > 0; }, std::chrono::seconds(20));
        auto capture = openMonitorCapture(*hardware);
        if (!capture) {
            state.SkipWithError("no capture of the default sink's monitor");
            return;
        }
        capture->setBlock(captureProbe.block());
        Tap tap(*hardware, "speakers", tapProbe);
        const auto started = std::chrono::steady_clock::now();
        if (capture->start() != 0 || !tap.start()) {
            state.SkipWithError("capture did not start");
            return;
        }
        // Blocks wait for the timeline to lock: the first one tells when it did.
        CaptureProbe::waitUntil([&] { return captureProbe.blocks() > 0; },
                                std::chrono::seconds(20));
        state.counters["lockSeconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // One click a second, played in trains of ten seconds back to back.
        const auto train =
            testing::makeClickTrain(rate, 1, static_cast<int>(trainSeconds), 1.0, 0.5);
        for (std::int64_t played = 0; played < seconds;
             played += static_cast<std::int64_t>(trainSeconds)) {
            server.play("speakers", train, static_cast<std::uint32_t>(rate), 1)->wait();
        }
        const std::size_t expected = static_cast<std::size_t>(seconds);
        CaptureProbe::waitUntil(
            [&] {
                return captureProbe.clicks().size() >= expected &&
                       tapProbe.clicks().size() >= expected;
            },
            std::chrono::seconds(30));

        std::vector<double> offsets;
        // The signed offsets of the first and the last ten clicks, and when they came.
        std::vector<std::pair<double, double>> signedOffsets;
        const auto tapClicks = tapProbe.clicks();
        for (const auto& click : captureProbe.clicks()) {
            for (const auto& other : tapClicks) {
                const double offset = (click.hostTimeNanos - other.hostTimeNanos) / 1e6;
                if (std::abs(offset) < 60) {
                    offsets.push_back(std::abs(offset));
                    signedOffsets.emplace_back(click.hostTimeNanos / 1e9, offset);
                    break;
                }
            }
        }
        if (signedOffsets.size() >= 20) {
            const auto averageOf = [](auto first, auto last) {
                double time = 0, offset = 0;
                for (auto it = first; it != last; ++it) {
                    time += it->first;
                    offset += it->second;
                }
                const auto count = static_cast<double>(last - first);
                return std::pair{time / count, offset / count};
            };
            const auto [earlyTime, earlyOffset] =
                averageOf(signedOffsets.begin(), signedOffsets.begin() + 10);
            const auto [lateTime, lateOffset] =
                averageOf(signedOffsets.end() - 10, signedOffsets.end());
            // Milliseconds per second is parts per thousand: times 1000 gives ppm.
            state.counters["slidePPM"] = (lateOffset - earlyOffset) / (lateTime - earlyTime) * 1000;
        }
        state.counters["clicks"] = static_cast<double>(offsets.size());
        state.counters["medianOffsetMs"] = percentile(offsets, 0.5);
        state.counters["worstOffsetMs"] = percentile(offsets, 1.0);
        state.counters["timingJumps"] = static_cast<double>(capture->statistics().timingJumps);
        state.counters["provisionalBlocks"] =
            static_cast<double>(capture->statistics().provisionalBlocks);
    }
}
BENCHMARK(BM_TapAgainstMonitorCapture)->Arg(runSeconds())->Iterations(1)->Unit(benchmark::kSecond);

void BM_CaptureStreamCPU(benchmark::State& state) {
    const auto seconds = std::min<std::int64_t>(state.range(0), 60);
    for (auto _ : state) {
        testing::PulseAudioServer server;
        const auto hardware = PulseAudioHardware::makeForTesting(server.address());
        CaptureProbe probe(rate, 2, 1);
        auto capture = openMonitorCapture(*hardware);
        if (!capture) {
            state.SkipWithError("no capture of the default sink's monitor");
            return;
        }
        capture->setBlock(probe.block());
        // Sleeping, not polling, so that the process's CPU time is the capture's.
        const double processBefore = processCPUSeconds();
        const double mainLoopBefore = mainLoopCPUSeconds();
        capture->start();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        capture->stop();
        const double process = processCPUSeconds() - processBefore;
        const double mainLoop = mainLoopCPUSeconds() - mainLoopBefore;
        const double minutes = static_cast<double>(probe.frames()) / rate / 60;
        state.counters["processCPUSecondsPerCaptureMinute"] = minutes > 0 ? process / minutes : NAN;
        state.counters["mainLoopCPUSecondsPerCaptureMinute"] =
            minutes > 0 ? mainLoop / minutes : NAN;
        state.counters["blocks"] = static_cast<double>(probe.blocks());
    }
}
BENCHMARK(BM_CaptureStreamCPU)->Arg(runSeconds())->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talmeric
