// The sound-server layer and the device monitor against a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Support/PulseAudioServer.hpp"
#include "TalmericCapture/Devices/AudioDeviceMonitor.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

using Event = AudioDeviceMonitor::Event;
using Kind = Event::Kind;
using Role = AudioDeviceRole;

// This caps each wait separately. A wait that is satisfied returns at once, so the full twenty
// seconds is spent only when an expected event does not arrive.
constexpr auto eventTimeout = std::chrono::seconds(20);
// The order matters, because the tests compare this vector with an event's roles using ==, which
// is sensitive to order.
const std::vector<Role> allRoles{Role::input, Role::output, Role::systemOutput};

// Events are only ever appended, so an index returned by waitFor stays valid in any copy taken
// later by events(). Tests use such an index plus one as the start of the next wait, which checks
// order as well as occurrence.
class EventLog {
  public:
    // The returned closure holds a plain pointer to this log, so the log must outlive every call
    // made to it.
    AudioDeviceMonitoring::Handler handler() {
        return [this](const Event& event) {
            std::lock_guard guard(lock_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // Waits for an event, after the first `from`, that satisfies `predicate`; returns its index.
    std::optional<std::size_t> waitFor(std::size_t from,
                                       const std::function<bool(const Event&)>& predicate) {
        std::unique_lock lock(lock_);
        std::optional<std::size_t> found;
        // The condition is tested before the first sleep, so an event logged earlier is found
        // without waiting. Each wake scans again from `from`. The caller's predicate runs with
        // lock_ held, so it must not call back into this log.
        changed_.wait_for(lock, eventTimeout, [&] {
            for (std::size_t index = from; index < events_.size(); ++index) {
                if (predicate(events_[index])) {
                    found = index;
                    return true;
                }
            }
            return false;
        });
        // After a timeout this is still empty, which is why the result of wait_for is not needed.
        return found;
    }
    // Returns a copy made under the lock, so a test can index it while the handler goes on
    // appending.
    std::vector<Event> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Builds one line per event for assertion messages, giving the output device's uid, or its error
// when there is no uid.
std::string describe(const std::vector<Event>& events) {
    std::string text;
    for (const auto& event : events) {
        text += std::string(rawValue(event.kind)) + " [";
        for (Role role : event.roles) text += std::string(rawValue(role)) + " ";
        text +=
            "] switch " + (event.switchID ? std::to_string(*event.switchID) : "-") + " output " +
            event.snapshot.output.uid.value_or(event.snapshot.output.error.value_or("?")) + "\n";
    }
    return text;
}

// Members are built in declaration order, and each needs the one before it: the server supplies
// the address, the hardware connects to it, the table wraps the hardware and the monitor uses the
// table. Destruction runs in reverse, so the log goes first and the server last.
class SoundServerEndToEndTest : public ::testing::Test {
  protected:
    testing::PulseAudioServer server;
    std::shared_ptr<PulseAudioHardware> hardware =
        PulseAudioHardware::makeForTesting(server.address());
    AudioDeviceMonitorAPI api = AudioDeviceMonitorAPI::over(*hardware);
    std::shared_ptr<AudioDeviceMonitor> monitor = AudioDeviceMonitor::make(api);
    EventLog log;

    // Stops the monitor while the log its handler writes to still exists, since the log is
    // destroyed before the monitor member.
    void TearDown() override { monitor->stop(); }

    AudioObjectID deviceWithUID(const std::string& uid) {
        for (AudioObjectID device : api.allDevices()) {
            if (api.describeDevice(device).uid == uid) return device;
        }
        // This failure does not end the test; the caller carries on with the unknown ID.
        ADD_FAILURE() << "no device " << uid;
        return kAudioObjectUnknown;
    }
};

TEST_F(SoundServerEndToEndTest,
       TheLiveTableListsTheServersDevicesWithTheirNamesRatesTransportsAndStreams) {
    struct Expected {
        std::string uid;
        std::string name;
        double rate;
        std::uint32_t transport;
        std::int64_t inputStreams;
        std::int64_t outputStreams;
    };
    const std::vector<Expected> expected = {
        {"speakers", "Built-in Speakers", 48000, AudioTransport::builtIn, 0, 1},
        {"headphones", "USB Headphones", 44100, AudioTransport::usb, 0, 1},
        {"internal-mic", "Built-in Microphone", 48000, AudioTransport::builtIn, 1, 0},
        {"headset-mic", "Bluetooth Headset", 16000, AudioTransport::bluetooth, 1, 0},
    };
    const auto devices = api.allDevices();
    // With the counts equal and every expected uid looked up below, an additional device cannot go
    // unnoticed.
    ASSERT_EQ(devices.size(), expected.size()) << "monitors must not be listed";
    for (const auto& device : expected) {
        SCOPED_TRACE(device.uid);
        const AudioObjectID id = deviceWithUID(device.uid);
        const auto description = api.describeDevice(id);
        EXPECT_EQ(description.name, device.name);
        EXPECT_EQ(description.nominalSampleRate, device.rate);
        EXPECT_EQ(description.isAlive, true);
        EXPECT_EQ(api.transportType(id), device.transport);
        EXPECT_EQ(api.streamCount(id, AudioScope::input), device.inputStreams);
        EXPECT_EQ(api.streamCount(id, AudioScope::output), device.outputStreams);
    }
    EXPECT_EQ(api.describeDevice(api.defaultDevice(AudioSelector::defaultOutputDevice)).uid,
              "speakers");
    EXPECT_EQ(api.describeDevice(api.defaultDevice(AudioSelector::defaultSystemOutputDevice)).uid,
              "speakers");
    EXPECT_EQ(api.describeDevice(api.defaultDevice(AudioSelector::defaultInputDevice)).uid,
              "internal-mic");
    EXPECT_EQ(monitor->builtInMicrophoneDeviceID(true), deviceWithUID("internal-mic"));
    EXPECT_EQ(monitor->builtInOutputDeviceID(), deviceWithUID("speakers"));
    EXPECT_TRUE(monitor->defaultInputAvailability().isAvailable);
}

TEST_F(SoundServerEndToEndTest,
       PactlDefaultChangesProduceDefaultsChangedEventsWithConsecutiveSwitchNumbers) {
    monitor->start(log.handler());
    server.setDefaultSink("headphones");
    const auto output =
        log.waitFor(0, [](const Event& event) { return event.kind == Kind::defaultsChanged; });
    ASSERT_TRUE(output) << describe(log.events());
    server.setDefaultSource("headset-mic");
    const auto input = log.waitFor(
        *output + 1, [](const Event& event) { return event.kind == Kind::defaultsChanged; });
    ASSERT_TRUE(input) << describe(log.events());

    const auto events = log.events();
    // One sink change moves both output roles but must give a single event, so two changes make
    // exactly two events, numbered 1 and 2.
    EXPECT_EQ(events.size(), 2u) << describe(events);
    EXPECT_EQ(events[*output].roles, (std::vector{Role::output, Role::systemOutput}));
    EXPECT_EQ(events[*output].switchID, 1);
    EXPECT_EQ(events[*output].snapshot.output.uid, "headphones");
    EXPECT_EQ(events[*output].snapshot.output.nominalSampleRate, 44100);
    EXPECT_EQ(events[*input].roles, std::vector{Role::input});
    EXPECT_EQ(events[*input].switchID, 2);
    EXPECT_EQ(events[*input].snapshot.input.uid, "headset-mic");
}

TEST_F(SoundServerEndToEndTest, UnloadingTheDefaultSinkReportsItDeadAndThenTheNewDefaults) {
    monitor->start(log.handler());
    // The ID is looked up before the unload, while the device is still listed, to compare with the
    // event's deviceID later.
    const AudioObjectID speakers = deviceWithUID("speakers");
    const auto module = server.moduleOwning("speakers");
    ASSERT_TRUE(module);
    server.unloadModule(*module);

    const auto alive =
        log.waitFor(0, [](const Event& event) { return event.kind == Kind::deviceAliveChanged; });
    ASSERT_TRUE(alive) << describe(log.events());
    // Starting after the alive event makes the order part of the test: a defaults change logged
    // only before the death report would not count.
    const auto defaults = log.waitFor(
        *alive + 1, [](const Event& event) { return event.kind == Kind::defaultsChanged; });
    ASSERT_TRUE(defaults) << describe(log.events());
    const auto events = log.events();
    EXPECT_EQ(events[*alive].deviceID, speakers);
    EXPECT_EQ(events[*alive].roles, (std::vector{Role::output, Role::systemOutput}));
    EXPECT_EQ(events[*alive].snapshot.output.isAlive, false);
    EXPECT_EQ(events[*defaults].roles, (std::vector{Role::output, Role::systemOutput}));
    EXPECT_EQ(events[*defaults].snapshot.output.uid, "headphones");
    EXPECT_EQ(events[*defaults].snapshot.output.isAlive, true);
}

TEST_F(SoundServerEndToEndTest, SurvivesTheDaemonDyingAndComingBackAndKeepsReporting) {
    monitor->start(log.handler());
    server.kill();

    // Lost: the defaults' devices are reported dead, then every default unreadable.
    const auto lost = log.waitFor(0, [](const Event& event) {
        return event.kind == Kind::defaultsChanged && event.roles == allRoles;
    });
    ASSERT_TRUE(lost) << describe(log.events());
    auto events = log.events();
    EXPECT_EQ(events[*lost].switchID, 1);
    EXPECT_EQ(events[*lost].snapshot.output.error,
              "read default audio device failed: Connection refused");
    std::size_t aliveEvents = 0;
    for (std::size_t index = 0; index < *lost; ++index) {
        aliveEvents += events[index].kind == Kind::deviceAliveChanged;
    }
    EXPECT_EQ(aliveEvents, 2u) << describe(events);
    EXPECT_THROW(api.allDevices(), LiveAudioDevices::ReadError);

    // Back: the layer reconnects by itself and the defaults return.
    server.restart();
    const auto back = log.waitFor(*lost + 1, [](const Event& event) {
        return event.kind == Kind::defaultsChanged && event.snapshot.output.uid == "speakers";
    });
    ASSERT_TRUE(back) << describe(log.events());
    events = log.events();
    EXPECT_EQ(events[*back].roles, allRoles);
    EXPECT_EQ(events[*back].switchID, 2);
    EXPECT_EQ(events[*back].snapshot.input.uid, "internal-mic");

    // And the monitor still works.
    server.setDefaultSink("headphones");
    const auto after = log.waitFor(*back + 1, [](const Event& event) {
        return event.kind == Kind::defaultsChanged && event.snapshot.output.uid == "headphones";
    });
    ASSERT_TRUE(after) << describe(log.events());
    EXPECT_EQ(log.events()[*after].switchID, 3);
    EXPECT_EQ(monitor->snapshot().output.uid, "headphones");
}

}  // namespace
}  // namespace talmeric
