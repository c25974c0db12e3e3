#include "TalmericCapture/Devices/AudioDeviceMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

using Event = AudioDeviceMonitor::Event;
using Kind = Event::Kind;
using Role = AudioDeviceRole;
using Call = testing::SimulatedAudioHardware::Call;

constexpr std::uint32_t dIn = AudioSelector::defaultInputDevice;
constexpr std::uint32_t dOut = AudioSelector::defaultOutputDevice;
constexpr std::uint32_t sOut = AudioSelector::defaultSystemOutputDevice;

// Events delivered to the handler, in order.
class EventLog {
  public:
    // Holds a plain pointer to this log, so the log must outlive deliveries from the monitor. The
    // lock is needed because events are added on a different thread from the one that waits.
    AudioDeviceMonitoring::Handler handler() {
        return [this](const Event& event) {
            std::lock_guard guard(lock_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // The condition is checked before sleeping, so events that arrived earlier count. It returns
    // false after 10 seconds, and it is also satisfied by more events than asked for; tests that
    // need an exact number compare the size afterwards.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return events_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can look through it while more events
    // arrive.
    std::vector<Event> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Devices: 2 and 9 built-in microphones, 3 a USB microphone, 5 built-in speakers, 7 USB
// headphones. Defaults: input 3, output and system output 5.
class AudioDeviceMonitorTest : public ::testing::Test {
  protected:
    // Devices 2, 5 and 9 name no transport and are treated as built in, which the built-in device
    // tests rely on.
    void SetUp() override {
        hardware.addDevice(
            {.id = 2, .uid = "mic-2", .name = "Built-in Microphone", .inputStreams = 1});
        hardware.addDevice({.id = 3,
                            .uid = "usb-mic",
                            .name = "USB Microphone",
                            .transport = AudioTransport::usb,
                            .inputStreams = 1});
        hardware.addDevice(
            {.id = 5, .uid = "speakers", .name = "Built-in Speakers", .outputStreams = 1});
        hardware.addDevice({.id = 7,
                            .uid = "headphones",
                            .name = "USB Headphones",
                            .transport = AudioTransport::usb,
                            .outputStreams = 1});
        hardware.addDevice({.id = 9, .uid = "mic-9", .name = "Rear Microphone", .inputStreams = 1});
        hardware.setDefaultDevices({{dIn, 3}, {dOut, 5}, {sOut, 5}});
    }
    // Members are destroyed in reverse order, so `log` goes before `monitor`. Stopping here ends
    // deliveries first. Some tests have already stopped the monitor, so a second stop must do no
    // harm.
    void TearDown() override { monitor->stop(); }

    // Every notification already posted has been handled once this returns: the first sync
    // runs behind the listener calls, the second behind the tasks they scheduled.
    void settle() {
        monitor->snapshot();
        monitor->snapshot();
    }

    // The transport of this device cannot be read: the server answers, one device fails.
    static AudioDeviceMonitorAPI failingTransport(AudioDeviceMonitorAPI api,
                                                  const std::atomic<AudioObjectID>& device) {
        api.transportType = [read = api.transportType, &device](AudioObjectID id) {
            if (id == device.load()) {
                throw LiveAudioDevices::ReadError::serverError("read audio device transport type",
                                                               ServerError::timeout);
            }
            return read(id);
        };
        return api;
    }

    testing::SimulatedAudioHardware hardware;
    std::atomic<AudioObjectID> unreadableTransport{kAudioObjectUnknown};
    std::shared_ptr<AudioDeviceMonitor> monitor = AudioDeviceMonitor::make(
        failingTransport(AudioDeviceMonitorAPI::over(hardware), unreadableTransport));
    EventLog log;
};

TEST_F(AudioDeviceMonitorTest, StartsWithoutAnEventAndWatchesTheDefaultsAndTheirDevices) {
    monitor->start(log.handler());
    settle();
    EXPECT_TRUE(log.events().empty());
    std::vector<std::pair<AudioObjectID, std::uint32_t>> added;
    for (const auto& call : hardware.callLog()) added.emplace_back(call.object, call.selector);
    // The whole call log is compared, so order and number both matter: three listeners on object
    // 1, then one for each distinct default device. Device 5 has two roles but gets a single
    // listener.
    const std::vector<std::pair<AudioObjectID, std::uint32_t>> expected = {
        {1, dIn},
        {1, dOut},
        {1, sOut},
        {3, AudioSelector::deviceIsAlive},
        {5, AudioSelector::deviceIsAlive}};
    EXPECT_EQ(added, expected);

    const auto devices = monitor->snapshot();
    EXPECT_EQ(devices.input.uid, "usb-mic");
    EXPECT_EQ(devices.output.name, "Built-in Speakers");
    EXPECT_EQ(devices.systemOutput.id, 5u);
}

TEST_F(AudioDeviceMonitorTest, TwoSimultaneousChangesMakeOneEventWithOneSwitchNumber) {
    monitor->start(log.handler());
    hardware.setDefaultDevices({{dIn, 2}, {dOut, 7}});
    ASSERT_TRUE(log.waitFor(1));
    settle();
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::defaultsChanged);
    // The server's default sink is the output and the system output alike.
    EXPECT_EQ(events[0].roles, (std::vector{Role::input, Role::output, Role::systemOutput}));
    EXPECT_EQ(events[0].switchID, 1);
    EXPECT_EQ(events[0].deviceID, std::nullopt);
    EXPECT_EQ(events[0].snapshot.input.uid, "mic-2");
    EXPECT_EQ(events[0].snapshot.output.uid, "headphones");
    EXPECT_EQ(events[0].snapshot.systemOutput.uid, "headphones");
}

TEST_F(AudioDeviceMonitorTest, ANotificationWithoutAChangeConsumesNoSwitchNumber) {
    monitor->start(log.handler());
    // The default input is still device 3, so the monitor reads it again, finds no difference and
    // stays quiet. The next real change must then get number 1, not 2.
    hardware.notify(1, {dIn, AudioScope::global, 0});
    settle();
    EXPECT_TRUE(log.events().empty());
    hardware.setDefaultDevice(dIn, 9);
    // Waiting between the two changes keeps them apart; made back to back, they could be merged
    // into one event.
    ASSERT_TRUE(log.waitFor(1));
    hardware.setDefaultDevice(dIn, 2);
    ASSERT_TRUE(log.waitFor(2));
    const auto events = log.events();
    EXPECT_EQ(events[0].switchID, 1);
    EXPECT_EQ(events[1].switchID, 2);
}

TEST_F(AudioDeviceMonitorTest, MovesTheAliveListenerFromTheOldDeviceToTheNewOneOldRemovedFirst) {
    monitor->start(log.handler());
    // Drops the five additions made by the start, so the log holds just the calls caused by the
    // switch.
    hardware.clearCallLog();
    hardware.setDefaultDevices({{dOut, 7}, {sOut, 7}});
    ASSERT_TRUE(log.waitFor(1));
    std::vector<std::tuple<Call, AudioObjectID, std::uint32_t>> calls;
    for (const auto& call : hardware.callLog())
        calls.emplace_back(call.call, call.object, call.selector);
    // Both output roles move from device 5 to device 7, yet one removal and one addition are
    // expected, because listeners belong to devices and not to roles. Both calls are in the log by
    // the time the event arrives.
    const std::vector<std::tuple<Call, AudioObjectID, std::uint32_t>> expected = {
        {Call::removePropertyListener, 5, AudioSelector::deviceIsAlive},
        {Call::addPropertyListener, 7, AudioSelector::deviceIsAlive},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(log.events()[0].roles, (std::vector{Role::output, Role::systemOutput}));
}

// The two roles share one listener on device 5, so its single notification names both. The default
// devices stay the same, so the event has a device ID and no switch number.
TEST_F(AudioDeviceMonitorTest, ADyingOutputThatIsAlsoTheSystemOutputGivesOneEventForBothRoles) {
    monitor->start(log.handler());
    hardware.setDeviceAlive(5, false);
    ASSERT_TRUE(log.waitFor(1));
    settle();
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::deviceAliveChanged);
    EXPECT_EQ(events[0].roles, (std::vector{Role::output, Role::systemOutput}));
    EXPECT_EQ(events[0].deviceID, 5u);
    EXPECT_EQ(events[0].switchID, std::nullopt);
    EXPECT_EQ(events[0].snapshot.output.isAlive, false);
}

TEST_F(AudioDeviceMonitorTest, AFailedDefaultsReadIsAChangeOfEveryRoleAndShowsInTheSnapshot) {
    monitor->start(log.handler());
    hardware.failSnapshotReads(ServerError::noEntity);
    hardware.notify(1, {dIn, AudioScope::global, 0});
    ASSERT_TRUE(log.waitFor(1));
    const auto event = log.events()[0];
    EXPECT_EQ(event.kind, Kind::defaultsChanged);
    EXPECT_EQ(event.roles, (std::vector{Role::input, Role::output, Role::systemOutput}));
    const AudioDeviceInfo expected{
        std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, "read default audio device failed: No such entity"};
    EXPECT_EQ(event.snapshot.input, expected);
    EXPECT_EQ(event.snapshot.systemOutput, expected);
    hardware.failSnapshotReads(ServerError::ok);
}

TEST_F(AudioDeviceMonitorTest, AnAliveListenerThatCannotBeInstalledDuringAChangeIsAReadFailure) {
    monitor->start(log.handler());
    hardware.setCallStatus(Call::addPropertyListener, ServerError::noEntity, 7);
    hardware.setDefaultDevice(dOut, 7);
    ASSERT_TRUE(log.waitFor(1));
    const auto event = log.events()[0];
    EXPECT_EQ(event.kind, Kind::readFailed);
    EXPECT_TRUE(event.roles.empty());
    EXPECT_EQ(event.error, "observe device alive");
    EXPECT_EQ(event.switchID, std::nullopt);
}

TEST_F(AudioDeviceMonitorTest, AFailedStartRemovesWhatItInstalledAndNamesTheStep) {
    struct Case {
        AudioObjectID failingObject;
        std::string description;
    };
    for (const auto& testCase :
         {Case{1, "observe input default device"}, Case{5, "observe device alive"}}) {
        SCOPED_TRACE(testCase.description);
        hardware.setCallStatus(Call::addPropertyListener, ServerError::badState,
                               testCase.failingObject);
        try {
            monitor->start(log.handler());
            ADD_FAILURE() << "start did not fail";
        } catch (const AudioDeviceMonitor::PlatformError& error) {
            EXPECT_EQ(error.status(), ServerError::badState);
            EXPECT_EQ(error.description(), testCase.description);
        }
        EXPECT_EQ(hardware.listenerCount(), 0u);
        hardware.setCallStatus(Call::addPropertyListener, ServerError::ok, testCase.failingObject);
    }
    monitor->start(log.handler());  // stopped, so it starts afresh
    EXPECT_EQ(hardware.listenerCount(), 5u);
}

TEST_F(AudioDeviceMonitorTest, KeepsListenersWhoseRemovalFailedAndCountsAsRunning) {
    monitor->start(log.handler());
    hardware.setCallStatus(Call::removePropertyListener, ServerError::timeout, 1);
    monitor->stop();
    EXPECT_EQ(hardware.listenerCount(), 3u);  // the three default listeners
    EventLog second;
    monitor->start(second.handler());  // ignored: still running
    EXPECT_EQ(hardware.listenerCount(), 3u);
    hardware.setCallStatus(Call::removePropertyListener, ServerError::ok, 1);
    monitor->stop();
    EXPECT_EQ(hardware.listenerCount(), 0u);
}

TEST_F(AudioDeviceMonitorTest, ReportsWhetherTheDefaultInputCanDeliverAudio) {
    EXPECT_EQ(monitor->defaultInputAvailability(),
              (DefaultInputAvailability{true, 3u, std::nullopt}));
    hardware.setDefaultDevice(dIn, 5);  // speakers: no input streams
    EXPECT_EQ(monitor->defaultInputAvailability(),
              (DefaultInputAvailability{false, 5u, "default input has no input streams"}));
    // An ID of 0 is no device, so the answer has no ID and takes the text of the failed read as
    // its reason. With the speakers above, the ID is known and the reason is about streams.
    hardware.setDefaultDevice(dIn, 0);
    EXPECT_EQ(monitor->defaultInputAvailability(),
              (DefaultInputAvailability{false, std::nullopt,
                                        "read default audio device returned an invalid value"}));
}

TEST_F(AudioDeviceMonitorTest, FindsTheBuiltInMicrophoneOnlyWhenItIsNotTheDefaultUnlessAsked) {
    struct Case {
        std::string name;
        AudioObjectID defaultInput;
        bool includingDefault;
        std::optional<AudioObjectID> expected;
    };
    const std::vector<Case> cases = {
        {"the default is a built-in microphone", 2, false, std::nullopt},
        {"the default is a built-in microphone, asked to include it", 2, true, 2},
        {"the default is another microphone: the lowest built-in one", 3, false, 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        hardware.setDefaultDevice(dIn, testCase.defaultInput);
        EXPECT_EQ(monitor->builtInMicrophoneDeviceID(testCase.includingDefault), testCase.expected);
    }
    // A candidate whose transport cannot be read is skipped silently.
    unreadableTransport = 2;
    hardware.setDefaultDevice(dIn, 3);
    EXPECT_EQ(monitor->builtInMicrophoneDeviceID(false), 9u);
}

TEST_F(AudioDeviceMonitorTest, TellsWhetherAGivenBuiltInMicrophoneIsUsable) {
    struct Case {
        AudioObjectID device;
        BuiltInMicrophoneAvailability expected;
    };
    const std::vector<Case> cases = {
        {2, BuiltInMicrophoneAvailability::available()},
        {3, BuiltInMicrophoneAvailability::missing()},   // USB
        {42, BuiltInMicrophoneAvailability::missing()},  // no such device
        {5, BuiltInMicrophoneAvailability::unavailable("built-in microphone has no input streams")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.device);
        EXPECT_EQ(monitor->builtInMicrophoneAvailability(testCase.device), testCase.expected);
    }
    hardware.failSnapshotReads(ServerError::connectionTerminated);
    EXPECT_EQ(monitor->builtInMicrophoneAvailability(2),
              BuiltInMicrophoneAvailability::unavailable(
                  "read audio device list failed: Connection terminated"));
    hardware.failSnapshotReads(ServerError::ok);
}

TEST_F(AudioDeviceMonitorTest, PrefersTheDefaultOutputThenTheLowestBuiltInOutput) {
    hardware.addDevice({.id = 4, .uid = "hdmi", .name = "HDMI", .outputStreams = 1});
    monitor->start(log.handler());
    EXPECT_EQ(monitor->builtInOutputDeviceID(), 5u);
    hardware.setDefaultDevice(dOut, 7);  // USB headphones: the output and the system output
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(monitor->builtInOutputDeviceID(), 4u);
    unreadableTransport = 4;
    EXPECT_THROW(monitor->builtInOutputDeviceID(), LiveAudioDevices::ReadError);
}

}  // namespace
}  // namespace talmeric
