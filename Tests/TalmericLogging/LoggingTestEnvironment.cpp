#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Keeps the machine's system log free of test messages. The sink is chosen once per
// process at first use, which comes after this runs.
class QuietSystemLog : public testing::Environment {
  public:
    void SetUp() override { setenv("TALMERIC_SYSTEM_LOG", "off", 1); }
};

[[maybe_unused]] testing::Environment* const quietSystemLog =
    testing::AddGlobalTestEnvironment(new QuietSystemLog);

}  // namespace
