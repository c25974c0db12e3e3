#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

#include <gtest/gtest.h>

#include "Support/SimulatedAudioHardware.hpp"
#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

using LiveAudioDevices::ReadError;
using StringField = AudioEnvironmentSnapshot::Field<std::string>;
using RateField = AudioEnvironmentSnapshot::Field<double>;
using AliveField = AudioEnvironmentSnapshot::Field<bool>;

// Runs `read` and returns the ReadError it throws (fails the test when it does not).
template <typename Read>
std::optional<ReadError> failureOf(Read read) {
    // Only a ReadError is caught. Another exception type passes through and fails the test by
    // itself, so a wrong error class is not mistaken for the expected one.
    try {
        read();
    } catch (const ReadError& error) {
        return error;
    }
    // Records the failure without leaving the test; the empty result then lets the caller stop
    // with its own assertion.
    ADD_FAILURE() << "the read did not fail";
    return std::nullopt;
}

class AudioDeviceMonitorAPITest : public ::testing::Test {
  protected:
    void SetUp() override {
        hardware.addDevice({.id = 5,
                            .uid = "speakers",
                            .name = "Built-in Speakers",
                            .nominalSampleRate = 48000,
                            .transport = AudioTransport::builtIn,
                            .outputStreams = 1});
        hardware.addDevice({.id = 7,
                            .uid = "headset",
                            .name = "Headset",
                            .nominalSampleRate = 16000,
                            .transport = AudioTransport::bluetooth,
                            .inputStreams = 1});
        hardware.setDefaultDevices(
            {{AudioSelector::defaultInputDevice, 7}, {AudioSelector::defaultOutputDevice, 5}});
    }

    testing::SimulatedAudioHardware hardware;
    // Declared after the hardware it reads through, so it is built later and destroyed earlier.
    AudioDeviceMonitorAPI api = AudioDeviceMonitorAPI::over(hardware);
};

TEST_F(AudioDeviceMonitorAPITest, ReadsDefaultsDevicesStreamsAndTransports) {
    EXPECT_EQ(api.defaultDevice(AudioSelector::defaultInputDevice), 7u);
    // The server has one default sink: the output and the system output.
    EXPECT_EQ(api.defaultDevice(AudioSelector::defaultSystemOutputDevice), 5u);
    EXPECT_EQ(api.allDevices(), (std::vector<AudioObjectID>{5, 7}));
    EXPECT_EQ(api.streamCount(7, AudioScope::input), 1);
    EXPECT_EQ(api.streamCount(5, AudioScope::input), 0);
    EXPECT_EQ(api.streamCount(5, AudioScope::output), 1);
    EXPECT_EQ(api.transportType(7), AudioTransport::bluetooth);
    EXPECT_EQ(api.transportType(5), AudioTransport::builtIn);
    const AudioDeviceInfo expected{5u,      "speakers", "Built-in Speakers",
                                   48000.0, true,       std::nullopt};
    EXPECT_EQ(api.describeDevice(5), expected);
}

TEST_F(AudioDeviceMonitorAPITest, FailsWithTheStepTextOfTheReadThatFailed) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::function<void()> read;
        std::string description;
    };
    const auto failSnapshots = [&](ServerErrorCode error) {
        return [this, error] { hardware.failSnapshotReads(error); };
    };
    const std::vector<Case> cases = {
        {"a default device ID of 0 is invalid, never a device",
         [&] { hardware.setDefaultDevice(AudioSelector::defaultInputDevice, 0); },
         [&] { api.defaultDevice(AudioSelector::defaultInputDevice); },
         "read default audio device returned an invalid value"},
        {"a failing default read passes its status on", failSnapshots(ServerError::notSupported),
         [&] { api.defaultDevice(AudioSelector::defaultOutputDevice); },
         "read default audio device failed: Not supported"},
        {"a device list that cannot be read", failSnapshots(ServerError::timeout),
         [&] { api.allDevices(); }, "read audio device list failed: Timeout"},
        {"a stream list that cannot be read", failSnapshots(ServerError::connectionTerminated),
         [&] { api.streamCount(7, AudioScope::input); },
         "read audio stream list size failed: Connection terminated"},
        {"a transport that cannot be read", failSnapshots(ServerError::connectionRefused),
         [&] { api.transportType(5); },
         "read audio device transport type failed: Connection refused"},
        {"describing a device that cannot be read", failSnapshots(ServerError::timeout),
         [&] { api.describeDevice(5); }, "read audio device string property failed: Timeout"},
        {"describing a device the server never had", [] {}, [&] { api.describeDevice(42); },
         "read audio device string property failed: No such entity"},
        {"the hardware of a device the server never had", [] {}, [&] { api.relatedDevices(42); },
         "read related audio devices failed: No such entity"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SetUp();
        testCase.arrange();
        const auto error = failureOf(testCase.read);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), testCase.description);
        EXPECT_STREQ(error->what(), testCase.description.c_str());
        hardware.failSnapshotReads(ServerError::ok);
    }
}

TEST_F(AudioDeviceMonitorAPITest, StillNamesADeviceThatLeftTheServerAsNotAlive) {
    ASSERT_EQ(api.allDevices(), (std::vector<AudioObjectID>{5, 7}));
    hardware.removeDevice(7);
    EXPECT_EQ(api.allDevices(), std::vector<AudioObjectID>{5});
    const AudioDeviceInfo expected{7u, "headset", "Headset", 16000.0, false, std::nullopt};
    EXPECT_EQ(api.describeDevice(7), expected);
    EXPECT_EQ(api.streamCount(7, AudioScope::input), 0);
    // The copies of a table know the same departed devices.
    const AudioDeviceMonitorAPI copy = api;
    EXPECT_EQ(copy.readDescriptionFields(7).name, StringField::value("Headset"));
}

TEST_F(AudioDeviceMonitorAPITest, DescribesFieldsEachWithTheTextOfItsOwnRead) {
    hardware.failSnapshotReads(ServerError::invalid);
    const AudioDeviceMonitorAPI::DescriptionFields expected{
        StringField::unavailable("read audio device string property failed: Invalid argument"),
        StringField::unavailable("read audio device string property failed: Invalid argument"),
        RateField::unavailable("read nominal sample rate failed: Invalid argument"),
        AliveField::unavailable("read device alive failed: Invalid argument"),
    };
    EXPECT_EQ(api.readDescriptionFields(5), expected);
    hardware.failSnapshotReads(ServerError::ok);
    const AudioDeviceMonitorAPI::DescriptionFields speakers{
        StringField::value("speakers"), StringField::value("Built-in Speakers"),
        RateField::value(48000), AliveField::value(true)};
    EXPECT_EQ(api.readDescriptionFields(5), speakers);
}

TEST(AudioDeviceMonitorAPIDescription,
     DerivesFieldsFromDescribeDeviceWhenTheTableHasNoFieldReader) {
    struct Case {
        std::string name;
        std::function<AudioDeviceInfo(AudioObjectID)> describe;
        AudioDeviceMonitorAPI::DescriptionFields expected;
    };
    const std::string aliveFailure = "read device alive failed: Timeout";
    const std::vector<Case> cases = {
        {"a missing member takes the device's error text",
         [](AudioObjectID) {
             return AudioDeviceInfo{3u, "uid-3", std::nullopt, 44100.0, true, "E"};
         },
         {StringField::value("uid-3"), StringField::unavailable("E"), RateField::value(44100),
          AliveField::value(true)}},
        {"without an error text a missing member is \"field unavailable\"",
         [](AudioObjectID) {
             return AudioDeviceInfo{3u, std::nullopt, "Mic", std::nullopt, false, std::nullopt};
         },
         {StringField::unavailable("field unavailable"), StringField::value("Mic"),
          RateField::unavailable("field unavailable"), AliveField::value(false)}},
        {"a failing description makes every field unavailable with its text",
         [](AudioObjectID) -> AudioDeviceInfo {
             throw ReadError::serverError("read device alive", ServerError::timeout);
         },
         {StringField::unavailable(aliveFailure), StringField::unavailable(aliveFailure),
          RateField::unavailable(aliveFailure), AliveField::unavailable(aliveFailure)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AudioDeviceMonitorAPI api;
        api.describeDevice = testCase.describe;
        EXPECT_EQ(api.readDescriptionFields(3), testCase.expected);
    }
}

TEST_F(AudioDeviceMonitorAPITest, AddsAndRemovesTheListenerOfATokenAndCallsItOnTheQueue) {
    SerialQueue queue("talmeric.test.api");
    Semaphore called;
    bool onQueue = false;
    std::vector<AudioObjectPropertyAddress> seen;
    const auto token = AudioDeviceListenerToken::make(
        [&](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
            onQueue = queue.isCurrent();
            seen.assign(addresses, addresses + count);
            called.signal();
        });
    const auto address = globalAddress(AudioSelector::defaultOutputDevice);
    ASSERT_EQ(api.addListener(1, address, queue, token), 0);
    hardware.setDefaultDevice(AudioSelector::defaultOutputDevice, 7);
    ASSERT_TRUE(called.waitFor(std::chrono::seconds(10)));
    queue.sync([&] {
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(seen, std::vector{address});
    });
    EXPECT_EQ(api.removeListener(1, address, queue, token), 0);
    EXPECT_EQ(api.removeListener(1, address, queue, token), ServerError::badState);
    EXPECT_EQ(hardware.listenerCount(), 0u);
}

}  // namespace
}  // namespace talmeric
