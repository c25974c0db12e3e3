#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Support/Sanitizers.hpp"
#include "TalmericCapture/Capture/AudioChunkRing.hpp"

namespace talmeric {
namespace {

// Every chunk encodes its sequence number: its frame count, host time, sample rate and every
// sample are derived from it, so the consumer can tell a reordered, torn, stale or repeated
// chunk from the right one.
constexpr std::int64_t chunkCount = testing::underThreadSanitizer ? 200'000 : 1'000'000;
constexpr std::int64_t ringCapacity = 8;
constexpr std::int64_t frameCapacity = 64;

std::int64_t frameCountOf(std::int64_t sequence) {
    return sequence % (frameCapacity + 1);
}
HostTime hostTimeOf(std::int64_t sequence) {
    return static_cast<HostTime>(sequence) * 1'000 + 7;
}
double sampleRateOf(std::int64_t sequence) {
    return 8'000.0 + static_cast<double>(sequence);
}
// Exact in a float: sequence numbers stay below 2^24.
float sampleOf(std::int64_t sequence) {
    return static_cast<float>(sequence);
}

struct ConsumerReport {
    std::int64_t received = 0;
    std::string firstMismatch;  // empty when every chunk matched its expected successor
};

ConsumerReport consume(AudioChunkRing& ring, const std::atomic<bool>& producerFinished) {
    ConsumerReport report;
    std::vector<float> destination(frameCapacity);
    std::int64_t expected = 0;
    auto mismatch = [&](const std::string& what) {
        if (report.firstMismatch.empty()) {
            report.firstMismatch = what + " at chunk " + std::to_string(expected);
        }
    };
    while (true) {
        // Read the flag before trying the ring: a producer that had finished by then has
        // published every chunk, so an empty read afterwards means the stream is complete.
        const bool finished = producerFinished.load(std::memory_order_acquire);
        const auto chunk = ring.read(destination);
        if (!chunk) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        ++report.received;
        // The host time names the chunk; everything else must agree with it.
        const auto sequence = static_cast<std::int64_t>((chunk->hostTime - 7) / 1'000);
        if (sequence != expected) mismatch("out of order: got " + std::to_string(sequence));
        if (chunk->hostTime != hostTimeOf(sequence)) mismatch("host time");
        if (chunk->sampleRate != sampleRateOf(sequence)) mismatch("sample rate");
        if (chunk->frameCount != frameCountOf(sequence)) mismatch("frame count");
        for (std::int64_t i = 0; i < chunk->frameCount && i < frameCapacity; ++i) {
            if (destination[i] != sampleOf(sequence)) {
                mismatch("sample " + std::to_string(i));
                break;
            }
        }
        expected = sequence + 1;
    }
    return report;
}

TEST(AudioChunkRingConcurrency,
     PassesHundredsOfThousandsOfChunksIntactInOrderAndCountsEveryRefusal) {
    AudioChunkRing ring(ringCapacity, frameCapacity);
    std::atomic<bool> producerFinished{false};
    std::int64_t refusals = 0;

    std::thread producer([&] {
        std::vector<float> samples(frameCapacity);
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            const auto frameCount = static_cast<std::size_t>(frameCountOf(sequence));
            std::fill_n(samples.begin(), frameCount, sampleOf(sequence));
            const std::span<const float> chunk(samples.data(), frameCount);
            while (!ring.write(chunk, hostTimeOf(sequence), sampleRateOf(sequence))) {
                ++refusals;
                std::this_thread::yield();
            }
        }
        producerFinished.store(true, std::memory_order_release);
    });
    ConsumerReport report;
    std::thread consumer([&] { report = consume(ring, producerFinished); });
    producer.join();
    consumer.join();

    EXPECT_EQ(report.firstMismatch, "");
    EXPECT_EQ(report.received, chunkCount);
    EXPECT_EQ(ring.overflowCount(), refusals);
    RecordProperty("refusals", std::to_string(refusals));
}

}  // namespace
}  // namespace talmeric
