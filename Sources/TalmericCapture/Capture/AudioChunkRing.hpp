#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/ResidentSamples.hpp"

namespace talmeric {

// A lock-free single-producer, single-consumer queue of mono audio chunks, each stored with
// the host time of its first frame and its sample rate. It carries audio from a real-time
// callback (the only writer) to the recording's serial queue (the only reader). When the
// reader falls behind, the newest chunk is refused and counted; queued chunks are never
// overwritten. It also keeps the counts of the chunks its source had to drop before writing
// them, by cause, so that they outlive the source's callback.
//
// All storage is allocated in the constructor. Shared through std::shared_ptr by the source
// that creates it and its real-time callback, so that chunks still queued when the source
// is torn down can be read afterwards.
class AudioChunkRing {
  public:
    // Why a source dropped a chunk before handing it to write().
    enum class Drop {
        invalidHostTime,   // its time stamp carried no valid host time
        unreadableBuffer,  // its buffers did not hold the frames they announced
    };

    struct Chunk {
        HostTime hostTime;        // host time of the chunk's first frame
        double sampleRate;        // frames per second
        std::int64_t frameCount;  // frames copied into the destination
        bool operator==(const Chunk&) const = default;
    };

    // Room for `capacity` chunks of at most `frameCapacity` frames each. Both must be greater
    // than 0 and their storage must be addressable; anything else is a programming error.
    //
    // The first `residentFrames` of every slot are mapped in here, so that chunks of up to
    // that length never take a page fault on the writer's thread; the rest of a slot is
    // mapped on first use. A source whose chunks are far shorter than frameCapacity (a
    // microphone delivering 1024 frames into slots of half a second) keeps the memory it
    // never uses unmapped.
    AudioChunkRing(std::int64_t capacity, std::int64_t frameCapacity);
    AudioChunkRing(std::int64_t capacity, std::int64_t frameCapacity, std::int64_t residentFrames);
    AudioChunkRing(const AudioChunkRing&) = delete;
    AudioChunkRing& operator=(const AudioChunkRing&) = delete;

    // Writer thread only; real-time safe: no allocation, lock, system call or wait, one copy
    // of the samples. Returns false, and counts a refusal, when the chunk is longer than
    // frameCapacity(), its sample rate is not a finite positive number, or the ring is full.
    bool write(std::span<const float> samples, HostTime hostTime, double sampleRate) noexcept;

    // Reader only. Copies the oldest chunk to the start of `destination` and frees its slot;
    // nothing when the ring is empty. `destination` must hold at least frameCapacity()
    // samples (a smaller one that cannot take the chunk is a programming error).
    std::optional<Chunk> read(std::span<float> destination) noexcept;

    // Counts a chunk that its source dropped before handing it to write(). Any thread,
    // real-time ones included.
    void countDropped(Drop cause) noexcept;

    std::int64_t capacity() const noexcept { return capacity_; }
    std::int64_t frameCapacity() const noexcept { return frameCapacity_; }
    // The counts below never decrease and may be read on any thread.
    // Chunks lost for any reason: refused by write() or dropped by the source.
    std::int64_t overflowCount() const noexcept;
    // Chunks write() refused (mostly: the ring was full).
    std::int64_t refusedCount() const noexcept;
    // Chunks the source dropped for `cause`.
    std::int64_t droppedCount(Drop cause) const noexcept;

  private:
    struct Metadata {
        HostTime hostTime;
        double sampleRate;
        std::int64_t frameCount;
    };

    // Keeps each index on its own cache line, so that the writer's and the reader's stores
    // do not invalidate each other's line.
    static constexpr std::size_t cacheLineSize = 64;

    void countRefused() noexcept;
    std::int64_t nextIndex(std::int64_t index) const noexcept {
        return index + 1 == slotCount_ ? 0 : index + 1;
    }

    // Fixed at construction.
    const std::int64_t capacity_;
    const std::int64_t frameCapacity_;
    const std::int64_t slotCount_;  // capacity_ + 1: one slot stays empty to tell full from empty
    ResidentSamples samples_;       // slot i starts at i × frameCapacity_
    const std::unique_ptr<Metadata[]> metadata_;

    alignas(cacheLineSize) std::atomic<std::int64_t> readIndex_{0};   // written by the reader
    alignas(cacheLineSize) std::atomic<std::int64_t> writeIndex_{0};  // written by the writer
    // Written by the writer only, read anywhere.
    alignas(cacheLineSize) std::atomic<std::int64_t> refusedCounter_{0};
    std::array<std::atomic<std::int64_t>, 2> dropCounters_{};  // by `Drop`
};

}  // namespace talmeric
