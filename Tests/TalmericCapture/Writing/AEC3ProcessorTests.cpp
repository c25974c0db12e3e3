/*
 * Drives the echo canceller with made-up signals and checks how it reports failures, how far its
 * output lags and how much echo it removes. The signal tests pass whole recordings through one
 * helper that cuts them into frames, then compare input and output with the lag taken into
 * account. Each test that processes audio creates its own processor, because the canceller adapts
 * to what it has heard and one test's echo path must not carry over into the next. Within a test,
 * frames must go in by time order, microphone and reference together.
 */
#include "TalmericCapture/Writing/AEC3Processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Support/ConversationFixture.hpp"

namespace talmeric {
namespace {

using Failure = AEC3Processor::Failure;
using Operation = AEC3Processor::Operation;
using testing::Conversation;
using testing::ConversationFixture;
using testing::FrameRange;
using testing::levelChangeDecibels;

// 480 samples, which is 10 ms at 48 kHz.
constexpr std::size_t frameLength = AEC3Processor::frameLength;

// Runs whole signals through `processor` 10 ms at a time; the output has the input's length.
std::vector<float> processAll(AEC3Processor& processor, const std::vector<float>& microphone,
                              const std::vector<float>& reference) {
    std::vector<float> output(microphone.size(), 0.0f);
    // Only whole frames are processed; a shorter tail stays zero. With 1000 samples the frames at
    // 0 and 480 run and the last 40 outputs remain 0. The reference must cover the same whole
    // frames, as subspan does not check its bounds.
    for (std::size_t t = 0; t + frameLength <= microphone.size(); t += frameLength) {
        processor.process(std::span(microphone).subspan(t, frameLength),
                          std::span(reference).subspan(t, frameLength),
                          std::span(output).subspan(t, frameLength));
    }
    return output;
}

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    // A fixed seed repeats the same signal on every run with the same standard library, which
    // keeps the measured decibels comparable.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (float& s : samples) s = uniform(random);
    return samples;
}

TEST(AEC3Processor, DescribesEachFailureWithItsCaseOperationAndCode) {
    struct Case {
        Failure failure;
        std::string description;
    };
    const Case cases[] = {
        {Failure::operationFailed(Operation::create, -1004),
         "AEC3 create failed with status -1004"},
        {Failure::operationFailed(Operation::reverse, -1003),
         "AEC3 reverse failed with status -1003"},
        {Failure::operationFailed(Operation::capture, -11), "AEC3 capture failed with status -11"},
        {Failure::invalidFrameLength(), "AEC3 frame length is not 480"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.failure.description(), c.description);
        EXPECT_EQ(std::string(c.failure.what()), c.description);
    }
    EXPECT_EQ(Failure::operationFailed(Operation::capture, -1),
              Failure::operationFailed(Operation::capture, -1));
    // The same status from a different operation is a different failure.
    EXPECT_FALSE(Failure::operationFailed(Operation::capture, -1) ==
                 Failure::operationFailed(Operation::reverse, -1));
}

TEST(AEC3Processor, OperationsRoundTripThroughTheirRawValues) {
    // Each pair deduces to an Operation and a const char pointer, and this common type is what
    // lets the braced list be iterated.
    for (auto [operation, text] :
         {std::pair{Operation::create, "create"}, std::pair{Operation::reverse, "reverse"},
          std::pair{Operation::capture, "capture"}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rawValue(operation), text);
        EXPECT_EQ(aec3OperationFromRawValue(text), operation);
    }
    EXPECT_EQ(aec3OperationFromRawValue("Capture"), std::nullopt);
    EXPECT_EQ(aec3OperationFromRawValue(""), std::nullopt);
}

// A wrong length is caught before the shim, which would otherwise answer with its own
// frame-count status (-1002) as operationFailed.
TEST(AEC3Processor, RefusesSpansOtherThan480SamplesBeforeCallingTheCanceller) {
    struct Case {
        std::string name;
        std::size_t microphone, reference, output;
    };
    // Most rows put one span off by a single sample. The empty row has three equal lengths, so
    // checking the spans only against each other would not be enough.
    const Case cases[] = {
        {"479 microphone samples", 479, 480, 480},
        {"481 microphone samples", 481, 480, 480},
        {"479 reference samples", 480, 479, 480},
        {"479 output samples", 480, 480, 479},
        {"empty", 0, 0, 0},
    };
    AEC3Processor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> microphone(c.microphone, 0.1f);
        const std::vector<float> reference(c.reference, 0.1f);
        // 7 lies far from the 0.1 inputs, so a write to the output before the refusal would show
        // in the comparison below.
        std::vector<float> output(c.output, 7.0f);
        try {
            processor.process(microphone, reference, output);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure, Failure::invalidFrameLength());
        }
        EXPECT_EQ(output, std::vector<float>(c.output, 7.0f));
    }
}

TEST(AEC3Processor, ReportsANonFiniteSampleWithTheOperationThatMetIt) {
    AEC3Processor processor;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> good(frameLength, 0.1f);
    std::vector<float> bad(frameLength, 0.1f);
    bad[17] = nan;
    std::vector<float> output(frameLength, 7.0f);

    try {
        processor.process(good, bad, output);
        ADD_FAILURE() << "no failure for a NaN reference";
    } catch (const Failure& failure) {
        // Both NaN cases carry status -1003; the operation alone tells which input was bad.
        // Reverse stands for the reference, capture for the microphone.
        EXPECT_EQ(failure, Failure::operationFailed(Operation::reverse, -1003));
    }
    // The microphone frame was not processed.
    EXPECT_EQ(output, std::vector<float>(frameLength, 7.0f));

    try {
        // With a good reference the reverse step succeeds, so the failure comes from the capture
        // step.
        processor.process(bad, good, output);
        ADD_FAILURE() << "no failure for a NaN microphone sample";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure, Failure::operationFailed(Operation::capture, -1003));
    }
    EXPECT_EQ(output, std::vector<float>(frameLength, 7.0f));

    // The processor stays usable.
    processor.process(good, good, output);
    EXPECT_NE(output, std::vector<float>(frameLength, 7.0f));
}

// The writer extends microphone mutes by outputDelayFrames, so it must match the lag the
// canceller really adds. Without a reference the canceller passes the microphone through, and
// the cross-correlation of input and output peaks at that lag.
TEST(AEC3Processor, OutputLagsTheMicrophoneByOutputDelayFrames) {
    AEC3Processor processor;
    // Pins the figure itself, about 9 ms at 48 kHz; the last check of this test compares it with
    // the measured lag.
    EXPECT_EQ(processor.outputDelayFrames(), 430);
    // One second of noise. Noise resembles itself only at the true lag, whereas a tone would
    // correlate again after each period.
    const auto microphone = noise(100 * frameLength, 0.1f, 7);
    const std::vector<float> silence(microphone.size(), 0.0f);
    const auto output = processAll(processor, microphone, silence);

    // Stays -1 if no lag correlates positively, which then fails the final comparison.
    std::int64_t bestLag = -1;
    double bestCorrelation = 0;
    for (std::int64_t lag = 0; lag < 2000; ++lag) {
        double correlation = 0;
        // Skips the first 100 ms, where the canceller is still starting up. The bound on t + lag
        // keeps the output index inside the signal, so longer lags sum slightly fewer products:
        // 43,200 at lag 0 and 42,770 at lag 430.
        for (std::size_t t = 10 * frameLength; t + lag < output.size(); ++t) {
            correlation += static_cast<double>(microphone[t]) * output[t + lag];
        }
        if (correlation > bestCorrelation) {
            bestCorrelation = correlation;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, processor.outputDelayFrames());
}

TEST(AEC3Processor, CancelsTheEchoOfASyntheticReference) {
    AEC3Processor processor;
    const std::size_t frames = 400 * frameLength;  // 4 s
    const auto reference = noise(frames, 0.2f, 11);
    std::vector<float> microphone(frames, 0.0f);
    const std::size_t delay = 960;  // 20 ms
    // The microphone hears nothing but the reference at 0.4 of its amplitude, about 8 dB down.
    // Starting at `delay` keeps the unsigned index t - delay from wrapping around.
    for (std::size_t t = delay; t < frames; ++t) microphone[t] = 0.4f * reference[t - delay];
    const auto output = processAll(processor, microphone, reference);

    // Measures after three seconds of adaptation. The range ends 430 samples early because the
    // output is compared that much later: 191,570 + 430 is exactly the 192,000 samples available.
    const std::vector<FrameRange> lastSecond{{3 * 48000, 4 * 48000 - 430}};
    // A quieter output is a negative level change, so the sign is turned to make more cancellation
    // a larger number.
    const double erle = -levelChangeDecibels(microphone, output, lastSecond, 430);
    RecordProperty("echoReturnLossEnhancementDecibels", std::to_string(erle));
    // White noise up to 24 kHz is the hard case (about 22 dB here); speech does far better.
    EXPECT_GE(erle, 15.0);
}

// The conversation of the shared fixture, 480 frames at a time as the writer delivers it:
// the far end's echo must drop by at least 20 dB once the canceller has converged (after the
// first 2 s), and the user's voice must keep its level.
TEST(AEC3Processor, RemovesTheFarEndFromAConversationAndKeepsTheNearEnd) {
    const Conversation conversation = ConversationFixture::make(20.0);
    AEC3Processor processor;
    // The left channel serves as the microphone and the right one as the far-end reference.
    const auto output = processAll(processor, conversation.left, conversation.right);

    const std::int64_t delay = processor.outputDelayFrames();
    const std::int64_t converged = 2 * Conversation::sampleRate;
    // Echo and voice are measured over separate stretches, where only one side speaks; in a
    // stretch with both, the remaining echo and the voice could not be told apart.
    const double erle =
        -levelChangeDecibels(conversation.left, output, conversation.farEndOnly, delay, converged);
    const double nearEndChange =
        levelChangeDecibels(conversation.left, output, conversation.nearEndOnly, delay, converged);
    RecordProperty("echoReturnLossEnhancementDecibels", std::to_string(erle));
    RecordProperty("nearEndLevelChangeDecibels", std::to_string(nearEndChange));
    std::printf("ERLE %.1f dB, near-end level change %+.2f dB\n", erle, nearEndChange);
    // 20 dB leaves at most a tenth of the echo's amplitude.
    EXPECT_GE(erle, 20.0);
    // The absolute value limits the change both ways: the voice may be neither weakened nor
    // boosted by more than 2 dB, a factor of about 0.79 to 1.26 in amplitude.
    EXPECT_LE(std::abs(nearEndChange), 2.0);
}

}  // namespace
}  // namespace talmeric
