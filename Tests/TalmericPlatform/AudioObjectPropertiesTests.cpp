#include "TalmericPlatform/AudioObjectProperties.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace talmeric {
namespace {

using Properties = AudioObjectProperties;

AudioObjectPropertyAddress scoped(std::uint32_t selector, std::uint32_t scope) {
    return {selector, scope, 0};
}

TEST(AudioObjectProperties, TranslatesAProcessIDToTheFirstObjectThatCarriesIt) {
    Properties::System system;
    system.processes = {{20, 7}, {21, 4242}, {22, 4242}};
    const std::vector<std::pair<std::int32_t, AudioObjectID>> cases = {
        {4242, 21}, {7, 20}, {99, kAudioObjectUnknown}};
    for (const auto& [pid, object] : cases) {
        SCOPED_TRACE(pid);
        AudioPropertyValue value;
        ASSERT_EQ(Properties::readSystem(system,
                                         globalAddress(AudioSelector::translatePIDToProcessObject),
                                         std::as_bytes(std::span(&pid, 1)), value),
                  ServerError::ok);
        EXPECT_EQ(value, AudioPropertyValue::uint32(object));
    }
    AudioPropertyValue value;
    const std::int64_t wide = 4242;
    EXPECT_EQ(
        Properties::readSystem(system, globalAddress(AudioSelector::translatePIDToProcessObject),
                               std::as_bytes(std::span(&wide, 1)), value),
        ServerError::invalid);
}

TEST(AudioObjectProperties, AnswersEachObjectsSelectorsByScopeAndRefusesOthers) {
    Properties::Device device{"uid", std::nullopt, 44100,        true,      AudioTransport::usb,
                              {11},  {12},         std::nullopt, "headset", {7, 9}};
    Properties::Aggregate aggregate{"agg", "Aggregate", 48000, 512, true, {30, 31}};
    struct Case {
        const char* name;
        std::function<ServerErrorCode(AudioPropertyValue&)> read;
        ServerErrorCode status;
        AudioPropertyValue value;
    };
    const auto readDeviceAt = [&](AudioObjectPropertyAddress address) {
        return [&, address](AudioPropertyValue& out) {
            return Properties::readDevice(device, address, out);
        };
    };
    const auto readAggregateAt = [&](AudioObjectPropertyAddress address) {
        return [&, address](AudioPropertyValue& out) {
            return Properties::readAggregate(aggregate, address, out);
        };
    };
    const std::vector<Case> cases = {
        {"device streams, input", readDeviceAt(scoped(AudioSelector::streams, AudioScope::input)),
         0, AudioPropertyValue::objectList({11})},
        {"device streams, global", readDeviceAt(globalAddress(AudioSelector::streams)), 0,
         AudioPropertyValue::objectList({11, 12})},
        {"a device's missing name", readDeviceAt(globalAddress(AudioSelector::name)), 0,
         AudioPropertyValue::nullString()},
        {"a device's form factor", readDeviceAt(globalAddress(AudioSelector::formFactor)), 0,
         AudioPropertyValue::string("headset")},
        {"the devices of its hardware", readDeviceAt(globalAddress(AudioSelector::relatedDevices)),
         0, AudioPropertyValue::objectList({7, 9})},
        {"a device without a buffer size",
         readDeviceAt(globalAddress(AudioSelector::bufferFrameSize)), ServerError::notSupported,
         AudioPropertyValue()},
        {"an aggregate that stopped",
         readAggregateAt(globalAddress(AudioSelector::ioStoppedAbnormally)), 0,
         AudioPropertyValue::uint32(1)},
        {"aggregate streams, output",
         readAggregateAt(scoped(AudioSelector::streams, AudioScope::output)), 0,
         AudioPropertyValue::objectList({})},
        {"an aggregate's tap format", readAggregateAt(globalAddress(AudioSelector::tapFormat)),
         ServerError::notSupported, AudioPropertyValue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioPropertyValue value;
        EXPECT_EQ(c.read(value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
}  // namespace talmeric
