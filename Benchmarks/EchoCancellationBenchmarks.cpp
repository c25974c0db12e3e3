// Cost and quality of echo cancellation on the tests' conversation (Support/ConversationFixture):
// 20 s of two synthetic voices taking turns, the far end echoed through a simulated room.
//
// BM_AEC3ProcessFrame times one 10 ms frame through AEC3Processor (reference and capture),
// walking through the conversation so that the canceller works on real content.
// BM_AEC3Conversation and BM_SpeexConversation run the whole conversation per iteration and
// report quality as counters, measured after the first 2 s (convergence):
//   erle_dB         echo return loss enhancement on far-end-only segments (higher is better)
//   near_end_dB     level change of the near end when it talks alone (0 is best)
//   double_talk_dB  output level relative to the clean near end during double talk (0 is best;
//                   negative means the near end was suppressed, positive that echo remained)
//   cpu_us_per_frame  processing time per 10 ms frame, in CPU time of the benchmark thread
//                     (wall time is meaningless on a loaded 2-core machine)
// libspeexdsp's canceller (MDF, optionally with its preprocessor's residual echo suppression,
// which only runs together with its noise suppression) is a reference point, not a dependency
// of the recorder.
//
// BM_AEC3ClockDrift asks what a microphone whose device clock runs apart from the output
// device's costs the canceller. The microphone's samples are the room's sound sampled at
// 48 kHz × (1 + ppm/10⁶) (the first argument; negative: a slow device); the second argument
// says how they reach the 48 kHz timeline:
//   0 placed by capture time, as the recorder's lanes place 1024-frame chunks: a few frames
//     dropped (a fast device) or left silent (a slow one) whenever the drift has built up
//     beyond the lanes' wobble;
//   1 resampled at the device's true rate (the drift absorbed smoothly);
//   2 one after the other, as if the device ran at 48 kHz: the echo's delay slides.
// Counters as for BM_AEC3Conversation.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#ifdef TALMERIC_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

#include "Support/ConversationFixture.hpp"
#include "TalmericCapture/Writing/AEC3Processor.hpp"
#include "TalmericCapture/Writing/AudioChannelLane.hpp"
#include "TalmericPlatform/SampleRateConverter.hpp"

namespace {

using talmeric::AEC3Processor;
using talmeric::testing::Conversation;
using talmeric::testing::ConversationFixture;
using talmeric::testing::levelChangeDecibels;

constexpr std::size_t frameLength = 480;

double threadCPUMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

const Conversation& conversation() {
    static const Conversation shared = ConversationFixture::make(20.0);
    return shared;
}

// Runs the conversation through `processFrame(microphone, reference, output)` and reports
// quality and time per frame as counters; `microphone` replaces the conversation's own.
template <typename ProcessFrame>
void measureConversation(benchmark::State& state, std::int64_t outputDelayFrames,
                         ProcessFrame&& processFrame,
                         const std::vector<float>* microphone = nullptr) {
    const Conversation& c = conversation();
    const std::vector<float>& left = microphone ? *microphone : c.left;
    std::vector<float> output(c.left.size(), 0.0f);
    const std::size_t frames = std::min(left.size(), c.left.size()) / frameLength;
    const double start = threadCPUMicroseconds();
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t t = f * frameLength;
        processFrame(std::span(left).subspan(t, frameLength),
                     std::span(c.right).subspan(t, frameLength),
                     std::span(output).subspan(t, frameLength));
    }
    const double elapsed = threadCPUMicroseconds() - start;
    const std::int64_t converged = 2 * Conversation::sampleRate;
    state.counters["erle_dB"] =
        -levelChangeDecibels(c.left, output, c.farEndOnly, outputDelayFrames, converged);
    state.counters["near_end_dB"] =
        levelChangeDecibels(c.left, output, c.nearEndOnly, outputDelayFrames, converged);
    state.counters["double_talk_dB"] =
        levelChangeDecibels(c.nearEnd, output, c.doubleTalk, outputDelayFrames, converged);
    state.counters["cpu_us_per_frame"] = elapsed / static_cast<double>(frames);
}

void BM_AEC3ProcessFrame(benchmark::State& state) {
    const Conversation& c = conversation();
    AEC3Processor processor;
    std::vector<float> output(frameLength);
    std::size_t t = 0;
    for (auto _ : state) {
        processor.process(std::span(c.left).subspan(t, frameLength),
                          std::span(c.right).subspan(t, frameLength), output);
        benchmark::DoNotOptimize(output.data());
        t += frameLength;
        if (t + frameLength > c.left.size()) t = 0;
    }
}
BENCHMARK(BM_AEC3ProcessFrame)->Unit(benchmark::kMicrosecond);

void BM_AEC3Conversation(benchmark::State& state) {
    for (auto _ : state) {
        AEC3Processor processor;
        measureConversation(state, processor.outputDelayFrames(),
                            [&processor](auto microphone, auto reference, auto output) {
                                processor.process(microphone, reference, output);
                            });
    }
}
BENCHMARK(BM_AEC3Conversation)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<float> resampled(const std::vector<float>& input, double inputRate, double outputRate) {
    std::vector<float> output;
    const auto converter = talmeric::SampleRateConverter::make(inputRate, outputRate);
    if (!converter || !converter->convert(input, output)) return {};
    return output;
}

// The device's samples on the timeline as the recorder's lane places them: in chunks of 1024
// device frames, each stamped with the frame its capture time maps to, through the lane's
// conversion (which takes up the drift by resampling) and placement.
std::vector<float> placedByCaptureTime(const std::vector<float>& device, double ratio) {
    talmeric::AudioChannelLane lane;
    constexpr std::uint32_t chunkFrames = 1024;
    const auto format = talmeric::AudioFormat::makeFloat(Conversation::sampleRate, 1, false);
    const auto buffer = talmeric::PCMBuffer::make(*format, chunkFrames);
    buffer->setFrameLength(chunkFrames);
    for (std::size_t first = 0; first + chunkFrames <= device.size(); first += chunkFrames) {
        std::copy_n(device.begin() + static_cast<std::ptrdiff_t>(first), chunkFrames,
                    buffer->floatChannelData()[0]);
        const auto conversion = lane.convert(*buffer);
        const double exactFrame = static_cast<double>(first) / ratio;
        lane.append(conversion.samples, lane.place(exactFrame + conversion.outputOffsetFrames), 0);
    }
    std::vector<float> placed(static_cast<std::size_t>(lane.endFrame()));
    for (std::size_t frame = 0; frame < placed.size(); ++frame) {
        placed[frame] = lane.value(static_cast<std::int64_t>(frame));
    }
    return placed;
}

void BM_AEC3ClockDrift(benchmark::State& state) {
    const double ratio = 1 + static_cast<double>(state.range(0)) * 1e-6;
    const Conversation& c = conversation();
    const double rate = Conversation::sampleRate;
    const auto device = resampled(c.left, rate, rate * ratio);
    std::vector<float> microphone;
    switch (state.range(1)) {
        case 0:
            microphone = placedByCaptureTime(device, ratio);
            break;
        case 1:
            microphone = resampled(device, rate * ratio, rate);
            break;
        default:
            microphone = device;
            break;
    }
    for (auto _ : state) {
        AEC3Processor processor;
        measureConversation(
            state, processor.outputDelayFrames(),
            [&processor](auto microphoneFrame, auto reference, auto output) {
                processor.process(microphoneFrame, reference, output);
            },
            &microphone);
    }
}
BENCHMARK(BM_AEC3ClockDrift)
    ->ArgNames({"ppm", "placement"})
    ->ArgsProduct({{100, -100}, {0, 1, 2}})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

#ifdef TALMERIC_HAVE_SPEEXDSP

// Speex works on 16-bit samples.
void toInt16(std::span<const float> input, std::span<spx_int16_t> output) {
    for (std::size_t i = 0; i < input.size(); ++i) {
        output[i] =
            static_cast<spx_int16_t>(std::lround(std::clamp(input[i], -1.0f, 1.0f) * 32767));
    }
}

// Arguments: filter length in frames; 1 to add the preprocessor's residual echo suppression.
void BM_SpeexConversation(benchmark::State& state) {
    const auto filterLength = static_cast<int>(state.range(0));
    const bool suppressResidualEcho = state.range(1) != 0;
    for (auto _ : state) {
        SpeexEchoState* echo = speex_echo_state_init(frameLength, filterLength);
        int sampleRate = Conversation::sampleRate;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
        SpeexPreprocessState* preprocess = nullptr;
        if (suppressResidualEcho) {
            preprocess = speex_preprocess_state_init(frameLength, sampleRate);
            speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        }
        std::vector<spx_int16_t> microphone(frameLength), reference(frameLength),
            cancelled(frameLength);
        measureConversation(state, 0, [&](auto microphoneIn, auto referenceIn, auto output) {
            toInt16(microphoneIn, microphone);
            toInt16(referenceIn, reference);
            speex_echo_cancellation(echo, microphone.data(), reference.data(), cancelled.data());
            if (preprocess != nullptr) speex_preprocess_run(preprocess, cancelled.data());
            for (std::size_t i = 0; i < frameLength; ++i) output[i] = cancelled[i] / 32768.0f;
        });
        if (preprocess != nullptr) speex_preprocess_state_destroy(preprocess);
        speex_echo_state_destroy(echo);
    }
}
BENCHMARK(BM_SpeexConversation)
    ->ArgNames({"filter", "res"})
    ->Args({4800, 0})
    ->Args({4800, 1})
    ->Args({9600, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

#endif

}  // namespace
