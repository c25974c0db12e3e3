#include "TalmericCapture/Writing/EchoFreeRouteProcessor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

constexpr std::size_t tenMilliseconds = AEC3Processor::frameLength;

// A canceller that erases everything, with AEC3's output delay.
class ErasingCanceller final : public AEC3Processing {
  public:
    std::int64_t outputDelayFrames() const override {
        return AEC3Processor::defaultOutputDelayFrames;
    }
    void process(std::span<const float>, std::span<const float>, std::span<float> output) override {
        std::fill(output.begin(), output.end(), 0.0f);
    }
};

// The mode follows the route and the estimate as they change from frame to frame: it passes
// through only while both allow it, an echo once found keeps it cancelling, and what passes is
// the microphone exactly, as late as the canceller's output would be.
TEST(EchoFreeRouteProcessor, PassesThroughOnlyWhileTheRouteIsEchoFreeAndNoEchoWasFound) {
    bool echoFound = false;
    std::optional<std::string> route = "one headset";
    EchoFreeRouteProcessor processor(
        std::make_unique<ErasingCanceller>(), [&] { return echoFound; }, [&] { return route; });
    const auto delay = static_cast<std::size_t>(processor.outputDelayFrames());

    std::vector<float> microphone;
    std::vector<float> output;
    // Runs `frames` 10 ms frames of a ramp; true when every one of them passed the microphone
    // through, false when every one was the canceller's.
    const auto run = [&](int frames) -> std::optional<bool> {
        bool allPassed = true;
        bool nonePassed = true;
        for (int f = 0; f < frames; ++f) {
            const std::size_t first = microphone.size();
            for (std::size_t i = 0; i < tenMilliseconds; ++i) {
                microphone.push_back(static_cast<float>(first + i + 1) * 1e-6f);
            }
            std::vector<float> reference(tenMilliseconds, 0.1f);
            output.resize(microphone.size());
            processor.process(std::span(microphone).subspan(first, tenMilliseconds), reference,
                              std::span(output).subspan(first, tenMilliseconds));
            for (std::size_t t = first; t < first + tenMilliseconds; ++t) {
                const float passed = t >= delay ? microphone[t - delay] : 0.0f;
                if (output[t] != passed) allPassed = false;
                if (output[t] != 0.0f) nonePassed = false;
            }
        }
        if (allPassed && !nonePassed) return true;
        if (nonePassed && !allPassed) return false;
        return std::nullopt;
    };
    const int check = EchoFreeRouteProcessor::routeCheckFrames;

    EXPECT_EQ(run(3 * check), true) << "an echo-free route from the first frame";
    EXPECT_TRUE(processor.isPassingThrough());
    route.reset();
    run(check);  // the change is seen at the next check
    EXPECT_EQ(run(2 * check), false) << "speakers";
    route = "one headset";
    run(check);
    EXPECT_EQ(run(2 * check), true) << "the headset again";
    echoFound = true;
    run(check);
    EXPECT_EQ(run(2 * check), false) << "an echo found on the headset";
    echoFound = false;
    EXPECT_EQ(run(3 * check), false) << "an echo once found keeps it cancelling";
    EXPECT_FALSE(processor.isPassingThrough());
}

struct StageRun {
    testing::DecodedAudio audio;  // as the file would hold it
    bool passingThroughAtTheEnd = false;
};

// The writer's echo stage over AEC3 and a program of the far end and the user talking over
// it, from its first frame, on a route that the devices call echo-free.
StageRun throughStage(const EchoProgram& program) {
    const EchoFreeRouteProcessor* processorOut = nullptr;
    EchoCancellationStage stage(
        [&]() -> std::unique_ptr<AEC3Processing> {
            auto canceller = std::make_unique<AEC3Processor>();
            const AEC3Processor* estimate = canceller.get();
            auto processor = std::make_unique<EchoFreeRouteProcessor>(
                std::move(canceller), [estimate] { return estimate->hasFoundEchoPath(); },
                [] { return std::optional<std::string>("one headset"); });
            processorOut = processor.get();
            return processor;
        },
        EchoCancellationStage::defaultWarmUpFrames);
    auto audio = testing::throughEchoStage(program, stage);
    return {std::move(audio), processorOut != nullptr && processorOut->isPassingThrough()};
}

// A headset's user, talking over the far end from its first second, is written bit for bit;
// AEC3 runs all along and never finds an echo.
TEST(EchoFreeRouteProcessor, WritesAHeadsetsUserUntouchedFromTheFirstFrame) {
    const auto program = EchoProgram::make(12, EchoPath{EchoPath::Kind::none, 0, 0});
    const auto [audio, passingThrough] = throughStage(program);
    EXPECT_TRUE(passingThrough);
    const auto delay = static_cast<std::size_t>(AEC3Processor::defaultOutputDelayFrames);
    std::size_t differing = 0;
    for (std::size_t t = delay; t < audio.channels[0].size() - tenMilliseconds; ++t) {
        if (audio.channels[0][t] != program.microphone[t - delay]) ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

// A "headset" whose microphone hears its own speakers at -10 dB: the estimate finds the echo
// while the writer's warm-up still holds the opening (about 1.6 s of far end), and the
// canceller takes over in time to keep the echo goals of speakers: every half second of the
// far end alone from 1.5 s after it starts is cancelled.
TEST(EchoFreeRouteProcessor, CancelsAnEchoThatAHeadsetTurnsOutToHave) {
    const auto program = EchoProgram::make(14, EchoPath{EchoPath::Kind::fixed, 0.040, -10});
    const auto [audio, passingThrough] = throughStage(program);
    EXPECT_FALSE(passingThrough);
    const auto windows = EchoWindows::of(audio, program);
    const auto erle = EchoWindows::between(windows.erle, 1.5);
    ASSERT_GE(erle.size(), 3u) << EchoWindows::describe(windows.erle);
    EXPECT_GE(EchoWindows::minimum(erle), 15) << EchoWindows::describe(windows.erle);
    EXPECT_GE(EchoWindows::median(erle), 30) << EchoWindows::describe(windows.erle);
}

}  // namespace
}  // namespace talmeric
