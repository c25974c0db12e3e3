#include "Support/SimulatedAudioHardware.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

namespace talmeric {
namespace {

using Simulated = testing::SimulatedAudioHardware;

// Collects listener calls (the thread they ran on and their addresses) and lets a test
// wait for them.
class ListenerRecorder {
  public:
    explicit ListenerRecorder(SerialQueue& queue) : queue_(queue) {}

    // The block captures the recorder by pointer, so the recorder must outlive every delivery. A
    // test that wants to remove its listener has to keep the returned block and pass that same one
    // back.
    AudioHardware::ListenerBlock block() {
        return makeListenerBlock(
            [this](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
                std::lock_guard guard(lock_);
                // Copies the addresses, so nothing reads the caller's array once the call has
                // ended. One delivery makes one entry, however many addresses it carries.
                calls_.emplace_back(addresses, addresses + count);
                // A single delivery off the queue turns this false for good; later correct ones
                // cannot hide it.
                onQueue_ = onQueue_ && queue_.isCurrent();
                changed_.notify_all();
            });
    }
    // Counts deliveries since construction, not since this call, so one that came before the wait
    // still satisfies it. Returns false if fewer than count have arrived after ten seconds.
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return calls_.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can index it while further deliveries arrive.
    std::vector<std::vector<AudioObjectPropertyAddress>> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // Also true when nothing was delivered yet, so it only means something after a successful
    // waitForCalls.
    bool allOnQueue() {
        std::lock_guard guard(lock_);
        return onQueue_;
    }

  private:
    // Held by reference: the queue has to live as long as deliveries can reach this recorder.
    SerialQueue& queue_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::vector<AudioObjectPropertyAddress>> calls_;
    bool onQueue_ = true;
};

class SimulatedAudioHardwareTest : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture, so changes made by one test do not reach the next.
    // The microphone's 44100 Hz rate and its two input streams are values that later assertions
    // depend on.
    void SetUp() override {
        hardware.addDevice({.id = 5, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        hardware.addDevice({.id = 7,
                            .uid = "mic",
                            .name = "Microphone",
                            .nominalSampleRate = 44100,
                            .transport = AudioTransport::usb,
                            .inputStreams = 2});
        hardware.setDefaultDevices(
            {{AudioSelector::defaultOutputDevice, 5}, {AudioSelector::defaultInputDevice, 7}});
    }

    template <typename T>
    ServerErrorCode read(AudioObjectID object, AudioObjectPropertyAddress address, T& value,
                         std::uint32_t size = sizeof(T)) {
        return hardware.getPropertyData(object, address, {}, size, &value);
    }

    Simulated hardware;
    SerialQueue queue{"talmeric.test.listeners"};
};

TEST_F(SimulatedAudioHardwareTest, AnswersDeviceAndSystemPropertiesWithThePlatformSizeRules) {
    AudioObjectID device = 0;
    EXPECT_EQ(
        read(kAudioObjectSystemObject, globalAddress(AudioSelector::defaultInputDevice), device),
        0);
    EXPECT_EQ(device, 7u);
    double rate = 0;
    EXPECT_EQ(read(7, globalAddress(AudioSelector::nominalSampleRate), rate), 0);
    EXPECT_EQ(rate, 44100);
    std::optional<std::string> name;
    EXPECT_EQ(hardware.getPropertyString(7, globalAddress(AudioSelector::name), name), 0);
    EXPECT_EQ(name, "Microphone");

    std::uint32_t size = 0;
    EXPECT_EQ(
        hardware.getPropertyDataSize(7, {AudioSelector::streams, AudioScope::input, 0}, {}, size),
        0);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(
        hardware.getPropertyDataSize(7, {AudioSelector::streams, AudioScope::output, 0}, {}, size),
        0);
    EXPECT_EQ(size, 0u);

    // A fixed-size value needs room for all of it; a list is cut to the whole elements that fit.
    std::uint16_t tooSmall = 0;
    EXPECT_EQ(read(7, globalAddress(AudioSelector::deviceIsAlive), tooSmall), ServerError::invalid);
    std::array<AudioObjectID, 2> devices{};
    size = 6;
    EXPECT_EQ(
        hardware.getPropertyData(kAudioObjectSystemObject, globalAddress(AudioSelector::devices),
                                 {}, size, devices.data()),
        0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(devices[0], 5u);

    EXPECT_EQ(read(99, globalAddress(AudioSelector::nominalSampleRate), rate),
              ServerError::noEntity);
    EXPECT_EQ(read(7, globalAddress(fourCC("zzzz")), rate), ServerError::notSupported);
}

TEST_F(SimulatedAudioHardwareTest, DeliversChangesOnTheListenersQueueUntilRemoved) {
    ListenerRecorder recorder(queue);
    const auto block = recorder.block();
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject,
                                           globalAddress(AudioSelector::defaultOutputDevice), queue,
                                           block),
              0);
    hardware.setDefaultDevice(AudioSelector::defaultOutputDevice, 7);
    ASSERT_TRUE(recorder.waitForCalls(1));
    EXPECT_TRUE(recorder.allOnQueue());
    EXPECT_EQ(recorder.calls()[0], std::vector{globalAddress(AudioSelector::defaultOutputDevice)});

    // Another block with the same behaviour is another registration.
    EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject,
                                              globalAddress(AudioSelector::defaultOutputDevice),
                                              queue, recorder.block()),
              ServerError::badState);
    queue.sync([&] {
        EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject,
                                                  globalAddress(AudioSelector::defaultOutputDevice),
                                                  queue, block),
                  0);
    });
    hardware.setDefaultDevice(AudioSelector::defaultOutputDevice, 5);
    queue.sync([] {});
    EXPECT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(hardware.listenerCount(), 0u);
}

TEST_F(SimulatedAudioHardwareTest, MatchesListenersByWildcardsAndHearsGlobalChangesInEveryScope) {
    struct Case {
        AudioObjectPropertyAddress listening;
        AudioObjectPropertyAddress changed;
        bool hears;
    };
    // The argument order matters: wildcards are on the listening side. A listener for input
    // streams hears a change announced in the global scope but not one in the output scope, and a
    // wildcard element also matches element 3.
    const std::vector<Case> cases = {
        {globalAddress(AudioSelector::deviceIsAlive), globalAddress(AudioSelector::deviceIsAlive),
         true},
        {globalAddress(AudioSelector::deviceIsAlive),
         globalAddress(AudioSelector::nominalSampleRate), false},
        {globalAddress(AudioSelector::wildcard), globalAddress(AudioSelector::nominalSampleRate),
         true},
        {{AudioSelector::streams, AudioScope::input, 0},
         globalAddress(AudioSelector::streams),
         true},
        {{AudioSelector::streams, AudioScope::input, 0},
         {AudioSelector::streams, AudioScope::output, 0},
         false},
        {{AudioSelector::streams, AudioScope::wildcard, AudioElement::wildcard},
         {AudioSelector::streams, AudioScope::output, 3},
         true},
    };
    for (const auto& testCase : cases) {
        // Adds the row's selectors to a failure message, since all rows share one expectation.
        SCOPED_TRACE(fourCCString(testCase.listening.mSelector) + " hears " +
                     fourCCString(testCase.changed.mSelector));
        EXPECT_EQ(AudioPropertyListeners::matches(testCase.listening, testCase.changed),
                  testCase.hears);
    }
}

TEST_F(SimulatedAudioHardwareTest, InjectsReadFailuresOverridesAndCallStatuses) {
    hardware.failProperty(7, AudioSelector::deviceIsAlive, ServerError::invalid);
    std::uint32_t alive = 0;
    EXPECT_EQ(read(7, globalAddress(AudioSelector::deviceIsAlive), alive), ServerError::invalid);
    hardware.clearPropertyFailure(7, AudioSelector::deviceIsAlive);
    EXPECT_EQ(read(7, globalAddress(AudioSelector::deviceIsAlive), alive), 0);

    const AudioObjectPropertyAddress inputStreams{AudioSelector::streams, AudioScope::input, 0};
    hardware.overrideProperty(7, inputStreams,
                              AudioPropertyValue::rawBytes(std::vector<std::byte>(6)));
    std::uint32_t size = 0;
    EXPECT_EQ(hardware.getPropertyDataSize(7, inputStreams, {}, size), 0);
    EXPECT_EQ(size, 6u);
    hardware.overrideProperty(7, globalAddress(AudioSelector::name),
                              AudioPropertyValue::nullString());
    std::optional<std::string> name = "x";
    EXPECT_EQ(hardware.getPropertyString(7, globalAddress(AudioSelector::name), name), 0);
    EXPECT_FALSE(name);

    hardware.setCallStatus(Simulated::Call::removePropertyListener, ServerError::timeout, 7);
    const auto block = makeListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
    ASSERT_EQ(
        hardware.addPropertyListener(7, globalAddress(AudioSelector::deviceIsAlive), queue, block),
        0);
    ASSERT_EQ(
        hardware.addPropertyListener(5, globalAddress(AudioSelector::deviceIsAlive), queue, block),
        0);
    EXPECT_EQ(hardware.removePropertyListener(7, globalAddress(AudioSelector::deviceIsAlive), queue,
                                              block),
              ServerError::timeout);
    EXPECT_EQ(hardware.removePropertyListener(5, globalAddress(AudioSelector::deviceIsAlive), queue,
                                              block),
              0);
    EXPECT_EQ(hardware.listenerCount(), 1u);
    const auto log = hardware.callLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], (Simulated::CallRecord{Simulated::Call::removePropertyListener, 7,
                                             AudioSelector::deviceIsAlive, ServerError::timeout}));
}

TEST_F(SimulatedAudioHardwareTest, AVanishedDeviceFailsItsReadsAndTellsItsListeners) {
    ListenerRecorder recorder(queue);
    ASSERT_EQ(hardware.addPropertyListener(7, globalAddress(AudioSelector::deviceIsAlive), queue,
                                           recorder.block()),
              0);
    hardware.removeDevice(7);
    ASSERT_TRUE(recorder.waitForCalls(1));
    std::uint32_t alive = 1;
    EXPECT_EQ(read(7, globalAddress(AudioSelector::deviceIsAlive), alive), ServerError::noEntity);
    std::uint32_t size = 0;
    EXPECT_EQ(hardware.getPropertyDataSize(kAudioObjectSystemObject,
                                           globalAddress(AudioSelector::devices), {}, size),
              0);
    EXPECT_EQ(size, 4u);
}

TEST_F(SimulatedAudioHardwareTest, TranslatesAProcessIDQualifierToItsProcessObject) {
    const AudioObjectID zoom =
        hardware.addProcess({.pid = 4242, .bundleID = "us.zoom.xos", .isRunningInput = true});
    // A second connection of the same process, as the live layer sees one: the first stays.
    hardware.addProcess({.pid = 4242, .bundleID = "us.zoom.xos"});
    const std::int32_t pid = 4242;
    AudioObjectID found = 0;
    std::uint32_t size = sizeof(found);
    EXPECT_EQ(hardware.getPropertyData(kAudioObjectSystemObject,
                                       globalAddress(AudioSelector::translatePIDToProcessObject),
                                       std::as_bytes(std::span(&pid, 1)), size, &found),
              0);
    EXPECT_EQ(found, zoom);
}

TEST_F(SimulatedAudioHardwareTest,
       AggregatesCarryTheirTapsStreamsAndRenderASineWithTheGivenHostTime) {
    hardware.setTapFormat(AudioStreamBasicDescription::float32(48000, 2, false));
    hardware.setAggregateLeadingInputStreams(1);
    hardware.setAggregateBufferFrameSize(256);
    AudioObjectID tap = 0;
    ASSERT_EQ(hardware.createProcessTap({.name = "tap", .uuid = "TAP-UUID"}, tap), 0);
    AudioObjectID aggregate = 0;
    const AggregateDeviceDescription description{
        {"name", std::string("Aggregate")},
        {"taps", std::vector<AudioDictionary>{{{"uid", std::string("TAP-UUID")}, {"drift", true}}}},
    };
    ASSERT_EQ(hardware.createAggregateDevice(description, aggregate), 0);
    const auto streams = hardware.aggregateInputStreams(aggregate);
    ASSERT_EQ(streams.size(), 2u);

    AudioStreamBasicDescription format;
    ASSERT_EQ(read(streams[1], globalAddress(AudioSelector::virtualFormat), format), 0);
    EXPECT_EQ(format, AudioStreamBasicDescription::float32(48000, 2, false));

    std::vector<std::size_t> bufferCounts;
    std::vector<float> tapSamples;
    HostTime seenHostTime = 0;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hardware.createIOProcID(
                  aggregate,
                  [&](const AudioBufferList& input, const AudioTimeStamp& time) {
                      bufferCounts.push_back(input.buffers.size());
                      const auto& last = input.buffers.back();
                      const auto* samples = static_cast<const float*>(last.data);
                      tapSamples.assign(samples, samples + last.dataByteSize / 4);
                      seenHostTime = time.hasValidHostTime() ? time.hostTime : 0;
                  },
                  proc),
              0);
    EXPECT_EQ(hardware.renderIO(aggregate, 1000), 0u);  // not started
    ASSERT_EQ(hardware.startDevice(aggregate, proc), 0);
    EXPECT_EQ(hardware.renderIO(aggregate, 123456789), 1u);
    // One interleaved leading stream, then the tap's two non-interleaved channels.
    EXPECT_EQ(bufferCounts, std::vector<std::size_t>{3});
    ASSERT_EQ(tapSamples.size(), 256u);
    EXPECT_EQ(seenHostTime, 123456789u);
    EXPECT_NEAR(tapSamples[12], 0.5 * std::sin(2 * std::numbers::pi * 440 * 12 / 48000), 1e-6);

    hardware.setCallStatus(Simulated::Call::destroyIOProcID, ServerError::badState);
    EXPECT_EQ(hardware.destroyIOProcID(aggregate, proc), ServerError::badState);
    hardware.setCallStatus(Simulated::Call::destroyIOProcID, ServerError::ok);
    EXPECT_EQ(hardware.destroyIOProcID(aggregate, proc), 0);
    EXPECT_EQ(hardware.destroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(hardware.destroyProcessTap(tap), 0);
    EXPECT_TRUE(hardware.taps().empty());
}

TEST_F(SimulatedAudioHardwareTest, ATapRateChangeReachesTheTapItsStreamAndTheAggregate) {
    AudioObjectID tap = 0;
    ASSERT_EQ(hardware.createProcessTap({.uuid = "T"}, tap), 0);
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hardware.createAggregateDevice(
                  {{"taps", std::vector<AudioDictionary>{{{"uid", std::string("T")}}}}}, aggregate),
              0);
    // No leading streams are configured here, so the tap's stream comes first; at() throws if the
    // list is empty.
    const AudioObjectID stream = hardware.aggregateInputStreams(aggregate).at(0);
    ListenerRecorder recorder(queue);
    // Listens on the aggregate's stream while the change is made on the tap, so a call arrives
    // only if the change is passed on.
    ASSERT_EQ(hardware.addPropertyListener(stream, globalAddress(AudioSelector::virtualFormat),
                                           queue, recorder.block()),
              0);
    hardware.setTapSampleRate(tap, 44100);
    ASSERT_TRUE(recorder.waitForCalls(1));
    double rate = 0;
    // The aggregate takes over the tap's new rate, though only the tap was changed.
    ASSERT_EQ(read(aggregate, globalAddress(AudioSelector::nominalSampleRate), rate), 0);
    EXPECT_EQ(rate, 44100);
    AudioStreamBasicDescription format;
    ASSERT_EQ(read(tap, globalAddress(AudioSelector::tapFormat), format), 0);
    EXPECT_EQ(format.mSampleRate, 44100);
}

}  // namespace
}  // namespace talmeric
