#pragma once

#include <cstdint>

namespace talmeric::testing {

// Allocations and releases made on any thread of the binary while a RealTimeScope was open.
// Counted by a replacement of the global operator new and delete (RealTimeAllocations.cpp),
// which only binaries that link the object library TalmericRealTimeAllocations carry: a
// replaced operator new hides allocation-mismatch reports of the address sanitizer, so the
// other test binaries keep the standard one.
std::uint64_t realTimeAllocationCount() noexcept;
void resetRealTimeAllocationCount() noexcept;

}  // namespace talmeric::testing
