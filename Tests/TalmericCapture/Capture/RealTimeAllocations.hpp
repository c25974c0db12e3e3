#pragma once

namespace talmeric::testing {

// Allocations made on any thread of this test binary while a RealTimeScope was open, counted
// by the binary's replacement of the global operator new (RealTimeAllocations.cpp).
int realTimeAllocationCount() noexcept;

}  // namespace talmeric::testing
