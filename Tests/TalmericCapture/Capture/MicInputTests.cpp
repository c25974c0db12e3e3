#include "TalmericCapture/Capture/MicInput.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "Support/FailureText.hpp"
#include "Support/RealTimeAllocations.hpp"
#include "Support/SimulatedAudioHardware.hpp"
#include "TalmericPlatform/RealTimeScope.hpp"

namespace talmeric {
namespace {

using testing::failureText;

// A scripted input: records the calls in order, fails where told, and hands out the tap
// block and the configuration-change handler it receives.
class SubstituteMicBackend final : public MicInputBackend {
  public:
    // Read at the moment inputFormat() is called, so a test has to change it before prepare() or
    // start().
    AudioStreamBasicDescription format = AudioStreamBasicDescription::float32(48000, 2, true);
    // Whether voice processing reads back on after a request, from the request.
    std::function<bool(bool requested)> readBack = [](bool requested) { return requested; };
    // Left unset, the call succeeds. Once set, the text is thrown as a runtime_error and ends up
    // behind MicInput's own words: "busy" for device 7 becomes "bind microphone device 7 failed:
    // busy".
    std::optional<std::string> failVoiceProcessing, failDeviceBinding, failStart;

    void setVoiceProcessingEnabled(bool enabled) override {
        // Logged before the throw below, so a refused request still shows up in calls.
        record(enabled ? "setVoiceProcessingEnabled(true)" : "setVoiceProcessingEnabled(false)");
        if (failVoiceProcessing) throw std::runtime_error(*failVoiceProcessing);
        // The stored state may differ from the request. With a readBack that returns false, a
        // request for true succeeds here yet reads back as off, which MicInput has to notice by
        // itself.
        voiceProcessing = readBack(enabled);
    }
    // Not logged, so the expected call lists do not depend on how often the state is read back.
    bool isVoiceProcessingEnabled() override { return voiceProcessing; }
    void configureOtherAudioDucking() override { record("configureOtherAudioDucking"); }
    void setDeviceID(AudioObjectID device) override {
        record("setDeviceID(" + std::to_string(device) + ")");
        if (failDeviceBinding) throw std::runtime_error(*failDeviceBinding);
    }
    AudioStreamBasicDescription inputFormat() override {
        record("inputFormat");
        return format;
    }
    void installInputTap(std::uint32_t bufferFrames, const AudioStreamBasicDescription&,
                         TapBlock block) override {
        record("installInputTap(" + std::to_string(bufferFrames) + ")");
        // The block stays here until removeInputTap() clears it; a test plays the audio thread by
        // calling it.
        tap = std::move(block);
    }
    void prepareEngine() override { record("prepareEngine"); }
    void startEngine() override {
        record("startEngine");
        if (failStart) throw std::runtime_error(*failStart);
    }
    void stopEngine() override { record("stopEngine"); }
    void removeInputTap() override {
        record("removeInputTap");
        tap = nullptr;
    }
    void resetEngine() override { record("resetEngine"); }
    void setConfigurationChangeHandler(ConfigurationChangeHandler handler) override {
        // Stopping the input leaves an empty handler here, which is how a test sees that the
        // observation has ended.
        configurationChange = std::move(handler);
    }
    AudioObjectID connectedDeviceID() override { return 0; }

    std::vector<std::string> calls;
    TapBlock tap;
    ConfigurationChangeHandler configurationChange;
    std::atomic<bool> voiceProcessing{false};

  private:
    void record(std::string call) { calls.push_back(std::move(call)); }
};

// One tap buffer: interleaved (one run) or one run per channel.
struct TapBuffer {
    std::vector<std::vector<float>> runs;
    // These entries hold raw pointers into the memory of runs. The TapBuffer must therefore
    // outlive every use of list(), and a copy would still point at the samples of its source.
    std::vector<AudioBuffer> buffers;

    static TapBuffer interleaved(std::vector<float> samples) {
        return TapBuffer({std::move(samples)});
    }
    // Every run becomes one buffer whose byte size follows from its length: six interleaved floats
    // give 24 bytes, which are 3 stereo frames. The format held by the backend tells interleaved
    // and separate channels apart.
    explicit TapBuffer(std::vector<std::vector<float>> values) : runs(std::move(values)) {
        for (auto& run : runs) {
            buffers.push_back(
                {1, static_cast<std::uint32_t>(run.size() * sizeof(float)), run.data()});
        }
    }
    AudioBufferList list() const { return {buffers}; }
};

// Sets both validity flags. The test for a missing host time builds its own stamp, with the
// sample-time flag alone.
AudioTimeStamp validTime(HostTime hostTime) {
    return {hostTime, AudioTimeStampFlags::hostTimeValid | AudioTimeStampFlags::sampleTimeValid, 0};
}

class MicInputTest : public ::testing::Test {
  protected:
    std::shared_ptr<SubstituteMicBackend> backend = std::make_shared<SubstituteMicBackend>();

    // Grows samples to one full chunk before reading, so whatever was captured fits. Just the
    // first frameCount values of the result belong to the chunk; the rest stay zero or unused.
    std::optional<CaptureSource::Chunk> readOne(MicInput& mic, std::vector<float>& samples) {
        samples.assign(static_cast<std::size_t>(mic.frameCapacity()), 0.0f);
        return mic.read(samples);
    }
};

TEST(PreparationStep, ReadsBackFromItsRawValueUpToCleanupOnly) {
    EXPECT_EQ(preparationStepFromRawValue(0), PreparationStep::notStarted);
    // 10 is the highest raw value accepted, so 11 must give nothing instead of an undefined step.
    EXPECT_EQ(preparationStepFromRawValue(10), PreparationStep::cleanup);
    EXPECT_EQ(preparationStepFromRawValue(11), std::nullopt);
    EXPECT_EQ(rawValue(PreparationStep::tapInstallation), "tapInstallation");
}

TEST_F(MicInputTest, SizesTheRingForHalfASecondOfAtLeast4096Frames) {
    const struct {
        double sampleRate;
        std::int64_t frameCapacity;
    } cases[] = {{48000, 24000}, {44100, 22050}, {8000, 4096}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.sampleRate);
        backend->format = AudioStreamBasicDescription::float32(entry.sampleRate, 1, true);
        MicInput mic(false, std::nullopt, backend);
        mic.prepare();
        EXPECT_EQ(mic.frameCapacity(), entry.frameCapacity);
        EXPECT_EQ(mic.preparedCaptureFormat()->ringFrameCapacity, entry.frameCapacity);
        EXPECT_EQ(mic.preparedFormat()->callbackBufferFrames, 1024);
        EXPECT_EQ(mic.progress().step(), PreparationStep::prepared);
    }
}

TEST_F(MicInputTest, RunsThePreparationStepsInOrderAndUndoesThemOnStop) {
    MicInput mic(true, std::nullopt, backend);
    mic.start();
    mic.stop();
    EXPECT_EQ(backend->calls,
              (std::vector<std::string>{
                  "setVoiceProcessingEnabled(true)", "configureOtherAudioDucking", "inputFormat",
                  "installInputTap(1024)", "prepareEngine", "startEngine", "stopEngine",
                  "removeInputTap", "setVoiceProcessingEnabled(false)", "resetEngine"}));
    EXPECT_FALSE(mic.teardownIncomplete());
    EXPECT_FALSE(mic.preparedFormat().has_value());
}

TEST_F(MicInputTest, DownmixesEachTapBufferToMonoWithItsHostTimeAndRate) {
    const struct {
        const char* name;
        AudioStreamBasicDescription format;
        TapBuffer buffer;
    } cases[] = {
        {"interleaved", AudioStreamBasicDescription::float32(48000, 2, true),
         TapBuffer::interleaved({0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f})},
        {"non-interleaved", AudioStreamBasicDescription::float32(48000, 2, false),
         TapBuffer({{0.25f, 0.25f, 0.25f}, {0.75f, 0.75f, 0.75f}})},
    };
    // Both layouts describe the same three frames, left 0.25 and right 0.75, so the mono value is
    // (0.25 + 0.75) / 2 = 0.5. These numbers are exact in binary, which permits comparing without
    // a tolerance.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        backend->format = entry.format;
        MicInput mic(false, std::nullopt, backend);
        mic.start();
        backend->tap(entry.buffer.list(), 3, validTime(1'000'000));
        std::vector<float> samples;
        const auto chunk = readOne(mic, samples);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(*chunk, (CaptureSource::Chunk{1'000'000, 48000, 3}));
        // samples is as long as the ring's frame capacity, so the comparison is cut to the three
        // captured frames.
        EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 3),
                  (std::vector<float>{0.5f, 0.5f, 0.5f}));
    }
}

TEST_F(MicInputTest, DropsAndCountsBuffersItCannotUse) {
    MicInput mic(false, std::nullopt, backend);
    mic.start();
    const auto stereo = TapBuffer::interleaved({0.1f, 0.1f});
    // One stereo frame is present and one is announced, so the missing host-time flag is the sole
    // reason for this drop.
    backend->tap(stereo.list(), 1, AudioTimeStamp{5, AudioTimeStampFlags::sampleTimeValid, 0});
    EXPECT_EQ(mic.overflowCount(), 1) << "no valid host time";
    // Two floats are 8 bytes, or one stereo frame, while two frames are announced, which would
    // take 16 bytes. The time stamp is valid this time.
    backend->tap(stereo.list(), 2, validTime(5));
    EXPECT_EQ(mic.overflowCount(), 2) << "the buffer holds fewer frames than announced";
    std::vector<float> samples;
    // A dropped buffer leaves no chunk behind, not even an empty or silent one.
    EXPECT_FALSE(readOne(mic, samples));
}

// The counter the real-time tests rely on: an allocation and its release inside a scope are
// counted, one outside it is not (whichever way this build counts them).
TEST(RealTimeAllocations, CountsWhatIsAllocatedInsideARealTimeScopeOnly) {
    // operator new is called as a plain function. A new expression whose result is unused may be
    // optimised away, and the count would then prove nothing.
    const auto before = testing::realTimeAllocationCount();
    ::operator delete(::operator new(16));
    EXPECT_EQ(testing::realTimeAllocationCount() - before, 0u);
    {
        RealTimeScope scope;
        ::operator delete(::operator new(16));
    }
    EXPECT_EQ(testing::realTimeAllocationCount() - before, 2u);
}

TEST_F(MicInputTest, TheTapBlockDoesNotAllocate) {
    MicInput mic(false, std::nullopt, backend);
    mic.start();
    // 2 * 1024 floats are 1024 stereo frames, as many as the tap is installed for. The vectors are
    // built before the scope opens, because building them allocates.
    const auto buffer = TapBuffer::interleaved(std::vector<float>(2 * 1024, 0.5f));
    const auto before = testing::realTimeAllocationCount();
    {
        RealTimeScope scope;
        // list() runs inside the scope too, so the expected zero covers it as well as the tap
        // block.
        for (int i = 0; i < 4; ++i) backend->tap(buffer.list(), 1024, validTime(1000 + i));
    }
    EXPECT_EQ(testing::realTimeAllocationCount() - before, 0u);
    // Shows that the four buffers were stored. Had they been dropped early, finding no allocation
    // would say nothing about the path that writes to the ring.
    EXPECT_EQ(mic.overflowCount(), 0);
}

TEST_F(MicInputTest, AFailedPreparationLeavesTheInputStoppedResetAndWithoutVoiceProcessing) {
    struct Case {
        const char* name;
        bool voiceProcessing;
        std::optional<AudioObjectID> device;
        std::function<void(SubstituteMicBackend&)> script;
        std::string text;
    };
    const Case cases[] = {
        {"explicit device with voice processing",
         true,
         7,
         {},
         "an explicit microphone device requires raw input"},
        {"voice processing refused", true, std::nullopt,
         [](auto& b) { b.failVoiceProcessing = "no canceller"; },
         "enable microphone voice processing failed: no canceller"},
        {"voice processing stays off", true, std::nullopt,
         [](auto& b) { b.readBack = [](bool) { return false; }; },
         "microphone voice processing did not remain enabled"},
        {"voice processing stays on", false, std::nullopt,
         [](auto& b) { b.readBack = [](bool) { return true; }; },
         "microphone voice processing did not remain disabled"},
        {"device binding refused", false, 7, [](auto& b) { b.failDeviceBinding = "busy"; },
         "bind microphone device 7 failed: busy"},
        {"no channels", false, std::nullopt, [](auto& b) { b.format.mChannelsPerFrame = 0; },
         "microphone input has no channels"},
        {"16-bit integer", false, std::nullopt,
         [](auto& b) {
             b.format.mFormatFlags = AudioFormatFlags::isSignedInteger;
             b.format.mBitsPerChannel = 16;
         },
         "microphone input is not Float32 PCM"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        backend = std::make_shared<SubstituteMicBackend>();
        if (entry.script) entry.script(*backend);
        MicInput mic(entry.voiceProcessing, entry.device, backend);
        EXPECT_EQ(failureText<MicError>([&] { mic.prepare(); }), entry.text);
        EXPECT_EQ(mic.progress().step(), PreparationStep::cleanup);
        EXPECT_EQ(backend->calls.back(), "resetEngine");
        EXPECT_FALSE(mic.isPrepared());
        EXPECT_FALSE(mic.isTapInstalled());
        EXPECT_FALSE(backend->tap) << "the tap is removed";
        EXPECT_FALSE(mic.preparedFormat().has_value());
    }
}

TEST_F(MicInputTest, AStartFailureNamesTheInputStreamAndStopsTheInput) {
    // start() prepares first, so this failure comes when the tap is already installed and the
    // whole preparation has to be undone.
    backend->failStart = "refused";
    MicInput mic(false, std::nullopt, backend);
    EXPECT_EQ(failureText<MicError>([&] { mic.start(); }),
              "start microphone PulseAudio input stream failed: refused");
    EXPECT_FALSE(mic.teardownIncomplete());
    EXPECT_EQ(backend->calls.back(), "resetEngine");
}

TEST_F(MicInputTest, AConfigurationChangeEndsTheCaptureThroughTheHandlerOfThePreparation) {
    MicInput mic(false, std::nullopt, backend);
    std::vector<std::string> stops;
    mic.setUnexpectedStopHandler([&](std::exception_ptr error) {
        try {
            // An exception_ptr cannot be inspected directly; rethrowing it gives access to the
            // MicError inside.
            std::rethrow_exception(error);
        } catch (const MicError& micError) {
            stops.push_back(micError.description());
        }
    });
    mic.start();
    ASSERT_TRUE(backend->configurationChange);
    // Runs on the test's own thread. The next line relies on the stop handler having been called
    // before this returns, since stops has no lock and nothing waits for it.
    backend->configurationChange();
    EXPECT_EQ(stops, std::vector<std::string>{"microphone audio configuration changed"});
    mic.stop();
    EXPECT_FALSE(backend->configurationChange) << "stop drops the observation";
}

TEST_F(MicInputTest, KeepsCapturedChunksReadableAfterStopAndMakesANewRingOnTheNextPreparation) {
    MicInput mic(false, std::nullopt, backend);
    mic.start();
    const auto buffer = TapBuffer::interleaved(std::vector<float>(2 * 1024, 0.5f));
    backend->tap(buffer.list(), 1024, validTime(42));
    // Stopping comes before reading on purpose: teardown must leave the ring and its chunks alone.
    mic.stop();
    std::vector<float> samples;
    const auto chunk = readOne(mic, samples);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->hostTime, 42u);

    // Clears the block by hand, so the check after the second start() can succeed through a fresh
    // installation alone.
    backend->tap = nullptr;
    mic.start();
    ASSERT_TRUE(backend->tap);
    EXPECT_FALSE(readOne(mic, samples)) << "the new ring starts empty";
}

TEST_F(MicInputTest, TheRouteMonitorDecidesVoiceProcessingAndEndsTheCaptureWhenTheRouteFlips) {
    testing::SimulatedAudioHardware hardware;
    hardware.addDevice({.id = 5,
                        .uid = "bt",
                        .name = "Headphones",
                        .transport = AudioTransport::bluetooth,
                        .outputStreams = 1});
    hardware.addDevice({.id = 6, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
    hardware.setDefaultDevice(AudioSelector::defaultOutputDevice, 5);
    auto queue = std::make_shared<SerialQueue>("test.mic-output-route");
    MicInput mic(MicOutputRouteMonitor::make(AudioDeviceMonitorAPI::over(hardware), queue), 3,
                 backend);
    std::atomic<int> routeChanges{0};
    mic.setUnexpectedStopHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const MicError& micError) {
            // Other microphone errors are left uncounted, so the expected 1 stands for a route
            // change and nothing else.
            if (micError == MicError::outputRouteChanged()) ++routeChanges;
        }
    });
    mic.start();  // Bluetooth output: raw, so the explicit device is allowed
    EXPECT_EQ(backend->calls.front(), "setVoiceProcessingEnabled(false)");
    EXPECT_EQ(backend->calls[1], "setDeviceID(3)");

    // Speakers without a Bluetooth transport call for voice processing, while the running capture
    // was started raw. The decision flips, and the capture has to end.
    hardware.setDefaultDevice(AudioSelector::defaultOutputDevice, 6);
    // The queue is serial, so this empty block runs after the notification queued by the line
    // above. Without the wait the counter could be read too early.
    queue->sync([] {});
    EXPECT_EQ(routeChanges, 1);
    mic.stop();
}

}  // namespace
}  // namespace talmeric
