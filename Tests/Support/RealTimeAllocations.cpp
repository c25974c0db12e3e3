// The replacement of the global operator new and delete that counts allocations inside
// real-time callbacks. Kept in a translation unit of its own (and out of unity builds): once
// inlined into a caller, GCC sees malloc's memory handed to operator delete and warns of a
// mismatch that is none.
#include "Support/RealTimeAllocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "TalmericPlatform/RealTimeScope.hpp"

// clang's ThreadSanitizer links its own operator new and delete statically, so they cannot be
// replaced there; its allocator calls hooks instead, which count malloc and free as well.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALMERIC_COUNT_WITH_SANITIZER_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

std::atomic<std::uint64_t> realTimeAllocations{0};

void countInRealTimeScope() noexcept {
    // Relaxed: a count read after the counted code has finished on the reading thread, or
    // after a join or a semaphore that orders it.
    if (talmeric::RealTimeScope::isActive()) {
        realTimeAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

std::uint64_t talmeric::testing::realTimeAllocationCount() noexcept {
    return realTimeAllocations.load(std::memory_order_relaxed);
}

void talmeric::testing::resetRealTimeAllocationCount() noexcept {
    realTimeAllocations.store(0, std::memory_order_relaxed);
}

#if defined(TALMERIC_COUNT_WITH_SANITIZER_HOOKS)

namespace {

void onAllocate(const volatile void*, std::size_t) {
    countInRealTimeScope();
}
void onRelease(const volatile void* memory) {
    if (memory) countInRealTimeScope();
}
[[maybe_unused]] const int hooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onAllocate, onRelease);

}  // namespace

#else

namespace {

void* allocate(std::size_t size) noexcept {
    countInRealTimeScope();
    return std::malloc(size == 0 ? 1 : size);
}

void release(void* memory) noexcept {
    if (memory) countInRealTimeScope();
    std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's buffer uses them): every form must come from the
// same allocator as the forms of operator delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}

#endif
