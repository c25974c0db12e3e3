#include "TalmericCapture/Capture/SystemTap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include "Support/FailureText.hpp"
#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

using testing::failureText;

using Call = testing::SimulatedAudioHardware::Call;

constexpr AudioObjectID tapSpeakers = 5;
constexpr AudioObjectID tapHeadphones = 6;
constexpr ServerErrorCode refused = ServerError::badState;

// The simulated layer with one entry changed: it keeps the IO block it is given, so a test
// can call it with buffers of its own making.
class IOCapturingHardware final : public AudioHardware {
  public:
    // Keeps a reference, so the simulated layer has to outlive this object; the fixture declares
    // it first for that reason.
    explicit IOCapturingHardware(testing::SimulatedAudioHardware& base) : base_(base) {}

    // Empty until createIOProcID() is called, and replaced when another IO block is registered.
    IOBlock ioBlock;

    ServerErrorCode getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a,
                                        std::span<const std::byte> q, std::uint32_t& s) override {
        return base_.getPropertyDataSize(o, a, q, s);
    }
    ServerErrorCode getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a,
                                    std::span<const std::byte> q, std::uint32_t& s,
                                    void* d) override {
        return base_.getPropertyData(o, a, q, s, d);
    }
    ServerErrorCode getPropertyString(AudioObjectID o, const AudioObjectPropertyAddress& a,
                                      std::optional<std::string>& out) override {
        return base_.getPropertyString(o, a, out);
    }
    ServerErrorCode addPropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a,
                                        SerialQueue& q, ListenerBlock b) override {
        return base_.addPropertyListener(o, a, q, std::move(b));
    }
    ServerErrorCode removePropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a,
                                           SerialQueue& q, const ListenerBlock& b) override {
        return base_.removePropertyListener(o, a, q, b);
    }
    ServerErrorCode createProcessTap(const TapDescription& d, AudioObjectID& out) override {
        return base_.createProcessTap(d, out);
    }
    ServerErrorCode destroyProcessTap(AudioObjectID t) override {
        return base_.destroyProcessTap(t);
    }
    ServerErrorCode createAggregateDevice(const AggregateDeviceDescription& d,
                                          AudioObjectID& out) override {
        return base_.createAggregateDevice(d, out);
    }
    ServerErrorCode destroyAggregateDevice(AudioObjectID d) override {
        return base_.destroyAggregateDevice(d);
    }
    ServerErrorCode createIOProcID(AudioObjectID d, IOBlock block,
                                   AudioDeviceIOProcID& out) override {
        ioBlock = block;
        return base_.createIOProcID(d, std::move(block), out);
    }
    ServerErrorCode destroyIOProcID(AudioObjectID d, AudioDeviceIOProcID p) override {
        return base_.destroyIOProcID(d, p);
    }
    ServerErrorCode startDevice(AudioObjectID d, AudioDeviceIOProcID p) override {
        return base_.startDevice(d, p);
    }
    ServerErrorCode stopDevice(AudioObjectID d, AudioDeviceIOProcID p) override {
        return base_.stopDevice(d, p);
    }

  private:
    testing::SimulatedAudioHardware& base_;
};

// Errors and rates the tap reports, as they come.
class Reports {
  public:
    CaptureSource::UnexpectedStopHandler stopHandler() {
        return [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const TapError& tapError) {
                add(tapError.description());
            }
        };
    }
    SystemCaptureDiagnostics::SampleRateChangeHandler rateHandler() {
        return [this](double rate) { add("rate " + std::to_string(static_cast<int>(rate))); };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return items_.size() >= count; });
    }
    std::vector<std::string> items() {
        std::lock_guard guard(lock_);
        return items_;
    }

  private:
    void add(std::string item) {
        std::lock_guard guard(lock_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
};

// Marks just the host time as valid, which is enough for a buffer to be accepted.
AudioTimeStamp hostTimeStamp(HostTime hostTime) {
    return {hostTime, AudioTimeStampFlags::hostTimeValid, 0};
}

// Speakers (the default output) and tapHeadphones; this process is known to the layer.
class SystemTapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hardware.addDevice(
            {.id = tapSpeakers, .uid = "tapSpeakers", .name = "Speakers", .outputStreams = 1});
        hardware.addDevice({.id = tapHeadphones,
                            .uid = "tapHeadphones",
                            .name = "Headphones",
                            .outputStreams = 1});
        hardware.setDefaultDevices({{AudioSelector::defaultOutputDevice, tapSpeakers},
                                    {AudioSelector::defaultSystemOutputDevice, tapSpeakers}});
        hardware.addProcess({.pid = ::getpid(), .bundleID = "talmeric-tests"});
    }

    std::shared_ptr<SystemTap> makeTap(
        AggregateComposition composition = AggregateComposition::outputDevice(tapSpeakers)) {
        // Creation goes through the capturing layer, while the teardown and property functions
        // reach the simulated layer directly. A test can therefore replace one of these sets
        // without touching the others.
        return SystemTap::make(capturing, composition, teardownAPI, propertyAPI);
    }
    AudioObjectID onlyAggregate() {
        const auto aggregates = hardware.aggregates();
        EXPECT_EQ(aggregates.size(), 1u);
        // Returns 0 after the failed check, since front() on an empty vector would be undefined
        // behaviour.
        return aggregates.empty() ? 0 : aggregates.front();
    }
    // A destination for one chunk.
    std::vector<float> samples(const SystemTap& tap) {
        return std::vector<float>(static_cast<std::size_t>(tap.frameCapacity()));
    }

    testing::SimulatedAudioHardware hardware;
    // Built over hardware, as are the two function sets below, so hardware must be declared before
    // them.
    IOCapturingHardware capturing{hardware};
    SystemTapTeardownAPI teardownAPI = SystemTapTeardownAPI::over(hardware);
    SystemTapPropertyAPI propertyAPI = SystemTapPropertyAPI::over(hardware);
    Reports reports;
};

TEST_F(SystemTapTest, CapturesTheTapStreamAsMonoChunksWithHostTimeAndRate) {
    auto tap = makeTap();
    tap->start();
    EXPECT_EQ(tap->frameCapacity(), 512);
    EXPECT_EQ(tap->preparedFormat(),
              (CaptureFormat{48000, 2, kAudioFormatLinearPCM,
                             AudioFormatFlags::isFloat | AudioFormatFlags::isPacked, 512, 512}));
    ASSERT_EQ(hardware.renderIO(onlyAggregate(), 7'000'000), 1u);
    auto buffer = samples(*tap);
    const auto chunk = tap->read(buffer);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, (CaptureSource::Chunk{7'000'000, 48000, 512}));
    EXPECT_NEAR(buffer[10], 0.5 * std::sin(2 * std::numbers::pi * 440 * 10 / 48000.0), 1e-6);

    tap->stopCapture();
    EXPECT_TRUE(hardware.taps().empty());
    EXPECT_TRUE(hardware.aggregates().empty());
    EXPECT_FALSE(tap->preparedFormat());
}

TEST_F(SystemTapTest, DescribesAPrivateUnmutedTapAndAnAggregateAroundTheOutputDevice) {
    auto tap = makeTap();
    // Preparing is enough here: tap and aggregate exist before any audio runs.
    tap->prepare();
    const auto state = tap->stateForTesting();
    const auto tapDescription = hardware.tapDescription(state.tapID);
    ASSERT_TRUE(tapDescription);
    EXPECT_EQ(tapDescription->name, "Talmeric System Audio");
    EXPECT_TRUE(tapDescription->isPrivate);
    EXPECT_FALSE(tapDescription->isMono);
    EXPECT_EQ(tapDescription->muteBehavior, TapDescription::MuteBehavior::unmuted);
    ASSERT_EQ(tapDescription->excludedProcesses.size(), 1u);

    const auto aggregate = hardware.aggregateDescription(state.aggregateID);
    ASSERT_TRUE(aggregate);
    EXPECT_EQ(aggregate->keys(),
              (std::vector<std::string>{"name", "uid", "master", "private", "stacked",
                                        "tapautostart", "subdevices", "taps"}));
    EXPECT_EQ(*aggregate->string("name"), "Talmeric System Tap");
    // rfind() limited to position 0 can match at the start alone, so this is a prefix test. The
    // remainder of the uid differs from one aggregate to the next.
    EXPECT_EQ(aggregate->string("uid")->rfind("com.vostrel.talmeric.tap.", 0), 0u);
    EXPECT_EQ(*aggregate->string("master"), "tapSpeakers");
    // The single sub-device has the same uid as the "master" entry, so the output device is the
    // clock source of the aggregate it belongs to.
    EXPECT_EQ(*aggregate->array("subdevices"),
              (std::vector<AudioDictionary>{AudioDictionary{{"uid", std::string("tapSpeakers")}}}));
    // The aggregate refers to the tap by the uuid from the tap's description, so both must come
    // from the same preparation.
    EXPECT_EQ(*aggregate->array("taps"), (std::vector<AudioDictionary>{AudioDictionary{
                                             {"uid", tapDescription->uuid}, {"drift", true}}}));
    EXPECT_EQ(*aggregate->boolean("private"), true);
    EXPECT_EQ(*aggregate->boolean("stacked"), false);
    EXPECT_EQ(*aggregate->boolean("tapautostart"), true);
}

TEST_F(SystemTapTest, ATapOnlyAggregateHasSixKeysAndNoDeviceAliveListener) {
    auto tap = makeTap(AggregateComposition::tapOnly());
    tap->prepare();
    const auto aggregate = hardware.aggregateDescription(onlyAggregate());
    ASSERT_TRUE(aggregate);
    // These are the eight keys of the output-device form without "master" and "subdevices", as
    // there is no device to name.
    EXPECT_EQ(aggregate->keys(), (std::vector<std::string>{"name", "uid", "private", "stacked",
                                                           "tapautostart", "taps"}));
    // Searches the whole call log, so neither a read nor a listener may have used these two
    // selectors.
    for (const auto& call : hardware.callLog()) {
        EXPECT_NE(call.selector, AudioSelector::deviceIsAlive);
        EXPECT_NE(call.selector, AudioSelector::defaultSystemOutputDevice);
    }
    EXPECT_FALSE(tap->compositionOutputDeviceID());
}

TEST_F(SystemTapTest, ReadsTheLastTwoBuffersOfANonInterleavedTap) {
    hardware.setTapFormat(AudioStreamBasicDescription::float32(48000, 2, false));
    // Puts two foreign streams before the tap's own. With one buffer per channel, the IO block
    // then gets four buffers, and the stereo tap is in the last two.
    hardware.setAggregateLeadingInputStreams(2);
    auto tap = makeTap();
    tap->start();
    ASSERT_TRUE(capturing.ioBlock);
    std::vector<std::vector<float>> runs{{1, 1}, {2, 2}, {3, 3}, {5, 5}};
    std::vector<AudioBuffer> buffers;
    // 8 bytes are two floats, hence two frames in each one-channel buffer.
    for (auto& run : runs) buffers.push_back({1, 8, run.data()});
    capturing.ioBlock(AudioBufferList{buffers}, hostTimeStamp(9));
    auto buffer = samples(*tap);
    const auto chunk = tap->read(buffer);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->frameCount, 2);
    // Reading the first two buffers by mistake would give (1 + 2) / 2 = 1.5, so the values tell
    // the positions apart.
    EXPECT_EQ(buffer[0], 4.0f) << "(3 + 5) / 2 from buffers 3 and 4";
    EXPECT_EQ(buffer[1], 4.0f);
}

TEST_F(SystemTapTest, DropsAndCountsIOItCannotUse) {
    auto tap = makeTap();
    tap->start();
    // Nine floats are 36 bytes, while a stereo frame takes 8, so the buffer would hold four and a
    // half frames.
    std::vector<float> interleaved(2 * 4 + 1, 0.25f);  // not a whole number of stereo frames
    const std::vector<AudioBuffer> bad{
        {2, static_cast<std::uint32_t>(interleaved.size() * 4), interleaved.data()}};
    capturing.ioBlock(AudioBufferList{bad}, hostTimeStamp(1));
    EXPECT_EQ(tap->overflowCount(), 1);
    // This time the simulated layer supplies the buffers, and the invalid host time is what makes
    // them unusable.
    hardware.renderIO(onlyAggregate(), 2, /*hostTimeValid=*/false);
    EXPECT_EQ(tap->overflowCount(), 2);
    auto buffer = samples(*tap);
    EXPECT_FALSE(tap->read(buffer));
}

TEST_F(SystemTapTest, AnIntegerTapFormatFailsPreparationAndTearsEverythingDown) {
    auto format = AudioStreamBasicDescription::float32(48000, 2, true);
    format.mFormatFlags = AudioFormatFlags::isSignedInteger | AudioFormatFlags::isPacked;
    format.mBitsPerChannel = 16;
    // Two channels of 2 bytes make 4 bytes per frame. The format is consistent in itself, so it is
    // refused for its sample type and not for its sizes.
    format.mBytesPerFrame = format.mBytesPerPacket = 4;
    hardware.setTapFormat(format);
    // Taken before the tap exists, so the later comparison shows that the failed preparation gave
    // back the listeners it may have added.
    const auto listenersBefore = hardware.listenerCount();
    auto tap = makeTap();
    EXPECT_EQ(failureText<TapError>([&] { tap->prepare(); }),
              "validate tap Float32 format returned an invalid value");
    EXPECT_TRUE(hardware.taps().empty());
    EXPECT_TRUE(hardware.aggregates().empty());
    EXPECT_EQ(hardware.listenerCount(), listenersBefore);
    EXPECT_FALSE(tap->stateForTesting().isPrepared);
}

TEST_F(SystemTapTest, AFailingIOProcDestructionKeepsAggregateAndTapForALaterCleanup) {
    auto tap = makeTap();
    tap->start();
    hardware.setCallStatus(Call::destroyIOProcID, refused);
    const auto failure = tap->cleanup();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, TapError::serverError("destroy IOProc", refused));
    auto state = tap->stateForTesting();
    EXPECT_NE(state.ioProcID, 0u);
    EXPECT_TRUE(state.isPrepared);
    EXPECT_EQ(hardware.aggregates().size(), 1u);
    EXPECT_EQ(hardware.taps().size(), 1u);
    EXPECT_EQ(state.lifecycleListenerCount, 0u);

    hardware.setCallStatus(Call::destroyIOProcID, ServerError::ok);
    EXPECT_FALSE(tap->cleanup());
    state = tap->stateForTesting();
    EXPECT_FALSE(state.isPrepared);
    EXPECT_FALSE(state.hasScratch);
    EXPECT_TRUE(hardware.aggregates().empty());
    EXPECT_TRUE(hardware.taps().empty());
}

TEST_F(SystemTapTest, EndsTheCaptureOnceForEachLifecycleEvent) {
    struct Case {
        const char* name;
        AggregateComposition composition;
        // Receives the aggregate's id because that exists only after start(); two of the three
        // events ignore it.
        std::function<void(testing::SimulatedAudioHardware&, AudioObjectID aggregate)> event;
        std::string error;
    };
    const Case cases[] = {
        {"output device removed", AggregateComposition::outputDevice(tapSpeakers),
         [](auto& h, AudioObjectID) { h.setDeviceAlive(tapSpeakers, false); },
         "system output device became unavailable"},
        {"default output changed", AggregateComposition::defaultSystemOutput(),
         [](auto& h, AudioObjectID) {
             h.setDefaultDevice(AudioSelector::defaultSystemOutputDevice, tapHeadphones);
         },
         "default system output device changed"},
        {"IO stopped", AggregateComposition::tapOnly(),
         [](auto& h, AudioObjectID aggregate) { h.stopAbnormally(aggregate); },
         "system audio IO stopped abnormally"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Separate for each case, so the exact comparison at the end sees no report from an
        // earlier one.
        Reports caseReports;
        // Undoes what earlier cases did: the first marks the speakers as gone, and the second
        // moves the default to the headphones.
        hardware.setDeviceAlive(tapSpeakers, true);
        hardware.setDefaultDevice(AudioSelector::defaultSystemOutputDevice, tapSpeakers);
        auto tap = makeTap(entry.composition);
        tap->setUnexpectedStopHandler(caseReports.stopHandler());
        tap->start();
        entry.event(hardware, onlyAggregate());
        ASSERT_TRUE(caseReports.waitFor(1));
        // Teardown comes before the comparison, so a second report caused by stopping would be
        // found in the list as well.
        tap->stopCapture();
        EXPECT_EQ(caseReports.items(), std::vector<std::string>{entry.error});
    }
}

TEST_F(SystemTapTest, FollowsTheLastInputStreamAndItsRate) {
    // One foreign stream comes first, so the aggregate has two input streams and the tap has to
    // choose the one at index 1.
    hardware.setAggregateLeadingInputStreams(1);
    auto tap = makeTap();
    tap->setSampleRateChangeHandler(reports.rateHandler());
    tap->start();
    const AudioObjectID aggregate = onlyAggregate();
    const auto streams = hardware.aggregateInputStreams(aggregate);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(tap->sampleRateState().stream(), streams[1]);
    EXPECT_EQ(tap->stateForTesting().sampleRateFormatListenerStream, streams[1]);

    // The new stream becomes the last one, so the tap must move both its selection and its format
    // listener there. It reports the rate after the move even though that is still 48000.
    const AudioObjectID added = hardware.addAggregateInputStream(aggregate);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(tap->sampleRateState().stream(), added);
    EXPECT_EQ(tap->stateForTesting().sampleRateFormatListenerStream, added);
    // Listeners: the output device, IO stop, the stream list and one format listener.
    EXPECT_EQ(tap->stateForTesting().lifecycleListenerCount, 4u);

    hardware.setTapSampleRate(tap->stateForTesting().tapID, 44100);
    // Waiting here makes sure the new rate has been taken over before audio is rendered; the next
    // chunk must carry 44100.
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.items(), (std::vector<std::string>{"rate 48000", "rate 44100"}));
    hardware.renderIO(aggregate, 100);
    auto buffer = samples(*tap);
    const auto chunk = tap->read(buffer);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->sampleRate, 44100);

    const auto frequency = tap->frequencyDiagnostics();
    EXPECT_EQ(frequency.selectedSampleRate, 44100);
    // Still the rate from preparation, although the tap now runs at 44100. The selected rate is
    // the one that follows the stream.
    EXPECT_EQ(frequency.tapSampleRate, 48000);
    // One leading stream, the tap's first stream and the added one make three; the last is
    // selected.
    EXPECT_EQ(frequency.inputStreams.size(), 3u);
    EXPECT_TRUE(frequency.inputStreams.back().isSelected);
    EXPECT_FALSE(frequency.inputStreams.front().isSelected);
}

TEST_F(SystemTapTest, ReportsAFailedNominalRateReadInTheFrequencyDiagnostics) {
    auto tap = makeTap();
    tap->prepare();
    hardware.failProperty(onlyAggregate(), AudioSelector::nominalSampleRate, refused);
    const auto frequency = tap->frequencyDiagnostics();
    EXPECT_EQ(frequency.error, "read aggregate nominal sample rate failed: Bad state");
    EXPECT_FALSE(frequency.aggregateNominalSampleRate);
    EXPECT_TRUE(frequency.inputStreams.empty());
    EXPECT_EQ(frequency.tapSampleRate, 48000);
    EXPECT_EQ(frequency.selectedSampleRate, 48000);
}

TEST_F(SystemTapTest, CleanupRemovesAnOldFormatListenerWhoseRemovalFailedBefore) {
    auto failingRemoval = propertyAPI;
    // Takes whatever arguments come and refuses every removal made through the property functions;
    // the teardown functions passed along with it still work.
    failingRemoval.removePropertyListener = [](auto&&...) { return refused; };
    auto tap =
        SystemTap::make(capturing, AggregateComposition::tapOnly(), teardownAPI, failingRemoval);
    tap->setSampleRateChangeHandler(reports.rateHandler());
    const auto listenersBefore = hardware.listenerCount();
    tap->prepare();
    // The format listener has to move to the new stream, but the old one cannot be removed, so for
    // now both remain registered.
    hardware.addAggregateInputStream(onlyAggregate());
    ASSERT_TRUE(reports.waitFor(1));
    // IO stop, the stream list, and both format listeners.
    EXPECT_EQ(tap->stateForTesting().lifecycleListenerCount, 4u);
    // Succeeds although the property functions still refuse removals, so the old listener must
    // have been remembered and taken away by another route. The listener count then returns to its
    // starting value.
    EXPECT_FALSE(tap->cleanup());
    EXPECT_EQ(hardware.listenerCount(), listenersBefore);
}

TEST_F(SystemTapTest, StartsFromScratchAfterCleanup) {
    auto tap = makeTap();
    tap->start();
    const auto first = tap->stateForTesting();
    // Copied while the first aggregate exists; after stopCapture() its description can no longer
    // be looked up.
    const auto firstUID = *hardware.aggregateDescription(first.aggregateID)->string("uid");
    tap->stopCapture();
    tap->start();
    const auto second = tap->stateForTesting();
    // A restart has to create a new tap and an aggregate with a new uid, not reuse the ids of the
    // ones it destroyed.
    EXPECT_NE(second.tapID, first.tapID);
    EXPECT_NE(*hardware.aggregateDescription(second.aggregateID)->string("uid"), firstUID);
    EXPECT_TRUE(second.isRunning);
}

}  // namespace
}  // namespace talmeric
