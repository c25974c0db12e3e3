#include "TalmericCaptureCLI/DeviceListing.hpp"

#include <gtest/gtest.h>

namespace talmeric {
namespace {

TEST(DeviceListing, PrintsOneAlignedLinePerDeviceWithTheDefaultsMarked) {
    AudioDeviceList devices;
    devices.sources = {{2, "internal-mic", "Built-in Microphone", 48000, 1, true},
                       {4, "headset-mic", "Bluetooth Headset", 16000, 1, false}};
    devices.sinks = {{3, "speakers", "Built-in Speakers", 48000, 2, true}};
    EXPECT_EQ(DeviceListing::lines(devices),
              (std::vector<std::string>{
                  "Microphones (sources), for --mic-device:",
                  "* internal-mic  Built-in Microphone  48000 Hz  1 channel",
                  "  headset-mic   Bluetooth Headset    16000 Hz  1 channel",
                  "Output devices (sinks, what they play is recorded), for --system-device:",
                  "* speakers      Built-in Speakers    48000 Hz  2 channels", "(* the default)"}));

    devices.sinks.clear();
    EXPECT_EQ(DeviceListing::lines(devices)[4], "  (none)");
}

}  // namespace
}  // namespace talmeric
