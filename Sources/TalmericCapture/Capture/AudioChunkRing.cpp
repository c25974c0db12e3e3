#include "TalmericCapture/Capture/AudioChunkRing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "TalmericPlatform/Assert.hpp"

namespace talmeric {
namespace {

std::int64_t checkedSlotCount(std::int64_t capacity, std::int64_t frameCapacity) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    const bool valid = capacity > 0 && frameCapacity > 0 && capacity < maximum &&
                       frameCapacity <= maximum / (capacity + 1);
    TALMERIC_ASSERT(valid, "AudioChunkRing needs positive sizes whose product fits 64 bits");
    // Builds without assertions must still never index past the storage.
    if (!valid) throw std::invalid_argument("AudioChunkRing: invalid capacity or frameCapacity");
    return capacity + 1;
}

}  // namespace

AudioChunkRing::AudioChunkRing(std::int64_t capacity, std::int64_t frameCapacity)
    : AudioChunkRing(capacity, frameCapacity, frameCapacity) {}

AudioChunkRing::AudioChunkRing(std::int64_t capacity, std::int64_t frameCapacity,
                               std::int64_t residentFrames)
    : capacity_(capacity),
      frameCapacity_(frameCapacity),
      slotCount_(checkedSlotCount(capacity, frameCapacity)),
      samples_(static_cast<std::size_t>(slotCount_ * frameCapacity_)),
      metadata_(std::make_unique<Metadata[]>(static_cast<std::size_t>(slotCount_))) {
    const auto resident =
        static_cast<std::size_t>(std::clamp<std::int64_t>(residentFrames, 0, frameCapacity_));
    if (resident == static_cast<std::size_t>(frameCapacity_)) {
        samples_.makeResident(0, samples_.size());
        return;
    }
    for (std::int64_t slot = 0; slot < slotCount_; ++slot) {
        samples_.makeResident(static_cast<std::size_t>(slot * frameCapacity_), resident);
    }
}

bool AudioChunkRing::write(std::span<const float> samples, HostTime hostTime,
                           double sampleRate) noexcept {
    const bool validRate = sampleRate > 0 && std::isfinite(sampleRate);
    if (samples.size() > static_cast<std::size_t>(frameCapacity_) || !validRate) {
        countRefused();
        return false;
    }

    // Relaxed: only this thread stores writeIndex_.
    const std::int64_t writeIndex = writeIndex_.load(std::memory_order_relaxed);
    const std::int64_t next = nextIndex(writeIndex);
    // Acquire: pairs with the reader's release store, so the slot it handed back is no
    // longer being read when we overwrite it.
    if (readIndex_.load(std::memory_order_acquire) == next) {
        countRefused();
        return false;
    }

    std::copy(samples.begin(), samples.end(), samples_.data() + writeIndex * frameCapacity_);
    metadata_[writeIndex] = {hostTime, sampleRate, static_cast<std::int64_t>(samples.size())};
    // Release: publishes the slot's samples and metadata before the reader can see the index.
    writeIndex_.store(next, std::memory_order_release);
    return true;
}

std::optional<AudioChunkRing::Chunk> AudioChunkRing::read(std::span<float> destination) noexcept {
    // Relaxed: only this thread stores readIndex_.
    const std::int64_t readIndex = readIndex_.load(std::memory_order_relaxed);
    // Acquire: pairs with the writer's release store, so the slot's contents are visible.
    if (writeIndex_.load(std::memory_order_acquire) == readIndex) return std::nullopt;

    const Metadata metadata = metadata_[readIndex];
    TALMERIC_ASSERT(destination.size() >= static_cast<std::size_t>(metadata.frameCount),
                    "read destination is smaller than the chunk");
    // Builds without assertions still never write past the destination.
    const auto frameCount =
        std::min(metadata.frameCount, static_cast<std::int64_t>(destination.size()));
    const float* slot = samples_.data() + readIndex * frameCapacity_;
    std::copy(slot, slot + frameCount, destination.begin());

    // Release: the copy out of the slot completes before the writer may reuse it.
    readIndex_.store(nextIndex(readIndex), std::memory_order_release);
    return Chunk{metadata.hostTime, metadata.sampleRate, frameCount};
}

void AudioChunkRing::countRefused() noexcept {
    // Relaxed: the counters are statistics and order no other memory.
    refusedCounter_.fetch_add(1, std::memory_order_relaxed);
}

void AudioChunkRing::countDropped(Drop cause) noexcept {
    // Relaxed, as for refusals.
    dropCounters_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
}

std::int64_t AudioChunkRing::refusedCount() const noexcept {
    // Acquire, as every reader of a count on another thread uses; the counts themselves order
    // no other memory, so the relaxed increments need no stronger partner.
    return refusedCounter_.load(std::memory_order_acquire);
}

std::int64_t AudioChunkRing::droppedCount(Drop cause) const noexcept {
    // Acquire, as for refusals.
    return dropCounters_[static_cast<std::size_t>(cause)].load(std::memory_order_acquire);
}

std::int64_t AudioChunkRing::overflowCount() const noexcept {
    return refusedCount() + droppedCount(Drop::invalidHostTime) +
           droppedCount(Drop::unreadableBuffer);
}

}  // namespace talmeric
