#include "TalmericCapture/Devices/AudioDeviceList.hpp"

#include <gtest/gtest.h>

#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

using ListedDevice = AudioDeviceList::Device;

// Two microphones, two speakers, one of each the default; two sources share a description.
class AudioDeviceListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hardware.addDevice(
            {.id = 3, .uid = "speakers", .name = "Built-in Speakers", .outputStreams = 1});
        hardware.addDevice({.id = 5,
                            .uid = "headphones",
                            .name = "USB Headphones",
                            .nominalSampleRate = 44100,
                            .outputStreams = 1});
        hardware.addDevice({.id = 2,
                            .uid = "internal-mic",
                            .name = "Microphone",
                            .inputStreams = 1,
                            .channelsPerStream = 1});
        hardware.addDevice({.id = 4,
                            .uid = "usb-mic",
                            .name = "Microphone",
                            .nominalSampleRate = 16000,
                            .inputStreams = 1,
                            .channelsPerStream = 1});
        hardware.setDefaultDevices(
            {{AudioSelector::defaultInputDevice, 4}, {AudioSelector::defaultOutputDevice, 3}});
    }

    testing::SimulatedAudioHardware hardware;
};

TEST_F(AudioDeviceListTest, ListsSourcesAndSinksWithTheirFormatsAndTheDefaultsMarked) {
    const auto list = AudioDeviceList::read(hardware);
    EXPECT_EQ(list.sources,
              (std::vector<ListedDevice>{{2, "internal-mic", "Microphone", 48000, 1, false},
                                         {4, "usb-mic", "Microphone", 16000, 1, true}}));
    EXPECT_EQ(list.sinks,
              (std::vector<ListedDevice>{{3, "speakers", "Built-in Speakers", 48000, 2, true},
                                         {5, "headphones", "USB Headphones", 44100, 2, false}}));
}

TEST_F(AudioDeviceListTest, FindsADeviceByItsNameItsDescriptionOrItsMonitor) {
    const auto list = AudioDeviceList::read(hardware);
    struct Case {
        bool isSink;
        std::string text;
        AudioObjectID expected;
    };
    for (const auto& testCase : {Case{false, "usb-mic", 4}, Case{true, "USB Headphones", 5},
                                 Case{true, "headphones", 5}, Case{true, "speakers.monitor", 3}}) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(list.find(testCase.isSink, testCase.text).id, testCase.expected);
    }
}

TEST_F(AudioDeviceListTest, RefusesANameItDoesNotKnowOrThatTwoDevicesShareInWordsThatSayWhatToDo) {
    const auto list = AudioDeviceList::read(hardware);
    struct Case {
        bool isSink;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {false, "Nope",
         "no microphone called \"Nope\" on the sound server (`talmeric-capture --list-devices` "
         "lists the ones there are)"},
        // A sink is not a microphone, nor the other way round.
        {false, "speakers",
         "no microphone called \"speakers\" on the sound server (`talmeric-capture "
         "--list-devices` lists the ones there are)"},
        {true, "usb-mic",
         "no output device called \"usb-mic\" on the sound server (`talmeric-capture "
         "--list-devices` lists the ones there are)"},
        {false, "Microphone",
         "2 microphones are called \"Microphone\": give the name of the one you mean "
         "(internal-mic, usb-mic)"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        try {
            list.find(testCase.isSink, testCase.text);
            ADD_FAILURE() << "found";
        } catch (const AudioDeviceChoiceError& error) {
            EXPECT_EQ(error.description(), testCase.error);
        }
    }
}

TEST_F(AudioDeviceListTest, ADeviceThatWentIsLeftOutAndAnUnreadableServerIsAnError) {
    hardware.setDeviceAlive(5, false);
    EXPECT_EQ(AudioDeviceList::read(hardware).sinks.size(), 1u);

    struct Case {
        ServerErrorCode error;
        std::string reason;
    };
    for (const auto& testCase :
         {Case{ServerError::connectionRefused, "no sound server answers"},
          Case{ServerError::invalid, "the server's answer was not understood"}}) {
        SCOPED_TRACE(testCase.reason);
        hardware.failSnapshotReads(testCase.error);
        try {
            AudioDeviceList::read(hardware);
            ADD_FAILURE() << "read";
        } catch (const AudioDeviceChoiceError& error) {
            EXPECT_EQ(error.description(), "cannot read the sound server's devices (" +
                                               testCase.reason +
                                               "): is PulseAudio or PipeWire running? `pactl "
                                               "info` tells");
        }
    }
}

}  // namespace
}  // namespace talmeric
