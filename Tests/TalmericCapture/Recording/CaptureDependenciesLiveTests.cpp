#include <gtest/gtest.h>

#include <memory>

#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Recording/CaptureDependencies.hpp"
#include "TalmericCapture/Recording/DisabledCaptureSource.hpp"
#include "TalmericPlatform/SimulatedAudioHardware.hpp"

namespace talmeric {
namespace {

// A backend with no device behind it; making a source must not need one.
class InertMicBackend final : public MicInputBackend {
  public:
    void setVoiceProcessingEnabled(bool) override {}
    bool isVoiceProcessingEnabled() override { return false; }
    void configureOtherAudioDucking() override {}
    void setDeviceID(AudioObjectID) override {}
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

struct LiveDependencies {
    SimulatedAudioHardware hardware;
    int tapsMade = 0;

    RecordingDependencies make(RecordingOptions options) {
        return RecordingDependencies::live([options] { return options; },
                                           AudioDeviceMonitorAPI::over(hardware),
                                           [] { return std::make_shared<InertMicBackend>(); },
                                           [this] {
                                               ++tapsMade;
                                               return std::make_shared<DisabledCaptureSource>();
                                           });
    }
};

bool isDisabled(const std::shared_ptr<CaptureSource>& source) {
    return std::dynamic_pointer_cast<DisabledCaptureSource>(source) != nullptr;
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
        EXPECT_EQ(std::dynamic_pointer_cast<MicInput>(microphone) != nullptr, testCase.microphone);
        EXPECT_EQ(isDisabled(microphone), !testCase.microphone);
        const auto tap = dependencies.makeSystemTap();
        EXPECT_EQ(live.tapsMade, testCase.systemTap ? 1 : 0);
        EXPECT_TRUE(isDisabled(tap));
    }
}

TEST(LiveRecordingDependencies, CancelEchoExactlyWhenBothChannelsAreRecorded) {
    using Sources = RecordingOptions::Sources;
    using Echo = RecordingOptions::EchoCancellation;
    EXPECT_TRUE(RecordingDependencies::liveEchoProcessorFactory(
        {.echoCancellation = Echo::disabled, .sources = Sources::both}));
    EXPECT_FALSE(RecordingDependencies::liveEchoProcessorFactory(
        {.echoCancellation = Echo::enabled, .sources = Sources::microphoneOnly}));
    EXPECT_FALSE(RecordingDependencies::liveEchoProcessorFactory(
        {.echoCancellation = Echo::enabled, .sources = Sources::systemOnly}));
}

TEST(LiveRecordingDependencies, FailingDeviceQueriesGiveNoDevice) {
    LiveDependencies live;
    for (const auto selector : {AudioSelector::devices, AudioSelector::defaultInputDevice}) {
        live.hardware.failProperty(kAudioObjectSystemObject, selector,
                                   AudioHardwareStatus::unspecified);
    }
    const auto dependencies = live.make({});
    EXPECT_EQ(dependencies.fallbackMicrophoneDeviceID(), std::nullopt);
    EXPECT_EQ(dependencies.builtInMicrophoneDeviceID(), std::nullopt);
    EXPECT_FALSE(dependencies.defaultInputAvailability().isAvailable);
}

}  // namespace
}  // namespace talmeric
