#include "TalmericCapture/Capture/MicOutputRouteMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "Support/SimulatedAudioHardware.hpp"
#include "TalmericCapture/Capture/MicError.hpp"

namespace talmeric {
namespace {

using Call = testing::SimulatedAudioHardware::Call;

constexpr std::uint32_t dOut = AudioSelector::defaultOutputDevice;
constexpr AudioObjectID speakers = 5;
constexpr AudioObjectID headphones = 6;  // Bluetooth
constexpr AudioObjectID usbHeadset = 7;

MicError errorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MicError& micError) {
        return micError;
    } catch (...) {
        ADD_FAILURE() << "not a MicError";
    }
    // Reached after the failure above has been recorded. The value differs from
    // outputRouteChanged(), so a caller's comparison fails as well.
    return MicError::noInputDevice();
}

// Speakers, Bluetooth headphones and a USB headset as outputs; the speakers are the default.
class MicOutputRouteMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hardware.addDevice(
            {.id = speakers, .uid = "speakers", .name = "Speakers", .outputStreams = 1});
        hardware.addDevice({.id = headphones,
                            .uid = "bt",
                            .name = "Headphones",
                            .transport = AudioTransport::bluetooth,
                            .outputStreams = 1});
        hardware.addDevice({.id = usbHeadset,
                            .uid = "usb",
                            .name = "USB Headset",
                            .transport = AudioTransport::usb,
                            .outputStreams = 1});
        hardware.setDefaultDevice(dOut, speakers);
        // Installed once for the whole test; it keeps working across several calls of prepare()
        // and stop().
        monitor->setUnexpectedStopHandler([this](std::exception_ptr error) {
            EXPECT_EQ(errorOf(error), MicError::outputRouteChanged());
            ++stopSignals;
        });
    }
    // Stops the monitor while the counter used by its handler still exists. Some tests have
    // stopped it already, so a second stop must do no harm.
    void TearDown() override { monitor->stop(); }

    // The default output changes; returns once the monitor has handled the notification.
    void switchOutput(AudioObjectID device) {
        hardware.setDefaultDevice(dOut, device);
        // Waits for work queued earlier on the serial queue; the notification may otherwise still
        // be pending when the caller checks stopSignals.
        queue->sync([] {});
    }

    testing::SimulatedAudioHardware hardware;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.mic-output-route");
    std::shared_ptr<MicOutputRouteMonitor> monitor =
        MicOutputRouteMonitor::make(AudioDeviceMonitorAPI::over(hardware), queue);
    std::atomic<int> stopSignals{0};
};

TEST_F(MicOutputRouteMonitorTest, ChoosesRawInputOnlyForBluetoothOutputs) {
    struct Case {
        std::uint32_t transport;
        bool voiceProcessing;
        const char* fourCC;
    };
    const Case cases[] = {
        {AudioTransport::builtIn, true, "bltn"},
        {AudioTransport::bluetooth, false, "blue"},
        {AudioTransport::bluetoothLE, false, "blea"},
        {AudioTransport::usb, true, "usb "},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.fourCC);
        hardware.addDevice({.id = 9,
                            .uid = "out",
                            .name = "Out",
                            .transport = entry.transport,
                            .outputStreams = 1});
        hardware.setDefaultDevice(dOut, 9);
        const auto selection = monitor->prepare();
        EXPECT_EQ(selection.voiceProcessingEnabled, entry.voiceProcessing);
        EXPECT_EQ(selection.outputName, "Out");
        EXPECT_EQ(selection.transportFourCC(), entry.fourCC);
        monitor->stop();
    }
}

TEST_F(MicOutputRouteMonitorTest, FallsBackToVoiceProcessingWhenTheOutputCannotBeRead) {
    hardware.setDefaultDevice(dOut, headphones);
    auto api = AudioDeviceMonitorAPI::over(hardware);
    api.transportType = [](AudioObjectID) -> std::uint32_t {
        throw LiveAudioDevices::ReadError::serverError("read audio device transport type",
                                                       ServerError::noEntity);
    };
    monitor = MicOutputRouteMonitor::make(std::move(api), queue);
    auto selection = monitor->prepare();
    EXPECT_EQ(selection, (MicOutputRouteMonitor::Selection{true, "Headphones", std::nullopt}));
    EXPECT_EQ(selection.transportFourCC(), "<unknown>");
    monitor->stop();

    hardware.setDefaultDevice(dOut, 0);
    selection = monitor->prepare();
    EXPECT_EQ(selection, (MicOutputRouteMonitor::Selection{true, "<unavailable>", std::nullopt}));
}

TEST_F(MicOutputRouteMonitorTest, AFlipOfTheDecisionEndsTheCaptureExactlyOnce) {
    ASSERT_TRUE(monitor->prepare().voiceProcessingEnabled);
    switchOutput(usbHeadset);  // same decision: followed quietly
    EXPECT_EQ(stopSignals, 0);
    EXPECT_TRUE(monitor->isArmedForTesting());

    // The decision goes from voice processing to raw, which counts as a flip; the step from
    // speakers to USB headset before it kept the decision unchanged.
    switchOutput(headphones);
    EXPECT_EQ(stopSignals, 1);
    // Both of these switches would flip the decision again, but the signal for this preparation
    // has been used up.
    switchOutput(speakers);
    switchOutput(headphones);
    EXPECT_EQ(stopSignals, 1) << "one stop signal per preparation";

    // A new preparation starts over from the current route.
    EXPECT_FALSE(monitor->prepare().voiceProcessingEnabled);
    // The second preparation began with the headphones, so its decision was raw; going to the
    // speakers turns it round and brings the second signal.
    switchOutput(speakers);
    EXPECT_EQ(stopSignals, 2);
}

TEST_F(MicOutputRouteMonitorTest, AStoppedMonitorSendsNothingAndLeavesNoListener) {
    // Compared as a difference, so listeners that exist before prepare() do not matter.
    const auto before = hardware.listenerCount();
    monitor->prepare();
    EXPECT_EQ(hardware.listenerCount(), before + 1);
    monitor->stop();
    EXPECT_EQ(hardware.listenerCount(), before);
    switchOutput(headphones);
    EXPECT_EQ(stopSignals, 0);
}

TEST_F(MicOutputRouteMonitorTest, WithoutAListenerItStaysUnarmedWithVoiceProcessing) {
    hardware.setDefaultDevice(dOut, headphones);
    hardware.setCallStatus(Call::addPropertyListener, ServerError::unknown);
    const auto selection = monitor->prepare();
    EXPECT_TRUE(selection.voiceProcessingEnabled);
    EXPECT_EQ(selection.transportFourCC(), "blue");
    EXPECT_FALSE(monitor->isArmedForTesting());
}

TEST_F(MicOutputRouteMonitorTest, PreparesFromItsOwnQueueWithoutDeadlock) {
    // A plain synchronous call to a serial queue from within that queue would wait for itself.
    // prepare() and the stop() below have to work there without such a wait.
    const auto selection = queue->sync([this] { return monitor->prepare(); });
    EXPECT_TRUE(selection.voiceProcessingEnabled);
    queue->sync([this] { monitor->stop(); });
}

}  // namespace
}  // namespace talmeric
