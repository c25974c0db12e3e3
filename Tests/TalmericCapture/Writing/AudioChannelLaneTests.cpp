#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "TalmericCapture/Writing/AudioChannelLane.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {
namespace {

using WriterError = StereoWriter::WriterError;

// A non-interleaved float buffer holding `channels` (all of one length) at `sampleRate`.
std::unique_ptr<PCMBuffer> makeBuffer(double sampleRate,
                                      const std::vector<std::vector<float>>& channels,
                                      bool interleaved = false) {
    const auto frames = static_cast<std::uint32_t>(channels[0].size());
    const auto format = AudioFormat::makeFloat(
        sampleRate, static_cast<std::uint32_t>(channels.size()), interleaved);
    auto buffer = PCMBuffer::make(*format, std::max<std::uint32_t>(frames, 1));
    float* const* data = buffer->floatChannelData();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (interleaved) {
                data[0][i * channels.size() + c] = channels[c][i];
            } else {
                data[c][i] = channels[c][i];
            }
        }
    }
    buffer->setFrameLength(frames);
    return buffer;
}

std::vector<float> ramp(float first, std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), first);
    return values;
}

// The lane's values over [from, to).
std::vector<float> read(const AudioChannelLane& lane, std::int64_t from, std::int64_t to) {
    std::vector<float> values;
    for (std::int64_t frame = from; frame < to; ++frame) values.push_back(lane.value(frame));
    return values;
}

template <typename Case>
void expectError(const Case&, const std::function<void()>& operation) {
    try {
        operation();
        ADD_FAILURE() << "no error thrown";
    } catch (const WriterError& error) {
        EXPECT_NE(error.as<Case>(), nullptr) << error.description();
    }
}

TEST(AudioChannelLane, PlacesTheFirstChunkAtItsFrameAndReadsSilenceBefore) {
    AudioChannelLane lane;
    lane.append(ramp(1, 5), 1000, 0);
    EXPECT_EQ(lane.baseFrame(), 1000);
    EXPECT_EQ(lane.endFrame(), 1005);
    EXPECT_EQ(lane.value(0), 0.0f);
    EXPECT_EQ(lane.value(999), 0.0f);
    EXPECT_EQ(read(lane, 1000, 1006), (std::vector<float>{1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(lane.realFrames(), 5);
    EXPECT_EQ(lane.lateFrames(), 0);
}

TEST(AudioChannelLane, DropsLateAndOverlappingAudioAndFillsGaps) {
    struct Case {
        const char* name;
        std::int64_t at;
        std::int64_t committed;
        // Expected after a second chunk of 10 frames (values 101…110) placed at `at`, with the
        // lane already holding frames 100…109 (values 1…10), of which frames before 102 were
        // consumed.
        std::vector<float> expected;  // frames 100…129
        std::int64_t late;
        std::int64_t overlap;
        std::int64_t gap;
    };
    const auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
    auto concat = [](std::vector<float> a, const std::vector<float>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<float> consumed = zeros(2);
    const std::vector<float> held = {3, 4, 5, 6, 7, 8, 9, 10};
    const Case cases[] = {
        {"wholly before the committed frame", 80, 102, concat(concat(consumed, held), zeros(20)),
         10, 0, 0},
        {"straddling the committed frame: frames 95…101 were written already and are late, "
         "although the lane had filled 100…101 itself; 102…104 overlap buffered audio",
         95, 102, concat(concat(consumed, held), zeros(20)), 7, 3, 0},
        {"nine frames back over its own written audio: the written frame is late", 101, 102,
         concat(concat(concat(consumed, held), {110}), zeros(19)), 1, 8, 0},
        {"overlapping buffered audio keeps the buffered audio", 105, 102,
         concat(concat(concat(consumed, held), {106, 107, 108, 109, 110}), zeros(15)), 0, 5, 0},
        {"ten frames after the end becomes ten zeros", 120, 102,
         concat(concat(concat(consumed, held), zeros(10)), ramp(101, 10)), 0, 0, 10},
        {"right at the end continues it", 110, 102,
         concat(concat(concat(consumed, held), ramp(101, 10)), zeros(10)), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioChannelLane lane;
        lane.append(ramp(1, 10), 100, 0);
        lane.discard(102);
        lane.append(ramp(101, 10), c.at, c.committed);
        EXPECT_EQ(read(lane, 100, 130), c.expected);
        EXPECT_EQ(lane.realFrames(), 20);
        EXPECT_EQ(lane.lateFrames(), c.late);
        EXPECT_EQ(lane.overlapFrames(), c.overlap);
        EXPECT_EQ(lane.gapFrames(), c.gap);
    }
}

// Time stamps that wobble by a frame or two cost nothing: the frames of a chunk placed at
// most two frames over the lane's own previous chunk are overlap even where they were
// written already, a chunk that lands within two frames of its stream's previous one
// continues it exactly, and one that drifted further is brought back two frames at a time.
TEST(AudioChannelLane, AWobbleOfAtMostTwoFramesIsOverlapNotLoss) {
    struct Case {
        const char* name;
        std::int64_t at;  // a chunk of 10 after frames 100…109, all of them written
        std::int64_t late;
        std::int64_t overlap;
    };
    const Case cases[] = {
        {"one frame back", 109, 0, 1},
        {"two frames back", 108, 0, 2},
        {"three frames back is loss", 107, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioChannelLane lane;
        lane.append(ramp(1, 10), 100, 0);
        lane.discard(110);
        lane.append(ramp(101, 10), c.at, 110);
        EXPECT_EQ(lane.lateFrames(), c.late);
        EXPECT_EQ(lane.overlapFrames(), c.overlap);
        EXPECT_EQ(lane.value(110), 101.0f + static_cast<float>(110 - c.at));
    }

    struct Placement {
        const char* name;
        double exactFrame;  // of a chunk after one that ended at frame 110
        std::int64_t frame;
    };
    const Placement placements[] = {
        {"a fraction of a frame late", 110.6, 110},
        {"two frames early", 108.0, 110},
        {"two frames late", 112.0, 110},
        {"drifted 2.6 frames late: continued, the resampling takes it up", 112.6, 110},
        {"drifted 6 frames early: continued as well", 104.0, 110},
        {"jumped 25 frames late: a gap", 135.0, 135},
        {"stamped 25 frames early: continued, its audio cannot overlap itself", 85.0, 110},
        {"stamped 25 ms early: where it says", 110.0 - 1200, 110 - 1200},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.name);
        AudioChannelLane lane;
        EXPECT_EQ(lane.place(p.exactFrame), std::llround(p.exactFrame))
            << "a stream's first chunk goes where its time stamp says";
        lane.append(ramp(1, 10), 100, 0);
        EXPECT_EQ(lane.place(p.exactFrame), p.frame);
        lane.resetStream();
        EXPECT_EQ(lane.place(p.exactFrame), std::llround(p.exactFrame))
            << "a new stream does not continue the old one";
    }
}

TEST(AudioChannelLane, StartsAfreshWithoutGapFillWhenEverythingWasConsumed) {
    AudioChannelLane lane;
    lane.append(ramp(1, 10), 0, 0);
    lane.discard(10);
    lane.append(ramp(11, 5), 50, 10);
    EXPECT_EQ(lane.baseFrame(), 50);
    EXPECT_EQ(lane.readOffset(), 0);
    EXPECT_EQ(lane.storedFrameCount(), 5);  // the 40 silent frames are not stored
    EXPECT_EQ(lane.gapFrames(), 40);
    EXPECT_EQ(lane.value(30), 0.0f);
    EXPECT_EQ(lane.value(50), 11.0f);
}

TEST(AudioChannelLane, DiscardNeverMovesBackAndCompactsOnlyWhenMostlyConsumed) {
    AudioChannelLane lane;
    lane.append(ramp(0, 20'000), 0, 0);
    lane.discard(5000);
    lane.discard(100);  // behind the read position: nothing changes
    EXPECT_EQ(lane.readOffset(), 5000);
    EXPECT_EQ(lane.baseFrame(), 0);
    EXPECT_EQ(lane.value(4999), 0.0f);
    EXPECT_EQ(lane.value(5000), 5000.0f);

    lane.discard(9000);  // above the threshold but not half of the storage
    EXPECT_EQ(lane.baseFrame(), 0);
    EXPECT_EQ(lane.readOffset(), 9000);

    lane.discard(10'001);  // more than half consumed: compacted
    EXPECT_EQ(lane.baseFrame(), 10'001);
    EXPECT_EQ(lane.readOffset(), 0);
    EXPECT_EQ(lane.storedFrameCount(), 9999);
    EXPECT_EQ(lane.value(10'001), 10'001.0f);
    EXPECT_EQ(lane.endFrame(), 20'000);

    lane.discard(30'000);  // beyond the end: everything consumed, never past the storage
    EXPECT_FALSE(lane.hasUnreadFrames());
}

TEST(AudioChannelLane, DownmixesByAveragingTheChannels) {
    struct Case {
        float left;
        float right;
        float mono;
    };
    for (const Case& c :
         {Case{0.5f, -0.5f, 0.0f}, Case{1.0f, 0.0f, 0.5f}, Case{0.25f, 0.75f, 0.5f}}) {
        SCOPED_TRACE(::testing::Message() << c.left << ", " << c.right);
        AudioChannelLane lane;
        const auto buffer = makeBuffer(48'000, {{c.left, c.left}, {c.right, c.right}});
        const auto conversion = lane.convert(*buffer);
        EXPECT_EQ(std::vector<float>(conversion.samples.begin(), conversion.samples.end()),
                  (std::vector<float>{c.mono, c.mono}));
        EXPECT_EQ(conversion.outputOffsetFrames, 0.0);
    }
}

TEST(AudioChannelLane, ConvertsAnEmptyBufferToNothingWithoutEndingTheStream) {
    std::vector<float> signal(4410);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = std::sin(0.05f * static_cast<float>(i));
    const auto convertAll = [&](bool withEmptyBuffers) {
        AudioChannelLane lane;
        std::vector<float> output;
        for (std::size_t start = 0; start < signal.size(); start += 441) {
            if (withEmptyBuffers) {
                EXPECT_TRUE(lane.convert(*makeBuffer(44'100, {{}})).samples.empty());
            }
            const std::vector<float> chunk(signal.begin() + start, signal.begin() + start + 441);
            const auto samples = lane.convert(*makeBuffer(44'100, {chunk})).samples;
            output.insert(output.end(), samples.begin(), samples.end());
        }
        return output;
    };
    const auto expected = convertAll(false);
    EXPECT_GT(expected.size(), 3000u);
    // The resampler keeps its state across an empty buffer: the output is the same.
    EXPECT_EQ(convertAll(true), expected);
}

TEST(AudioChannelLane, RefusesANewRateUntilTheStreamIsReset) {
    AudioChannelLane lane;
    lane.append(ramp(1, 4), 0, 0);
    lane.convert(*makeBuffer(48'000, {std::vector<float>(480, 0.1f)}));
    expectError(WriterError::FormatChanged{},
                [&] { lane.convert(*makeBuffer(44'100, {std::vector<float>(441, 0.1f)})); });
    EXPECT_EQ(lane.sourceRate(), 48'000);

    lane.resetStream();
    EXPECT_EQ(lane.sourceRate(), 0);
    EXPECT_EQ(lane.storedFrameCount(), 4);  // buffered audio stays
    EXPECT_NO_THROW(lane.convert(*makeBuffer(44'100, {std::vector<float>(441, 0.1f)})));
    EXPECT_EQ(lane.sourceRate(), 44'100);
}

TEST(AudioChannelLane, RefusesBuffersThatAreNotNonInterleavedFloat) {
    AudioChannelLane lane;
    expectError(WriterError::InvalidFormat{}, [&] {
        lane.convert(*makeBuffer(48'000, {{0.1f}, {0.2f}}, true));
    });
    const auto integers =
        PCMBuffer::make(*AudioFormat::make(CommonFormat::int16, 48'000, 1, false), 4);
    integers->setFrameLength(4);
    expectError(WriterError::InvalidFormat{}, [&] { lane.convert(*integers); });
    EXPECT_EQ(lane.sourceRate(), 0);
}

TEST(AudioChannelLane, ClearingEmptiesTheLaneAndKeepsTheCounters) {
    AudioChannelLane lane;
    lane.convert(*makeBuffer(44'100, {std::vector<float>(441, 0.1f)}));
    lane.append(ramp(1, 10), 500, 0);
    lane.append(ramp(1, 10), 0, 100);
    lane.clearBufferedFrames();
    EXPECT_EQ(lane.baseFrame(), 0);
    EXPECT_EQ(lane.storedFrameCount(), 0);
    EXPECT_EQ(lane.sourceRate(), 0);
    EXPECT_EQ(lane.value(505), 0.0f);
    EXPECT_EQ(lane.realFrames(), 20);
    EXPECT_EQ(lane.lateFrames(), 10);
}

// Placed where the resampler says its output starts, consecutive chunks of a 44.1 kHz stream
// join without a gap or an overlap, and an impulse comes out at its own time.
TEST(AudioChannelLane, ResampledChunksPlacedByTheirOutputOffsetAreContiguous) {
    AudioChannelLane lane;
    constexpr double rate = 44'100;
    constexpr std::int64_t chunk = 1024;
    constexpr std::int64_t impulseInputFrame = 20 * chunk + 300;
    for (std::int64_t k = 0; k < 40; ++k) {
        std::vector<float> samples(chunk, 0.0f);
        if (impulseInputFrame / chunk == k) samples[impulseInputFrame % chunk] = 1.0f;
        const auto conversion = lane.convert(*makeBuffer(rate, {samples}));
        const double exactFrame = static_cast<double>(k * chunk) * 48'000 / rate;
        lane.append(conversion.samples, std::llround(exactFrame + conversion.outputOffsetFrames),
                    0);
    }
    EXPECT_EQ(lane.gapFrames(), 0);
    EXPECT_EQ(lane.overlapFrames(), 0);
    EXPECT_EQ(lane.lateFrames(), 0);

    std::int64_t peakFrame = 0;
    for (std::int64_t frame = 0; frame < lane.endFrame(); ++frame) {
        if (std::abs(lane.value(frame)) > std::abs(lane.value(peakFrame))) peakFrame = frame;
    }
    const double expected = static_cast<double>(impulseInputFrame) * 48'000 / rate;
    EXPECT_NEAR(static_cast<double>(peakFrame), expected, 1.0);
}

// A stream stamped by its own clock, which runs off the timeline's or steps: the lane takes
// that up by resampling, without a gap, an overlap or a late frame, and clicks in the stream
// come out where their stamps put them once the steering has found the drift.
TEST(AudioChannelLane, TakesUpAClocksDriftWithoutCuttingTheStream) {
    struct Case {
        const char* name;
        double ppm;          // the stream's clock against the timeline's (positive: fast)
        double startFrame;   // where the stream's first frame belongs
        double stepSeconds;  // from here on, the stamps stand `stepFrames` later
        double stepFrames;
        double settledSeconds;  // from here on, clicks must be where they belong
    };
    const Case cases[] = {
        {"100 ppm fast", 100, 1000.3, 0, 0, 1},
        {"100 ppm slow", -100, 1000.7, 0, 0, 1},
        {"on time, then the stamps step 12 frames late", 0, 1000, 20, 12, 25},
        {"50 ppm fast, then the stamps step 20 frames early", 50, 1000, 20, -20, 25},
        // A busy machine's timing estimate corrected by 10 ms: pulled back at 0.2 %, 5 s.
        {"on time, then the stamps step 10 ms early", 0, 1000, 10, -480, 18},
    };
    constexpr std::int64_t chunk = 1024;
    constexpr std::int64_t inputFrames = 40 * 48'000;
    constexpr std::int64_t clickSpacing = 48'000 * 5 / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double framesPerInput = 1 / (1 + c.ppm * 1e-6);
        const auto belongs = [&](std::int64_t inputFrame) {
            const double seconds = static_cast<double>(inputFrame) / 48'000;
            return c.startFrame + static_cast<double>(inputFrame) * framesPerInput +
                   (seconds >= c.stepSeconds && c.stepFrames != 0 ? c.stepFrames : 0);
        };
        AudioChannelLane lane;
        for (std::int64_t first = 0; first < inputFrames; first += chunk) {
            std::vector<float> samples(chunk, 0.0f);
            for (std::int64_t i = 0; i < chunk; ++i) {
                if ((first + i) % clickSpacing == 100) samples[static_cast<std::size_t>(i)] = 1;
            }
            const auto conversion = lane.convert(*makeBuffer(48'000, {samples}));
            const std::int64_t frame = lane.place(belongs(first) + conversion.outputOffsetFrames);
            lane.append(conversion.samples, frame, 0);
        }
        EXPECT_EQ(lane.gapFrames(), 0);
        EXPECT_EQ(lane.overlapFrames(), 0);
        EXPECT_EQ(lane.lateFrames(), 0);

        for (std::int64_t click = 100; click < inputFrames - chunk; click += clickSpacing) {
            const double expected = belongs(click);
            if (expected < c.settledSeconds * 48'000) continue;
            SCOPED_TRACE(::testing::Message() << "click at input frame " << click);
            auto peak = static_cast<std::int64_t>(expected) - 40;
            for (std::int64_t frame = peak; frame < static_cast<std::int64_t>(expected) + 40;
                 ++frame) {
                if (lane.value(frame) > lane.value(peak)) peak = frame;
            }
            // Between frames, by a parabola through the peak and its neighbours.
            const double before = lane.value(peak - 1);
            const double at = lane.value(peak);
            const double after = lane.value(peak + 1);
            const double refined =
                static_cast<double>(peak) + 0.5 * (before - after) / (before - 2 * at + after);
            EXPECT_GT(at, 0.5);
            EXPECT_NEAR(refined, expected, 0.5);
        }
    }
}

// Stamps that step further: a stream that lost frames (stamped later) gets a gap where they
// were, and one stamped much earlier than it continues goes where its stamps say too, its
// overlap dropped; a step of a few milliseconds early is taken up as above, nothing lost.
TEST(AudioChannelLane, CutsAStreamWhoseStampsStepBeyondWhatResamplingTakesUp) {
    struct Case {
        const char* name;
        std::int64_t stepFrames;
        std::int64_t gap;
        std::int64_t overlap;
    };
    const Case cases[] = {
        {"25 frames late", 25, 25, 0},
        {"10 ms late", 480, 480, 0},
        {"10 ms early", -480, 0, 0},
        {"25 ms early", -1200, 0, 1200},
    };
    constexpr std::int64_t chunk = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioChannelLane lane;
        for (std::int64_t index = 0; index < 40; ++index) {
            const auto conversion =
                lane.convert(*makeBuffer(48'000, {std::vector<float>(chunk, 0.5f)}));
            const double stamp = static_cast<double>(1000 + index * chunk) +
                                 static_cast<double>(index >= 20 ? c.stepFrames : 0) +
                                 conversion.outputOffsetFrames;
            lane.append(conversion.samples, lane.place(stamp), 0);
        }
        EXPECT_EQ(lane.gapFrames(), c.gap);
        EXPECT_EQ(lane.overlapFrames(), c.overlap);
        EXPECT_EQ(lane.lateFrames(), 0);
    }
}

}  // namespace
}  // namespace talmeric
