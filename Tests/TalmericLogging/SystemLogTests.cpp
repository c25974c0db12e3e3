#include "TalmericLogging/SystemLog.hpp"

#include <gtest/gtest.h>

namespace talmeric {
namespace {

// The test environment switches the system log off, as CI machines do.
TEST(SystemLog, StaysSilentWhenSwitchedOffByTheEnvironment) {
    const SystemLog log = SystemLog::live("talmeric", "logging");
    for (auto type : {SystemLog::Type::default_, SystemLog::Type::info, SystemLog::Type::error}) {
        EXPECT_FALSE(log.isEnabled(type));
        log.write(type, "not written");
    }
}

}  // namespace
}  // namespace talmeric
