/*
 * Pins down the single-threaded behaviour of the chunk ring: order, metadata, capacity, refusals
 * and drop counters. The fixture's two helpers work as a pair, with one writing a chunk derived
 * from a marker and the other reading a chunk and checking it against the same marker. A refused
 * write returns false, raises the overflow count and leaves queued chunks alone. Debug builds add
 * death tests for sizes and destinations that break the ring's preconditions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "TalmericCapture/Capture/AudioChunkRing.hpp"

namespace talmeric {
namespace {

// Negative, so it cannot be confused with a marker, which is zero or above, nor with zeroed
// memory.
constexpr float untouched = -7.0f;

// A ring with a reader buffer of frameCapacity samples, as the sources use it.
class AudioChunkRingTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t capacity = 4;
    static constexpr std::int64_t frameCapacity = 8;

    AudioChunkRing ring{capacity, frameCapacity};
    // The parentheses matter: braces around the two values would make a vector of two elements, 8
    // and -7, instead of eight copies.
    std::vector<float> destination = std::vector<float>(frameCapacity, untouched);

    // Writes `frameCount` frames whose samples all carry `marker`.
    bool writeChunk(int marker, std::int64_t frameCount, double sampleRate = 48'000) {
        const std::vector<float> samples(static_cast<std::size_t>(frameCount),
                                         static_cast<float>(marker));
        // The host time also encodes the marker, so a chunk of zero frames can still be
        // identified. Marker 3 gives 1003.
        return ring.write(samples, static_cast<HostTime>(1'000 + marker), sampleRate);
    }

    // Reads one chunk and checks that it is the one `writeChunk(marker, …)` wrote, with its
    // own metadata, and that the destination received exactly its samples.
    void expectChunk(int marker, std::int64_t frameCount, double sampleRate = 48'000) {
        SCOPED_TRACE(marker);
        // Reset before each read, or samples left by the previous chunk could pass for the ones
        // expected now.
        std::fill(destination.begin(), destination.end(), untouched);
        const auto chunk = ring.read(destination);
        // A failed assertion returns from this helper only; the calling test carries on with its
        // next statement.
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(*chunk, (AudioChunkRing::Chunk{static_cast<HostTime>(1'000 + marker), sampleRate,
                                                 frameCount}));
        for (std::int64_t i = 0; i < frameCapacity; ++i) {
            // Positions past the frame count must keep the filler. A chunk of 2 frames therefore
            // leaves samples 2 to 7 untouched.
            EXPECT_EQ(destination[i], i < frameCount ? static_cast<float>(marker) : untouched)
                << "sample " << i;
        }
    }
};

TEST_F(AudioChunkRingTest, StartsEmptyWithoutOverflows) {
    EXPECT_EQ(ring.read(destination), std::nullopt);
    EXPECT_EQ(ring.overflowCount(), 0);
    EXPECT_EQ(ring.capacity(), capacity);
    EXPECT_EQ(ring.frameCapacity(), frameCapacity);
}

TEST_F(AudioChunkRingTest, RefusesTheChunkAfterCapacityAndKeepsTheQueuedOnes) {
    // Markers 0 to 3 fill the four slots, so all of the configured capacity is usable and no slot
    // is held back.
    for (int marker = 0; marker < capacity; ++marker) ASSERT_TRUE(writeChunk(marker, 2));
    EXPECT_FALSE(writeChunk(99, 2));
    EXPECT_EQ(ring.overflowCount(), 1);

    // One read frees exactly one slot.
    expectChunk(0, 2);
    EXPECT_TRUE(writeChunk(4, 2));
    EXPECT_FALSE(writeChunk(99, 2));
    EXPECT_EQ(ring.overflowCount(), 2);

    // Marker 99 was refused twice and must not turn up here: the queue holds 1, 2, 3 and then the
    // late 4.
    for (int marker = 1; marker <= 4; ++marker) expectChunk(marker, 2);
    EXPECT_EQ(ring.read(destination), std::nullopt);
}

TEST_F(AudioChunkRingTest, ReturnsChunksInOrderWithTheirOwnMetadata) {
    ASSERT_TRUE(writeChunk(1, 8, 48'000));
    ASSERT_TRUE(writeChunk(2, 1, 44'100));
    ASSERT_TRUE(writeChunk(3, 0, 16'000));  // an empty chunk still occupies a slot
    ASSERT_TRUE(writeChunk(4, 5, 96'000));
    // Fails because the ring is full, which proves that the chunk of zero frames took a slot.
    EXPECT_FALSE(writeChunk(5, 1));

    expectChunk(1, 8, 48'000);
    expectChunk(2, 1, 44'100);
    expectChunk(3, 0, 16'000);
    expectChunk(4, 5, 96'000);
    EXPECT_EQ(ring.overflowCount(), 1);
}

// The ring is empty at each refusal, so the size or the rate must be the cause, not a lack of
// space.
TEST_F(AudioChunkRingTest, RefusesAndCountsOversizedChunksAndInvalidRates) {
    struct Case {
        const char* name;
        std::int64_t frameCount;
        double sampleRate;
    };
    const Case refused[] = {
        {"one frame too many", frameCapacity + 1, 48'000},
        {"zero rate", 4, 0},
        {"negative rate", 4, -48'000},
        {"NaN rate", 4, std::numeric_limits<double>::quiet_NaN()},
        {"infinite rate", 4, std::numeric_limits<double>::infinity()},
    };
    std::int64_t expectedOverflows = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(writeChunk(7, c.frameCount, c.sampleRate));
        EXPECT_EQ(ring.overflowCount(), ++expectedOverflows);
        // A refused chunk must not become readable, not even as an empty one.
        EXPECT_EQ(ring.read(destination), std::nullopt);
    }

    // The frame limit is inclusive: 8 frames fit where 9 were refused. This also shows that the
    // refusals left the ring usable.
    ASSERT_TRUE(writeChunk(8, frameCapacity));
    expectChunk(8, frameCapacity);
}

TEST_F(AudioChunkRingTest, WrapsAroundTheSlotsManyTimesWithoutLosingOrRepeatingAChunk) {
    // Interleaving batches of 1 to 3 moves the indices through every slot, repeatedly.
    int written = 0;
    int read = 0;
    for (int round = 0; round < 20; ++round) {
        // Batches run 1, 2, 3, 1 and so on, giving 39 chunks in 20 rounds, or nearly ten laps of
        // four slots. A batch stays below the capacity and is drained before the next, so no write
        // may be refused.
        const int batch = 1 + round % 3;
        for (int i = 0; i < batch; ++i, ++written) {
            // The remainder by 9 cycles the frame count through 0 to 8, so slots are reused with
            // differing lengths. The reading loop derives the same length from its own counter.
            ASSERT_TRUE(writeChunk(written, written % (frameCapacity + 1)));
        }
        for (int i = 0; i < batch; ++i, ++read) expectChunk(read, read % (frameCapacity + 1));
        EXPECT_EQ(ring.read(destination), std::nullopt);
    }
    EXPECT_EQ(ring.overflowCount(), 0);
}

TEST_F(AudioChunkRingTest, CountsChunksDroppedByItsSourceByCauseApartFromItsRefusals) {
    using Drop = AudioChunkRing::Drop;
    ring.countDropped(Drop::invalidHostTime);
    ring.countDropped(Drop::unreadableBuffer);
    ring.countDropped(Drop::unreadableBuffer);
    // The bound is inclusive, which makes five writes into four slots; the fifth is the single
    // refusal expected below.
    for (int marker = 0; marker <= capacity; ++marker) writeChunk(marker, 1);

    EXPECT_EQ(ring.droppedCount(Drop::invalidHostTime), 1);
    EXPECT_EQ(ring.droppedCount(Drop::unreadableBuffer), 2);
    EXPECT_EQ(ring.refusedCount(), 1);
    // The overflow count is the sum of both kinds: 1 invalid host time, 2 unreadable buffers and 1
    // refusal.
    EXPECT_EQ(ring.overflowCount(), 4);
    // All four chunks are still there, so counting a drop takes no slot.
    for (int marker = 0; marker < capacity; ++marker) expectChunk(marker, 1);
}

#ifndef NDEBUG
TEST(AudioChunkRingDeathTest, RejectsSizesThatCannotHoldAChunk) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    // Beyond zero and negative sizes, the last pair multiplies to more than 64 signed bits can
    // hold. The pair before it has a product that still fits, yet must be rejected too.
    const std::pair<std::int64_t, std::int64_t> sizes[] = {
        {0, 8}, {-1, 8}, {4, 0}, {4, -8}, {maximum, 1}, {maximum / 2, 4},
    };
    for (const auto& [capacity, frameCapacity] : sizes) {
        SCOPED_TRACE(::testing::Message() << capacity << " × " << frameCapacity);
        // The constructor runs in a child process, so the failed assertion ends that child and the
        // loop can go on to the next pair.
        EXPECT_DEATH(AudioChunkRing(capacity, frameCapacity), "assertion failed");
    }
}

TEST(AudioChunkRingDeathTest, RejectsADestinationSmallerThanTheChunk) {
    AudioChunkRing ring(2, 8);
    const std::vector<float> samples(6, 0.5f);
    ASSERT_TRUE(ring.write(samples, 1, 48'000));
    std::vector<float> destination(5);
    // The chunk holds 6 samples and the destination 5, so copying it whole would write past the
    // end.
    EXPECT_DEATH(ring.read(destination), "smaller than the chunk");
}
#endif

}  // namespace
}  // namespace talmeric
