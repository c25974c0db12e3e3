#include "TalmericCapture/Devices/EchoFreeRoute.hpp"

#include <gtest/gtest.h>

#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

using Device = testing::SimulatedAudioHardware::Device;

// Gives the device one stream in a single direction. The name doubles as the uid, so two devices
// on the same hardware need different names.
Device device(AudioObjectID id, std::string name, std::string formFactor, std::string hardware,
              bool isInput) {
    return {.id = id,
            .uid = name,
            .name = name,
            .inputStreams = isInput ? 1u : 0u,
            .outputStreams = isInput ? 0u : 1u,
            .formFactor = std::move(formFactor),
            .hardware = std::move(hardware)};
}

Device input(AudioObjectID id, std::string name, std::string formFactor, std::string hardware) {
    return device(id, std::move(name), std::move(formFactor), std::move(hardware), true);
}

Device output(AudioObjectID id, std::string name, std::string formFactor, std::string hardware) {
    return device(id, std::move(name), std::move(formFactor), std::move(hardware), false);
}

// Only a microphone and an output that are worn and share their hardware make a route
// without echo; any doubt leaves the echo canceller in charge.
TEST(EchoFreeRoute, IsOneWornHeadsetAndNothingElse) {
    struct Case {
        const char* name;
        // Must have ID 2, and the speakers ID 3, because the test below sets the defaults to those
        // fixed IDs.
        Device microphone;
        Device speakers;
        bool echoFree;
    };
    // The rows vary one condition at a time. The two headsets are both worn but differ in
    // hardware, bt:1 against bt:2; the speakerphone shares usb:3 but is not worn; the Bluetooth
    // speaker shares bt:4, yet only its microphone side claims to be a headset.
    const std::vector<Case> cases = {
        {"a Bluetooth headset", input(2, "Headset Microphone", "headset", "bt:1"),
         output(3, "Headset", "headset", "bt:1"), true},
        {"a USB headset sold as headphones", input(2, "USB Microphone", "headphone", "usb:2"),
         output(3, "USB Headphones", "headphone", "usb:2"), true},
        {"a headset's microphone with the laptop's speakers",
         input(2, "Headset Microphone", "headset", "bt:1"),
         output(3, "Speakers", "internal", "pci:0"), false},
        {"two headsets", input(2, "Headset Microphone", "headset", "bt:1"),
         output(3, "Other Headset", "headset", "bt:2"), false},
        {"a speakerphone", input(2, "Speakerphone Microphone", "speakerphone", "usb:3"),
         output(3, "Speakerphone", "speakerphone", "usb:3"), false},
        {"a Bluetooth speaker with a microphone", input(2, "Speaker Microphone", "headset", "bt:4"),
         output(3, "Speaker", "speaker", "bt:4"), false},
        {"devices of unknown hardware", input(2, "Microphone", "headset", ""),
         output(3, "Headset", "headset", ""), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // New hardware for each case, since the cases reuse the same two IDs.
        testing::SimulatedAudioHardware hardware;
        hardware.addDevice(testCase.microphone);
        hardware.addDevice(testCase.speakers);
        hardware.setDefaultDevices(
            {{AudioSelector::defaultInputDevice, 2}, {AudioSelector::defaultOutputDevice, 3}});
        const auto route = EchoFreeRoute::current(AudioDeviceMonitorAPI::over(hardware));
        EXPECT_EQ(route.has_value(), testCase.echoFree);
        // The text exists only for a route that qualifies, so it is read only then.
        if (route) {
            EXPECT_EQ(*route, "microphone \"" + *testCase.microphone.name + "\" and output \"" +
                                  *testCase.speakers.name + "\" are one headset");
        }
    }
}

TEST(EchoFreeRoute, CountsAFailedReadOrAMissingEntryAsAPossibleEcho) {
    testing::SimulatedAudioHardware hardware;
    hardware.addDevice(input(2, "Headset Microphone", "headset", "bt:1"));
    hardware.addDevice(output(3, "Headset", "headset", "bt:1"));
    hardware.setDefaultDevices(
        {{AudioSelector::defaultInputDevice, 2}, {AudioSelector::defaultOutputDevice, 3}});
    auto api = AudioDeviceMonitorAPI::over(hardware);
    ASSERT_TRUE(EchoFreeRoute::current(api));

    hardware.failSnapshotReads(ServerError::timeout);
    EXPECT_FALSE(EchoFreeRoute::current(api));
    hardware.failSnapshotReads(ServerError::ok);
    const auto timeout = [](const char* step) {
        return LiveAudioDevices::ReadError::serverError(step, ServerError::timeout);
    };
    auto failing = api;
    failing.relatedDevices = [&](AudioObjectID) -> std::vector<AudioObjectID> {
        throw timeout("read related audio devices");
    };
    EXPECT_FALSE(EchoFreeRoute::current(failing));
    failing = api;
    failing.formFactor = [&](AudioObjectID device) -> std::string {
        if (device == 2) throw timeout("read audio device string property");
        return api.formFactor(device);
    };
    EXPECT_FALSE(EchoFreeRoute::current(failing));
    api.relatedDevices = nullptr;
    EXPECT_FALSE(EchoFreeRoute::current(api));
}

// A recording told which devices to use judges those, not the defaults.
TEST(EchoFreeRoute, JudgesTheDevicesTheRecordingWasToldToUse) {
    struct Case {
        const char* name;
        EchoFreeRoute::PinnedDevices pinned;
        bool echoFree;
    };
    // The defaults are the laptop's microphone and speakers; a headset is plugged in beside.
    const std::vector<Case> cases = {
        {"the defaults", {}, false},
        {"the headset's microphone and output", {"Headset Microphone", "Headset"}, true},
        {"the headset's microphone with the default speakers", {"Headset Microphone", {}}, false},
        {"the laptop's microphone with the headset", {"Internal Microphone", "Headset"}, false},
        {"a pinned microphone that is away", {"Gone Microphone", "Headset"}, false},
    };
    testing::SimulatedAudioHardware hardware;
    hardware.addDevice(input(2, "Internal Microphone", "internal", "pci:0"));
    hardware.addDevice(output(3, "Speakers", "internal", "pci:0"));
    hardware.addDevice(input(4, "Headset Microphone", "headset", "bt:1"));
    hardware.addDevice(output(5, "Headset", "headset", "bt:1"));
    hardware.setDefaultDevices(
        {{AudioSelector::defaultInputDevice, 2}, {AudioSelector::defaultOutputDevice, 3}});
    const auto api = AudioDeviceMonitorAPI::over(hardware);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(EchoFreeRoute::current(api, testCase.pinned).has_value(), testCase.echoFree);
    }
}

}  // namespace
}  // namespace talmeric
