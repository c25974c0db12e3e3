// The test binary's global operator new, counting allocations inside real-time callbacks.
// Kept in a file of its own so that no caller's code is inlined against it.
#include "TalmericCapture/Capture/RealTimeAllocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "TalmericPlatform/RealTimeScope.hpp"

namespace {
std::atomic<int> allocations{0};
}  // namespace

int talmeric::testing::realTimeAllocationCount() noexcept {
    return allocations.load();
}

void* operator new(std::size_t size) {
    if (talmeric::RealTimeScope::isActive()) ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
// The nothrow forms too (std::stable_sort's buffer uses them): every form must come from
// the same allocator as the operator delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (talmeric::RealTimeScope::isActive()) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
