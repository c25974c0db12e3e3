#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "TalmericCapture/Capture/MonoChunkWriter.hpp"

namespace talmeric {
namespace {

using Drop = AudioChunkRing::Drop;
using Layout = MonoChunkWriter::Layout;

constexpr AudioTimeStamp stampedTime{7'000, AudioTimeStampFlags::hostTimeValid, 0};
// Has the same time value as the stamp above and differs in its flag, so a drop must come from the
// flag and not from the number.
constexpr AudioTimeStamp unstampedTime{7'000, AudioTimeStampFlags::sampleTimeValid, 0};

// Buffers over samples the test keeps.
std::vector<AudioBuffer> buffersOver(std::vector<std::vector<float>>& runs,
                                     std::uint32_t channelsPerBuffer) {
    std::vector<AudioBuffer> buffers;
    for (auto& run : runs) {
        buffers.push_back(AudioBuffer{
            channelsPerBuffer, static_cast<std::uint32_t>(run.size() * sizeof(float)), run.data()});
    }
    return buffers;
}

struct Outcome {
    // Absent means that nothing was written, whereas an empty vector means a chunk of zero frames;
    // the table uses both.
    std::optional<std::vector<float>> chunk;  // the mono samples written, if any
    std::int64_t invalidHostTime = 0;
    std::int64_t unreadable = 0;
};

Outcome outcomeOf(AudioChunkRing& ring) {
    Outcome outcome;
    std::vector<float> destination(static_cast<std::size_t>(ring.frameCapacity()));
    if (const auto chunk = ring.read(destination)) {
        EXPECT_EQ(chunk->hostTime, stampedTime.hostTime);
        EXPECT_EQ(chunk->sampleRate, 44'100);
        outcome.chunk =
            std::vector<float>(destination.begin(), destination.begin() + chunk->frameCount);
    }
    outcome.invalidHostTime = ring.droppedCount(Drop::invalidHostTime);
    outcome.unreadable = ring.droppedCount(Drop::unreadableBuffer);
    return outcome;
}

TEST(MonoChunkWriter, WritesTheMonoDownmixOrCountsWhyItCouldNot) {
    struct Case {
        const char* name;
        Layout layout;
        std::vector<std::vector<float>> runs;
        std::optional<std::uint32_t> frameCount;  // absent: as many whole frames as there are
        AudioTimeStamp time;
        std::optional<std::vector<float>> chunk;
        std::int64_t invalidHostTime;
        std::int64_t unreadable;
    };
    const std::vector<Case> cases = {
        {"interleaved stereo",
         {2, true},
         {{0.25f, 0.75f, 1, 0}},
         2,
         stampedTime,
         std::vector<float>{0.5f, 0.5f},
         0,
         0},
        {"one buffer per channel, extra buffers ignored",
         {2, false},
         {{1, 2}, {3, 4}, {9, 9}},
         2,
         stampedTime,
         std::vector<float>{2, 3},
         0,
         0},
        {"whole frames from the buffer's size",
         {3, true},
         {{3, 0, 0, 0, 6, 0}},
         std::nullopt,
         stampedTime,
         std::vector<float>{1, 2},
         0,
         0},
        {"an empty buffer as announced",
         {1, true},
         {{}},
         0,
         stampedTime,
         std::vector<float>{},
         0,
         0},
        {"no valid host time", {2, true}, {{1, 1}}, 1, unstampedTime, std::nullopt, 1, 0},
        {"no valid host time, sized by the buffer",
         {2, true},
         {{1, 1}},
         std::nullopt,
         unstampedTime,
         std::nullopt,
         1,
         0},
        {"fewer frames than announced", {2, true}, {{1, 1}}, 2, stampedTime, std::nullopt, 0, 1},
        {"fewer buffers than channels", {2, false}, {{1, 1}}, 2, stampedTime, std::nullopt, 0, 1},
        {"part of a frame", {2, true}, {{1, 1, 1}}, std::nullopt, stampedTime, std::nullopt, 0, 1},
        {"no frames where they are counted from the buffer",
         {2, true},
         {{}},
         std::nullopt,
         stampedTime,
         std::nullopt,
         0,
         1},
        {"more frames than a ring slot",
         {1, true},
         {{1, 2, 3, 4, 5}},
         5,
         stampedTime,
         std::nullopt,
         0,
         1},
        {"no channels", {0, true}, {{1}}, 1, stampedTime, std::nullopt, 0, 1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const auto ring = std::make_shared<AudioChunkRing>(2, 4);
        MonoChunkWriter writer(ring, c.layout);
        const auto buffers = buffersOver(c.runs, c.layout.interleaved ? c.layout.channels : 1);
        if (c.frameCount) {
            writer.write(buffers, *c.frameCount, c.time, 44'100);
        } else {
            writer.writeWholeFrames(buffers, c.time, 44'100);
        }
        const Outcome outcome = outcomeOf(*ring);
        EXPECT_EQ(outcome.chunk, c.chunk);
        EXPECT_EQ(outcome.invalidHostTime, c.invalidHostTime);
        EXPECT_EQ(outcome.unreadable, c.unreadable);
        EXPECT_EQ(ring->refusedCount(), 0);
    }
}

TEST(MonoChunkWriter, LeavesAFullRingToCountItsOwnRefusal) {
    // With a single slot the first write fills the ring, and the second finds it full because
    // nothing is read in between.
    const auto ring = std::make_shared<AudioChunkRing>(1, 4);
    MonoChunkWriter writer(ring, {1, true});
    std::vector<std::vector<float>> runs{{1, 2}};
    const auto buffers = buffersOver(runs, 1);
    writer.write(buffers, 2, stampedTime, 44'100);
    writer.write(buffers, 2, stampedTime, 44'100);

    EXPECT_EQ(ring->refusedCount(), 1);
    EXPECT_EQ(ring->droppedCount(Drop::invalidHostTime), 0);
    EXPECT_EQ(ring->droppedCount(Drop::unreadableBuffer), 0);
    // The refused write must not have touched the stored chunk. Reading comes last, since it would
    // free the slot.
    EXPECT_EQ(outcomeOf(*ring).chunk, (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace talmeric
