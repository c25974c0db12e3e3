/*
 * Drives the C interface of an echo canceller with synthetic 10 ms frames and checks its status
 * codes and its output. A frame's far-end sound goes in through the reverse call before the
 * microphone's frame goes through the capture call. The refusal tests look at the status and,
 * where it matters, at a marker value that must survive in the output. The behaviour tests run
 * several instances side by side, mostly comparing samples exactly, which works only because equal
 * input gives equal output. Handles sit in a smart pointer, so an assertion that leaves a test
 * early still destroys them.
 */
#include "CTalmericAEC3/AEC3.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Declared by hand to match the definition in AEC3FromC.c. C linkage carries no parameter or
// return types, so the linker will not notice if the two drift apart.
extern "C" int32_t talmeric_aec3_round_trip_from_c(void);

namespace {

constexpr size_t frameCount = TALMERIC_AEC3_FRAME_COUNT;
using Frame = std::array<float, frameCount>;

// Lets unique_ptr release the handle through the C function instead of delete. unique_ptr skips
// the deleter for a null handle, so the null case needs its own test.
struct Destroy {
    void operator()(TalmericAEC3* aec3) const { talmeric_aec3_destroy(aec3); }
};
using AEC3Pointer = std::unique_ptr<TalmericAEC3, Destroy>;

AEC3Pointer makeAEC3() {
    TalmericAEC3* aec3 = nullptr;
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. After
    // a failed creation the caller therefore carries on with whatever handle came back.
    EXPECT_EQ(talmeric_aec3_create(48000, 1, &aec3), 0);
    EXPECT_NE(aec3, nullptr);
    return AEC3Pointer(aec3);
}

Frame filled(float value) {
    Frame frame;
    frame.fill(value);
    return frame;
}

// A deterministic, speech-like level test signal: a few sines, different per frame.
Frame tone(int frameIndex, float amplitude) {
    Frame frame;
    for (size_t i = 0; i < frameCount; ++i) {
        // Time runs on across frames, so consecutive indices join without a jump: frame 1 starts
        // at 480 / 48000 = 0.01 s. A frame holds 4.4 periods of 440 Hz and 12.5 of 1250 Hz, so the
        // waveform comes round again after 10 frames. The weights 0.6 and 0.4 keep the peak within
        // the amplitude.
        const double t = static_cast<double>(frameIndex * frameCount + i) / 48000.0;
        frame[i] = amplitude * static_cast<float>(0.6 * std::sin(2 * M_PI * 440 * t) +
                                                  0.4 * std::sin(2 * M_PI * 1250 * t));
    }
    return frame;
}

TEST(AEC3, CreatesAnInstanceFor48kHzMono) {
    auto aec3 = makeAEC3();
    const Frame silence{};
    // Starts at 7 so that the comparison with zeros below fails if the capture call returns
    // success without writing.
    Frame output = filled(7.0f);
    EXPECT_EQ(talmeric_aec3_process_reverse(aec3.get(), silence.data(), frameCount), 0);
    EXPECT_EQ(talmeric_aec3_process_capture(aec3.get(), silence.data(), output.data(), frameCount),
              0);
    EXPECT_EQ(output, Frame{});
}

TEST(AEC3, IsUsableFromC) {
    EXPECT_EQ(talmeric_aec3_round_trip_from_c(), 0);
}

TEST(AEC3, RefusesAnyFormatOtherThan48kHzMonoAndLeavesTheHandleNull) {
    struct Case {
        int32_t sampleRate;
        int32_t channelCount;
    };
    // Each case departs from 48000 Hz and one channel in a single value, so a check missing for
    // either value shows up. Zero channels and a negative rate cover the edges of the signed
    // parameters.
    for (const auto& c :
         {Case{44100, 1}, Case{48000, 2}, Case{48000, 0}, Case{16000, 1}, Case{-48000, 1}}) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.channelCount));
        // A non-null marker that is never dereferenced. It proves that a refused creation
        // overwrites the caller's handle with null; starting from null would hide a missing write.
        auto* stale = reinterpret_cast<TalmericAEC3*>(0x1);
        TalmericAEC3* aec3 = stale;
        EXPECT_EQ(talmeric_aec3_create(c.sampleRate, c.channelCount, &aec3),
                  TALMERIC_AEC3_UNSUPPORTED_FORMAT);
        EXPECT_EQ(aec3, nullptr);
    }
}

// One pointer at a time is null while the other arguments stay valid, so the status can only come
// from that pointer.
TEST(AEC3, RefusesNullPointers) {
    auto aec3 = makeAEC3();
    const Frame frame{};
    Frame output{};
    EXPECT_EQ(talmeric_aec3_create(48000, 1, nullptr), TALMERIC_AEC3_NULL_ARGUMENT);
    EXPECT_EQ(talmeric_aec3_process_reverse(nullptr, frame.data(), frameCount),
              TALMERIC_AEC3_NULL_ARGUMENT);
    EXPECT_EQ(talmeric_aec3_process_reverse(aec3.get(), nullptr, frameCount),
              TALMERIC_AEC3_NULL_ARGUMENT);
    EXPECT_EQ(talmeric_aec3_process_capture(nullptr, frame.data(), output.data(), frameCount),
              TALMERIC_AEC3_NULL_ARGUMENT);
    EXPECT_EQ(talmeric_aec3_process_capture(aec3.get(), nullptr, output.data(), frameCount),
              TALMERIC_AEC3_NULL_ARGUMENT);
    EXPECT_EQ(talmeric_aec3_process_capture(aec3.get(), frame.data(), nullptr, frameCount),
              TALMERIC_AEC3_NULL_ARGUMENT);
    TalmericAEC3EchoPathEstimate estimate{};
    EXPECT_EQ(talmeric_aec3_echo_path_estimate(nullptr, &estimate), TALMERIC_AEC3_NULL_ARGUMENT);
    EXPECT_EQ(talmeric_aec3_echo_path_estimate(aec3.get(), nullptr), TALMERIC_AEC3_NULL_ARGUMENT);
}

TEST(AEC3, RefusesFrameCountsOtherThan480) {
    auto aec3 = makeAEC3();
    // Longer than the largest count tried, 960, so a call that wrongly accepted the count would
    // still stay inside both buffers and fail by its status.
    std::vector<float> samples(1000, 0.0f);
    std::vector<float> output(1000, 7.0f);
    for (size_t count : {size_t{0}, size_t{479}, size_t{481}, size_t{960}}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(talmeric_aec3_process_reverse(aec3.get(), samples.data(), count),
                  TALMERIC_AEC3_INVALID_FRAME_COUNT);
        EXPECT_EQ(talmeric_aec3_process_capture(aec3.get(), samples.data(), output.data(), count),
                  TALMERIC_AEC3_INVALID_FRAME_COUNT);
    }
    // Checked once after the loop: a write by any of the four refused captures would remain
    // visible here.
    EXPECT_EQ(output, std::vector<float>(1000, 7.0f));
}

TEST(AEC3, RefusesAFrameWithANonFiniteSampleAndLeavesTheOutputUntouched) {
    auto aec3 = makeAEC3();
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        Frame frame = tone(0, 0.1f);
        // Well inside the frame, so an implementation that wrote samples while still checking them
        // would already have changed the first 300 outputs.
        frame[300] = bad;
        Frame output = filled(7.0f);
        EXPECT_EQ(talmeric_aec3_process_reverse(aec3.get(), frame.data(), frameCount),
                  TALMERIC_AEC3_NON_FINITE_SAMPLE);
        EXPECT_EQ(
            talmeric_aec3_process_capture(aec3.get(), frame.data(), output.data(), frameCount),
            TALMERIC_AEC3_NON_FINITE_SAMPLE);
        EXPECT_EQ(output, filled(7.0f));
    }
    // The instance is still usable afterwards.
    const Frame silence{};
    Frame output{};
    EXPECT_EQ(talmeric_aec3_process_reverse(aec3.get(), silence.data(), frameCount), 0);
    EXPECT_EQ(talmeric_aec3_process_capture(aec3.get(), silence.data(), output.data(), frameCount),
              0);
}

// Two instances fed the same frames stay identical, so one given out-of-range samples and one
// given those samples clamped by hand show whether clamping happened. A third one, given a
// value just inside the range instead, shows that the comparison would see a difference.
TEST(AEC3, ClampsSamplesToPlusMinusOne) {
    auto outOfRange = makeAEC3();
    auto clamped = makeAEC3();
    auto different = makeAEC3();
    bool anyDifference = false;
    for (int index = 0; index < 50; ++index) {
        Frame reference = tone(index, 0.5f);
        // Seven frames ahead of the reference, which shifts 440 Hz by 30.8 periods and 1250 Hz by
        // 87.5. The microphone is then not just a scaled copy of the reference.
        Frame microphone = tone(index + 7, 0.3f);
        // Takes the frame by value, so the three variants start from the same samples. It sets 12
        // high samples at 0, 40 … 440 and 12 low ones at 20, 60 … 460; the rest are already inside
        // the range.
        auto withExtremes = [](Frame frame, float high, float low) {
            for (size_t i = 0; i < frameCount; i += 40) {
                frame[i] = high;
                frame[i + 20] = low;
            }
            return frame;
        };
        const Frame referenceA = withExtremes(reference, 1.5f, -2.0f);
        const Frame microphoneA = withExtremes(microphone, 1.5f, -2.0f);
        const Frame referenceB = withExtremes(reference, 1.0f, -1.0f);
        const Frame microphoneB = withExtremes(microphone, 1.0f, -1.0f);
        const Frame referenceC = withExtremes(reference, 0.9f, -0.9f);
        const Frame microphoneC = withExtremes(microphone, 0.9f, -0.9f);
        Frame outputA{}, outputB{}, outputC{};
        ASSERT_EQ(talmeric_aec3_process_reverse(outOfRange.get(), referenceA.data(), frameCount),
                  0);
        ASSERT_EQ(talmeric_aec3_process_capture(outOfRange.get(), microphoneA.data(),
                                                outputA.data(), frameCount),
                  0);
        ASSERT_EQ(talmeric_aec3_process_reverse(clamped.get(), referenceB.data(), frameCount), 0);
        ASSERT_EQ(talmeric_aec3_process_capture(clamped.get(), microphoneB.data(), outputB.data(),
                                                frameCount),
                  0);
        ASSERT_EQ(talmeric_aec3_process_reverse(different.get(), referenceC.data(), frameCount), 0);
        ASSERT_EQ(talmeric_aec3_process_capture(different.get(), microphoneC.data(), outputC.data(),
                                                frameCount),
                  0);
        // Stops at the first differing frame, because the instances carry state and later frames
        // would probably differ as a consequence.
        ASSERT_EQ(outputA, outputB) << "frame " << index;
        // One differing frame is enough: it shows that a change from 1.0 to 0.9 in the peaks
        // reaches the output, so the equality above means something.
        anyDifference = anyDifference || outputB != outputC;
    }
    EXPECT_TRUE(anyDifference);
}

TEST(AEC3, OutputMayBeTheInputBuffer) {
    auto separate = makeAEC3();
    auto inPlace = makeAEC3();
    for (int index = 0; index < 20; ++index) {
        const Frame reference = tone(index, 0.5f);
        Frame microphone = tone(index + 3, 0.2f);
        Frame output{};
        ASSERT_EQ(talmeric_aec3_process_reverse(separate.get(), reference.data(), frameCount), 0);
        ASSERT_EQ(talmeric_aec3_process_capture(separate.get(), microphone.data(), output.data(),
                                                frameCount),
                  0);
        ASSERT_EQ(talmeric_aec3_process_reverse(inPlace.get(), reference.data(), frameCount), 0);
        // Must come after the separate instance's capture, because this call overwrites the
        // microphone samples that both instances have to read.
        ASSERT_EQ(talmeric_aec3_process_capture(inPlace.get(), microphone.data(), microphone.data(),
                                                frameCount),
                  0);
        ASSERT_EQ(microphone, output) << "frame " << index;
    }
}

// There is no result to check: the test passes if the call returns.
TEST(AEC3, DestroyIgnoresANullHandle) {
    talmeric_aec3_destroy(nullptr);
}

}  // namespace

namespace {

// The user's level at the opening of a call over a headset (no echo at all): the first two
// seconds of a microphone that hears only the user, while the far end talks, through an
// instance of `tuning`, in dB against the input.
double openingNearEndChange(const TalmericAEC3Tuning& tuning) {
    TalmericAEC3* raw = nullptr;
    EXPECT_EQ(talmeric_aec3_create_tuned(48000, 1, &tuning, &raw), 0);
    AEC3Pointer aec3(raw);
    double input = 0;
    double output = 0;
    for (int frame = 0; frame < 200; ++frame) {
        // The far end: bursts of two tones; the user: a steady tone of another pitch.
        const Frame farEnd = tone(frame, frame % 40 < 30 ? 0.3f : 0.0f);
        Frame nearEnd;
        for (size_t i = 0; i < frameCount; ++i) {
            const double t = static_cast<double>(frame * frameCount + i) / 48000.0;
            nearEnd[i] = 0.05f * static_cast<float>(std::sin(2 * M_PI * 300 * t));
        }
        Frame cancelled{};
        EXPECT_EQ(talmeric_aec3_process_reverse(aec3.get(), farEnd.data(), frameCount), 0);
        EXPECT_EQ(
            talmeric_aec3_process_capture(aec3.get(), nearEnd.data(), cancelled.data(), frameCount),
            0);
        for (size_t i = 0; i < frameCount; ++i) {
            input += nearEnd[i] * nearEnd[i];
            output += cancelled[i] * cancelled[i];
        }
    }
    // A ratio of energies summed over the whole run: 0 dB means an unchanged level, and half the
    // amplitude gives a quarter of the energy, about -6 dB. Complete silence gives minus infinity,
    // which fails the recorder's lower bound.
    return 10 * std::log10(output / input);
}

}  // namespace

// Before it has learnt the echo path the library's configuration takes every far-end sound
// for a loud echo and suppresses the microphone under it; the recorder's keeps the user.
TEST(AEC3, TheRecordersTuningKeepsTheUserAtTheOpeningWhereTheLibrarysSuppressesThem) {
    TalmericAEC3Tuning library;
    talmeric_aec3_library_tuning(&library);
    TalmericAEC3Tuning recorder;
    talmeric_aec3_recorder_tuning(&recorder);
    const double libraryChange = openingNearEndChange(library);
    const double recorderChange = openingNearEndChange(recorder);
    // Properties go into the test report, so the measured levels can be read even when the test
    // passes.
    RecordProperty("libraryNearEndChangeDecibels", std::to_string(libraryChange));
    RecordProperty("recorderNearEndChangeDecibels", std::to_string(recorderChange));
    std::printf("the user at the opening: library %.1f dB, recorder %.1f dB\n", libraryChange,
                recorderChange);
    // The recorder may lose at most 3 dB, about half the energy, and the library must lie more
    // than 3 dB below it: with the recorder at -1 dB, the library has to be under -4 dB.
    EXPECT_GE(recorderChange, -3);
    EXPECT_LT(libraryChange, recorderChange - 3);
}

// The opening's twin learns alongside the instance and writes only the second pass; the
// instance goes on exactly as one that never had a twin.
TEST(AEC3, TheOpeningsTwinWritesOnlyTheSecondPassAndLeavesTheInstanceAsItWas) {
    auto plain = makeAEC3();
    auto twinned = makeAEC3();
    EXPECT_EQ(talmeric_aec3_set_opening(nullptr, TALMERIC_AEC3_OPENING_OFF),
              TALMERIC_AEC3_NULL_ARGUMENT);
    // This refused mode comes before any valid one, so the comparisons below also cover an
    // instance that has already turned down a request.
    EXPECT_EQ(talmeric_aec3_set_opening(twinned.get(), 3), TALMERIC_AEC3_INVALID_MODE);

    // The far end in bursts, heard 10 ms later at half its level, and the user over it.
    Frame previousFarEnd{};
    int differingWhileWriting = 0;
    for (int frame = 0; frame < 600; ++frame) {
        // Three passes of 200 frames, 2 s each. The last one, with the twin off, checks that the
        // writing pass left nothing behind in the instance.
        const int mode = frame < 200   ? TALMERIC_AEC3_OPENING_LEARNING
                         : frame < 400 ? TALMERIC_AEC3_OPENING_WRITING
                                       : TALMERIC_AEC3_OPENING_OFF;
        // The mode is set only at frames 0, 200 and 400, where it changes, and only on the twinned
        // instance.
        if (frame % 200 == 0) {
            ASSERT_EQ(talmeric_aec3_set_opening(twinned.get(), mode), 0);
        }
        const Frame farEnd = tone(frame, frame % 40 < 30 ? 0.3f : 0.0f);
        Frame microphone;
        for (size_t i = 0; i < frameCount; ++i) {
            const double t = static_cast<double>(frame * frameCount + i) / 48000.0;
            // The user speaks in the last 40 of each 100 frames. Those stretches take in both
            // bursts and pauses of the far end, so the user is heard over the echo and alone.
            const float user =
                frame % 100 >= 60 ? 0.05f * static_cast<float>(std::sin(2 * M_PI * 300 * t)) : 0.0f;
            microphone[i] = 0.5f * previousFarEnd[i] + user;
        }
        // Only after the microphone frame is built; any earlier and the echo would lose its delay
        // of one frame.
        previousFarEnd = farEnd;
        Frame plainOutput{};
        Frame twinnedOutput{};
        for (auto* aec3 : {plain.get(), twinned.get()}) {
            ASSERT_EQ(talmeric_aec3_process_reverse(aec3, farEnd.data(), frameCount), 0);
        }
        ASSERT_EQ(talmeric_aec3_process_capture(plain.get(), microphone.data(), plainOutput.data(),
                                                frameCount),
                  0);
        ASSERT_EQ(talmeric_aec3_process_capture(twinned.get(), microphone.data(),
                                                twinnedOutput.data(), frameCount),
                  0);
        if (mode == TALMERIC_AEC3_OPENING_WRITING) {
            // Counts frames instead of demanding a difference in each, since the two outputs may
            // agree in some. The other passes have to match exactly.
            differingWhileWriting += plainOutput != twinnedOutput ? 1 : 0;
        } else {
            ASSERT_EQ(plainOutput, twinnedOutput) << "frame " << frame;
        }
    }
    EXPECT_GT(differingWhileWriting, 0) << "the twin wrote the second pass";
}
