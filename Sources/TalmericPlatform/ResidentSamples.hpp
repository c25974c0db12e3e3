#pragma once

#include <cstddef>

namespace talmeric {

// Zero-filled float storage for real-time threads, taken straight from the kernel: the
// ranges a caller marks resident are mapped in before the storage is handed out, so that
// writing there never takes a page fault; everything else is mapped on first use and costs
// no memory until then. Marking is one system call per range (MADV_POPULATE_WRITE), where
// touching the same memory page by page costs a fault per page, ten times as much under a
// hypervisor.
class ResidentSamples {
  public:
    // Throws std::bad_alloc when the kernel has no room for `count` samples.
    explicit ResidentSamples(std::size_t count);
    ~ResidentSamples();
    ResidentSamples(const ResidentSamples&) = delete;
    ResidentSamples& operator=(const ResidentSamples&) = delete;

    // Maps in the samples [first, first + count) now.
    void makeResident(std::size_t first, std::size_t count) noexcept;

    float* data() noexcept { return samples_; }
    const float* data() const noexcept { return samples_; }
    std::size_t size() const noexcept { return count_; }

  private:
    float* samples_ = nullptr;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace talmeric
