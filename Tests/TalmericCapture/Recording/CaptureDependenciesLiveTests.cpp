#include <gtest/gtest.h>

#include <memory>

#include "Support/SimulatedAudioHardware.hpp"
#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/DisabledCaptureSource.hpp"
#include "TalmericCapture/Writing/EchoFreeRouteProcessor.hpp"

namespace talmeric {
namespace {

// A backend with no device behind it; making a source must not need one.
class InertMicBackend final : public MicInputBackend {
  public:
    void setVoiceProcessingEnabled(bool) override {}
    bool isVoiceProcessingEnabled() override { return false; }
    void configureOtherAudioDucking() override {}
    void setDeviceID(AudioObjectID) override {}
    // An all-zero format is enough, because these tests make the microphone source but do not
    // start it.
    AudioStreamBasicDescription inputFormat() override { return {}; }
    void installInputTap(std::uint32_t, const AudioStreamBasicDescription&, TapBlock) override {}
    void prepareEngine() override {}
    void startEngine() override {}
    void stopEngine() override {}
    void removeInputTap() override {}
    void resetEngine() override {}
    void setConfigurationChangeHandler(ConfigurationChangeHandler) override {}
    AudioObjectID connectedDeviceID() override { return kAudioObjectUnknown; }
};

// Owns what the dependencies refer to. The tap factory keeps a pointer to this object, so it must
// outlive the dependencies made from it and must not be moved; the tests declare it first, which
// destroys it last.
struct LiveDependencies {
    testing::SimulatedAudioHardware hardware;
    // Counts calls to the tap factory. The type of the returned tap cannot show whether the
    // factory ran, since it is a disabled source either way.
    int tapsMade = 0;

    RecordingDependencies make(RecordingOptions options) {
        // The options are copied into the callback, so each later query gets the same answer after
        // this call has returned.
        return RecordingDependencies::live([options] { return options; },
                                           AudioDeviceMonitorAPI::over(hardware),
                                           [] { return std::make_shared<InertMicBackend>(); },
                                           [this] {
                                               ++tapsMade;
                                               return std::make_shared<DisabledCaptureSource>();
                                           });
    }
};

// Looks through the wrapper at the concrete type; a source of another type, or a null one, gives
// false.
bool isDisabled(const TypedCaptureSource& source) {
    return std::dynamic_pointer_cast<DisabledCaptureSource>(source.shared()) != nullptr;
}

TEST(LiveRecordingDependencies, MakeOnlyTheSourcesTheOptionsAskFor) {
    using Sources = RecordingOptions::Sources;
    using Echo = RecordingOptions::EchoCancellation;
    struct Case {
        Sources sources;
        Echo echo;
        bool microphone;
        bool systemTap;
    };
    // The expected sources follow the sources option alone. The echo setting varies across the
    // rows to show that it neither adds nor removes a channel.
    const Case cases[] = {
        {Sources::both, Echo::disabled, true, true},
        {Sources::both, Echo::auto_, true, true},
        {Sources::microphoneOnly, Echo::enabled, true, false},
        {Sources::systemOnly, Echo::enabled, false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(rawValue(testCase.echo)) + " sources " +
                     std::to_string(static_cast<int>(testCase.sources)));
        LiveDependencies live;
        const auto dependencies =
            live.make({.echoCancellation = testCase.echo, .sources = testCase.sources});
        // A device ID is ignored where no microphone is recorded.
        const auto microphone = dependencies.makeMicrophone(AudioObjectID{42});
        const auto micInput = std::dynamic_pointer_cast<MicInput>(microphone.shared());
        EXPECT_EQ(micInput != nullptr, testCase.microphone);
        // The platform microphone comes with its state; a disabled channel has none.
        EXPECT_EQ(microphone.microphoneState(), micInput.get());
        EXPECT_EQ(microphone.tapIdentity(), nullptr);
        EXPECT_EQ(isDisabled(microphone), !testCase.microphone);
        const auto tap = dependencies.makeSystemTap();
        // This count is the real check: 1 means the tap came from the given factory, 0 that the
        // dependencies supplied a disabled source themselves.
        EXPECT_EQ(live.tapsMade, testCase.systemTap ? 1 : 0);
        EXPECT_TRUE(isDisabled(tap));
    }
}

TEST(LiveRecordingDependencies, HandTheSystemTapOverWithItsIdentity) {
    testing::SimulatedAudioHardware hardware;
    const auto dependencies = RecordingDependencies::live(
        [] { return RecordingOptions{}; }, AudioDeviceMonitorAPI::over(hardware),
        [] { return std::make_shared<InertMicBackend>(); },
        [&hardware] { return SystemTap::make(hardware, AggregateComposition::tapOnly()); });
    const auto tap = dependencies.makeSystemTap();
    const auto systemTap = std::dynamic_pointer_cast<SystemTap>(tap.shared());
    // Must stop the test on null; otherwise a null identity would equal the null pointer and the
    // next check would pass.
    ASSERT_NE(systemTap, nullptr);
    // Compares addresses, so the identity must be the very object that captures, not an equal one.
    EXPECT_EQ(tap.tapIdentity(), systemTap.get());
    EXPECT_EQ(tap.microphoneState(), nullptr);
}

TEST(LiveRecordingDependencies, CancelEchoExactlyWhenBothChannelsAreRecorded) {
    using Sources = RecordingOptions::Sources;
    using Echo = RecordingOptions::EchoCancellation;
    // An empty factory means that no echo processor is made. With both channels there is a factory
    // even when cancellation is disabled, and with one channel there is none even when it is
    // enabled.
    EXPECT_TRUE(RecordingDependencies::liveEchoProcessorFactory(
        {.echoCancellation = Echo::disabled, .sources = Sources::both}));
    EXPECT_FALSE(RecordingDependencies::liveEchoProcessorFactory(
        {.echoCancellation = Echo::enabled, .sources = Sources::microphoneOnly}));
    EXPECT_FALSE(RecordingDependencies::liveEchoProcessorFactory(
        {.echoCancellation = Echo::enabled, .sources = Sources::systemOnly}));
}

// With the devices to ask, the live canceller passes a headset's microphone through; a
// built-in microphone that is always used never is a headset's, so it always cancels.
TEST(LiveRecordingDependencies, PassTheMicrophoneThroughOnlyWhereTheDevicesCanTell) {
    using Sources = RecordingOptions::Sources;
    using Echo = RecordingOptions::EchoCancellation;
    testing::SimulatedAudioHardware hardware;
    hardware.addDevice(
        {.id = 2, .uid = "mic", .inputStreams = 1, .formFactor = "headset", .hardware = "bt:1"});
    hardware.addDevice(
        {.id = 3, .uid = "out", .outputStreams = 1, .formFactor = "headset", .hardware = "bt:1"});
    hardware.setDefaultDevices(
        {{AudioSelector::defaultInputDevice, 2}, {AudioSelector::defaultOutputDevice, 3}});
    const auto api = AudioDeviceMonitorAPI::over(hardware);
    struct Case {
        const char* name;
        RecordingOptions options;
        std::optional<AudioDeviceMonitorAPI> api;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"default microphone",
         {.echoCancellation = Echo::disabled, .sources = Sources::both},
         api,
         true},
        {"no device API",
         {.echoCancellation = Echo::disabled, .sources = Sources::both},
         std::nullopt,
         false},
        {"always the built-in microphone",
         {.echoCancellation = Echo::disabled,
          .sources = Sources::both,
          .alwaysUseBuiltInMicrophone = true},
         api,
         false},
    };
    std::vector<float> microphone(480, 0.25f);
    std::vector<float> reference(480, 0.0f);
    std::vector<float> output(480);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto factory =
            RecordingDependencies::liveEchoProcessorFactory(testCase.options, testCase.api);
        ASSERT_TRUE(factory);
        const auto processor = factory();
        processor->process(microphone, reference, output);
        const auto* passing = dynamic_cast<const EchoFreeRouteProcessor*>(processor.get());
        EXPECT_EQ(passing != nullptr && passing->isPassingThrough(), testCase.passes);
    }
}

TEST(LiveRecordingDependencies, FailingDeviceQueriesGiveNoDevice) {
    LiveDependencies live;
    live.hardware.failSnapshotReads(ServerError::unknown);
    const auto dependencies = live.make({});
    EXPECT_EQ(dependencies.fallbackMicrophoneDeviceID(), std::nullopt);
    EXPECT_EQ(dependencies.builtInMicrophoneDeviceID(), std::nullopt);
    EXPECT_FALSE(dependencies.defaultInputAvailability().isAvailable);
}

}  // namespace
}  // namespace talmeric
