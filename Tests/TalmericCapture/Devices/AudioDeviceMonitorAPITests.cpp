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
    try {
        read();
    } catch (const ReadError& error) {
        return error;
    }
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
                            .inputStreams = 2});
        hardware.setDefaultDevices(
            {{AudioSelector::defaultInputDevice, 7}, {AudioSelector::defaultOutputDevice, 5}});
    }

    testing::SimulatedAudioHardware hardware;
    AudioDeviceMonitorAPI api = AudioDeviceMonitorAPI::over(hardware);
};

TEST_F(AudioDeviceMonitorAPITest, ReadsDefaultsDevicesStreamsAndTransports) {
    EXPECT_EQ(api.defaultDevice(AudioSelector::defaultInputDevice), 7u);
    EXPECT_EQ(api.allDevices(), (std::vector<AudioObjectID>{5, 7}));
    EXPECT_EQ(api.streamCount(7, AudioScope::input), 2);
    EXPECT_EQ(api.streamCount(5, AudioScope::input), 0);
    EXPECT_EQ(api.transportType(7), AudioTransport::bluetooth);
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
    const std::vector<Case> cases = {
        {"a default device ID of 0 is invalid, never a device",
         [&] { hardware.setDefaultDevice(AudioSelector::defaultInputDevice, 0); },
         [&] { api.defaultDevice(AudioSelector::defaultInputDevice); },
         "read default audio device returned an invalid value"},
        {"a failing default read passes its status on",
         [&] {
             hardware.failProperty(1, AudioSelector::defaultOutputDevice,
                                   ServerError::notSupported);
         },
         [&] { api.defaultDevice(AudioSelector::defaultOutputDevice); },
         "read default audio device failed: Not supported"},
        {"a 6-byte stream list is not a count of 1",
         [&] {
             hardware.overrideProperty(7, {AudioSelector::streams, AudioScope::input, 0},
                                       AudioPropertyValue::rawBytes(std::vector<std::byte>(6)));
         },
         [&] { api.streamCount(7, AudioScope::input); },
         "read audio stream list size returned an invalid value"},
        {"a transport of the wrong size",
         [&] {
             hardware.overrideProperty(5, globalAddress(AudioSelector::transportType),
                                       AudioPropertyValue::rawBytes(std::vector<std::byte>(2)));
         },
         [&] { api.transportType(5); },
         "read audio device transport type returned an invalid value"},
        {"a null device name",
         [&] {
             hardware.overrideProperty(5, globalAddress(AudioSelector::name),
                                       AudioPropertyValue::nullString());
         },
         [&] { api.describeDevice(5); },
         "read audio device string property returned an invalid value"},
        {"describing stops at the first failed read",
         [&] { hardware.failProperty(5, AudioSelector::deviceIsAlive, ServerError::noEntity); },
         [&] { api.describeDevice(5); }, "read device alive failed: No such entity"},
        {"a device list that cannot be sized",
         [&] { hardware.failProperty(1, AudioSelector::devices, ServerError::timeout); },
         [&] { api.allDevices(); }, "read audio device list failed: Timeout"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SetUp();
        testCase.arrange();
        const auto error = failureOf(testCase.read);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), testCase.description);
        EXPECT_STREQ(error->what(), testCase.description.c_str());
        hardware.clearPropertyFailure(1, AudioSelector::defaultOutputDevice);
        hardware.clearPropertyFailure(1, AudioSelector::devices);
        hardware.clearPropertyFailure(5, AudioSelector::deviceIsAlive);
        hardware.clearPropertyOverride(5, globalAddress(AudioSelector::name));
        hardware.clearPropertyOverride(5, globalAddress(AudioSelector::transportType));
        hardware.clearPropertyOverride(7, {AudioSelector::streams, AudioScope::input, 0});
    }
}

TEST_F(AudioDeviceMonitorAPITest, ReturnsAnEmptyDeviceListAndOnlyTheIDsTheSecondReadReports) {
    hardware.overrideProperty(1, globalAddress(AudioSelector::devices),
                              AudioPropertyValue::objectList({}));
    EXPECT_TRUE(api.allDevices().empty());
    hardware.clearPropertyOverride(1, globalAddress(AudioSelector::devices));

    // The list shrinks between the size query and the read.
    int reads = 0;
    hardware.setBeforeReadHook(
        [&](AudioObjectID object, const AudioObjectPropertyAddress& address) {
            if (object == 1 && address.mSelector == AudioSelector::devices && ++reads == 2) {
                hardware.removeDevice(7);
            }
        });
    EXPECT_EQ(api.allDevices(), std::vector<AudioObjectID>{5});
    hardware.setBeforeReadHook(nullptr);
}

TEST_F(AudioDeviceMonitorAPITest, DescribesFieldsWithEachReadOnItsOwn) {
    hardware.overrideProperty(5, globalAddress(AudioSelector::name),
                              AudioPropertyValue::nullString());
    hardware.failProperty(5, AudioSelector::nominalSampleRate, ServerError::invalid);
    const AudioDeviceMonitorAPI::DescriptionFields expected{
        StringField::value("speakers"),
        StringField::unavailable("read audio device string property returned an invalid value"),
        RateField::unavailable("read nominal sample rate failed: Invalid argument"),
        AliveField::value(true),
    };
    EXPECT_EQ(api.readDescriptionFields(5), expected);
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
