/*
 * Reserves a private anonymous mapping large enough for the samples and lets chosen ranges be
 * faulted in ahead of use. The destructor unmaps the same length the constructor mapped;
 * makeResident works in between and leaves sample values unchanged.
 */
#include "TalmericPlatform/ResidentSamples.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace talmeric {
namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

ResidentSamples::ResidentSamples(std::size_t count) : count_(count) {
    // mmap refuses a length of zero, so a count of 0 still maps one byte.
    bytes_ = std::max<std::size_t>(count * sizeof(float), 1);
    void* mapping =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    samples_ = static_cast<float*>(mapping);
}

ResidentSamples::~ResidentSamples() {
    munmap(samples_, bytes_);
}

void ResidentSamples::makeResident(std::size_t first, std::size_t count) noexcept {
    first = std::min(first, count_);
    // With first already clamped, count_ - first cannot wrap: count_ 1000, first 900 and count 200
    // leave 100.
    count = std::min(count, count_ - first);
    if (count == 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(samples_ + first);
    const auto end = reinterpret_cast<std::uintptr_t>(samples_ + first + count);
    // madvise needs a page-aligned start: with 4096-byte pages, address 5000 rounds down to 4096.
    const std::uintptr_t pageStart = begin / pageSize() * pageSize();
    if (madvise(reinterpret_cast<void*>(pageStart), end - pageStart, MADV_POPULATE_WRITE) == 0) {
        return;
    }
    // Kernels before 5.14 know no populating advice: write to every page instead, each
    // byte written back as it was, so that samples already there stay.
    for (std::uintptr_t page = pageStart; page < end; page += pageSize()) {
        auto* const byte = reinterpret_cast<volatile char*>(std::max(page, begin));
        *byte = *byte;
    }
}

}  // namespace talmeric
