/*
 * Walks a disabled capture source through its whole life and repeats the same checks in each
 * phase: it delivers nothing, counts no overflow and never reports an unexpected stop.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TalmericCapture/Recording/DisabledCaptureSource.hpp"

namespace talmeric {
namespace {

TEST(DisabledCaptureSource, StaysSilentAndNeverFailsWhetherPreparedOrNot) {
    DisabledCaptureSource source;
    // Filled with 1.0 so that a write of silence would show up in the last check.
    std::vector<float> destination(4, 1.0f);
    bool stopped = false;
    source.setUnexpectedStopHandler([&](std::exception_ptr) { stopped = true; });

    source.stopCapture();  // never prepared
    for (const char* phase : {"before prepare", "prepared", "started", "stopped"}) {
        SCOPED_TRACE(phase);
        EXPECT_EQ(source.frameCapacity(), 1);
        EXPECT_EQ(source.overflowCount(), 0);
        EXPECT_EQ(source.read(destination), std::nullopt);
        // Each step follows the checks, so the phase name describes the state just checked.
        if (std::string(phase) == "before prepare") source.prepare();
        if (std::string(phase) == "prepared") source.start();
        if (std::string(phase) == "started") source.stopCapture();
    }
    EXPECT_FALSE(stopped);
    EXPECT_EQ(destination, std::vector<float>(4, 1.0f));
}

}  // namespace
}  // namespace talmeric
