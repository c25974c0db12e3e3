// Echo cancellation of whole recorders, side by side, on the private daemon's echo paths
// (Tests/Support/EchoRoom.hpp) and judged from their files half a second at a time
// (Tests/Support/EchoWindows.hpp): talmeric-capture (TALMERIC_CAPTURE_BINARY), and the FFmpeg
// recipe for microphone plus system audio with PulseAudio's WebRTC echo canceller
// (module-echo-cancel) in front of the microphone.
//
// BM_EchoRecorders/path/recorder:
//   path     0, 1, 2: a fixed echo 5, 40, 150 ms behind the far end at -10 dB (14 s);
//            3: 40 ms -10 dB with the echo playing 100 ppm fast (a microphone on another
//            clock; 60 s); 4: 150 ms at -6 dB (14 s)
//   recorder 0 talmeric-capture, 1 the recipe behind module-echo-cancel
// Counters (dB) over the far-end-only half seconds: erleFirst (the first of them, 2.5 s after
// the far end starts, once the user's first turn is over), erleOpening (median up to 5 s),
// erleLater (median from 5 s); over the half seconds where the user talks: nearStartMin (the
// first 5 s, worst) and nearMedian.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Support/DecodedAudio.hpp"
#include "Support/EchoRoom.hpp"
#include "Support/EchoWindows.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using testing::EchoPath;
using testing::EchoProgram;
using testing::EchoWindows;

// The recipe's graph (scripts/bench-recipe): microphone left, system audio's mono right.
constexpr const char* ffmpegGraph =
    "[0:a]aresample=48000,pan=mono|c0=c0[l];[1:a]aresample=48000,"
    "pan=mono|c0=0.5*c0+0.5*c1[r];[l][r]join=inputs=2:channel_layout=stereo[a]";

EchoPath recordedPathNumber(std::int64_t number) {
    switch (number) {
        case 0:
            return {EchoPath::Kind::fixed, 0.005, -10};
        case 1:
            return {EchoPath::Kind::fixed, 0.040, -10};
        case 2:
            return {EchoPath::Kind::fixed, 0.150, -10};
        case 3:
            return {EchoPath::Kind::fixed, 0.040, -10, 100};
        default:
            return {EchoPath::Kind::fixed, 0.150, -6};
    }
}

// Records `program` with talmeric-capture or the recipe and returns the decoded file.
testing::DecodedAudio recordWith(bool recipe, const EchoPath& path, const EchoProgram& program) {
    testing::PulseAudioServer server(testing::PulseAudioServer::Configuration{});
    const testing::EchoRoom room(server, path, recipe);
    testing::TemporaryDirectory home;
    auto options = server.recorderOptions(home.path());
    const auto output = home.path() / "recipe.m4a";
    std::unique_ptr<testing::Subprocess> recorder;
    if (recipe) {
        recorder = std::make_unique<testing::Subprocess>(
            testing::findProgram("ffmpeg"),
            std::vector<std::string>{"-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "pulse",
                                     "-i",
                                     room.microphone(),
                                     "-f",
                                     "pulse",
                                     "-i",
                                     room.monitor(),
                                     "-filter_complex",
                                     ffmpegGraph,
                                     "-map",
                                     "[a]",
                                     "-c:a",
                                     "aac",
                                     "-b:a",
                                     "128k",
                                     "-movflags",
                                     "+frag_keyframe+empty_moov+default_base_moof",
                                     "-frag_duration",
                                     "5000000",
                                     output.string()},
            options);
        std::this_thread::sleep_for(1s);
    } else {
        recorder = std::make_unique<testing::Subprocess>(testing::Subprocess::captureBinary(),
                                                         std::vector<std::string>{}, options);
        if (!recorder->waitForOutput("Press Enter to stop", 60s)) return {};
    }
    {
        const auto player = room.play(program);
        player->waitUntilPlayed(3min);
    }
    recorder->signal(SIGINT);
    recorder->wait(2min);
    if (recipe) return testing::decodeAudioFile(output);
    std::smatch match;
    const std::string text = recorder->standardOutput();
    static const std::regex pathLine("Path: (.*\\.m4a)\n");
    if (!std::regex_search(text, match, pathLine)) return {};
    return testing::decodeAudioFile(match[1].str());
}

void BM_EchoRecorders(benchmark::State& state) {
    const EchoPath path = recordedPathNumber(state.range(0));
    const bool recipe = state.range(1) != 0;
    state.SetLabel(path.name() + (recipe ? ", FFmpeg recipe + module-echo-cancel" : ", talmeric"));
    const auto program = EchoProgram::make(path.driftPPM != 0 ? 60 : 14, path);
    for (auto _ : state) {
        testing::DecodedAudio audio;
        try {
            audio = recordWith(recipe, path, program);
        } catch (const std::exception& error) {
            // One arm that cannot be set up (the recipe's canceller delays the alignment
            // click) leaves the other measurements of the run standing.
            static std::string reason;
            reason = error.what();
            state.SkipWithError(reason.c_str());
            return;
        }
        if (audio.channels.size() != 2) {
            state.SkipWithError("no recording");
            return;
        }
        try {
            const auto windows = EchoWindows::of(audio, program);
            const auto opening = EchoWindows::between(windows.erle, 0, 5);
            state.counters["erleFirst"] = opening.empty() ? NAN : opening.front().decibels;
            state.counters["erleOpening"] = EchoWindows::median(opening);
            state.counters["erleLater"] =
                EchoWindows::median(EchoWindows::between(windows.erle, 5));
            state.counters["nearStartMin"] =
                EchoWindows::minimum(EchoWindows::between(windows.nearEnd, 0, 5));
            state.counters["nearMedian"] = EchoWindows::median(windows.nearEnd);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}
BENCHMARK(BM_EchoRecorders)
    ->ArgNames({"path", "recorder"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// BM_RecorderLanesOnOneClock: talmeric-capture records a tone played into the speakers and
// another into a microphone that delivers as it captures, all on the daemon's one clock, for
// TALMERIC_LANES_SECONDS (default 600); counters: the holes and the overlaps or losses its
// lanes logged after the first second (0 is the aim), and the recording's exit status.
void BM_RecorderLanesOnOneClock(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        testing::PulseAudioServer server(testing::PulseAudioServer::Configuration{});
        const testing::EchoRoom room(server, EchoPath{EchoPath::Kind::none, 0, 0});
        testing::TemporaryDirectory home;
        auto options = server.recorderOptions(home.path());
        options.environment["TALMERIC_LOG_FILES"] = "on";
        testing::Subprocess recorder(testing::Subprocess::captureBinary(), {}, options);
        if (!recorder.waitForOutput("Press Enter to stop", 60s)) {
            state.SkipWithError("the recorder did not start");
            return;
        }
        const auto tone = [seconds](double frequency) {
            std::vector<float> samples(static_cast<std::size_t>((seconds + 2) * 48000));
            for (std::size_t t = 0; t < samples.size(); ++t) {
                samples[t] = 0.1f * static_cast<float>(std::sin(2 * M_PI * frequency *
                                                                static_cast<double>(t) / 48000));
            }
            return samples;
        };
        const auto microphone =
            server.play(testing::EchoRoom::microphoneSink, tone(440), 48000, 1, 100);
        const auto speakers = server.play(testing::EchoRoom::speakers, tone(1000), 48000, 1, 100);
        recorder.wait(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
        recorder.signal(SIGINT);
        state.counters["status"] = recorder.wait(2min).value_or(-1);
        std::ifstream log(home.path() / "state" / "talmeric" / "talmeric.log");
        int holes = 0;
        int overlaps = 0;
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find(" atSeconds=");
            if (at == std::string::npos || std::stod(line.substr(at + 11)) < 1) continue;
            if (line.find("channel hole") != std::string::npos) ++holes;
            if (line.find("channel overlap") != std::string::npos) ++overlaps;
        }
        state.counters["holesAfterFirstSecond"] = holes;
        state.counters["overlapsAfterFirstSecond"] = overlaps;
    }
}

std::int64_t lanesSeconds() {
    const char* text = std::getenv("TALMERIC_LANES_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? seconds : 600;
}
BENCHMARK(BM_RecorderLanesOnOneClock)->Arg(lanesSeconds())->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace talmeric
