// The microphone's route at the start, its availability check and its snapshot.
#include <gtest/gtest.h>

#include "TalmericCapture/Capture/MicrophoneSourceState.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"
#include "TalmericCapture/Recording/SetupError.hpp"

namespace talmeric::testing {
namespace {

using EchoCancellation = RecordingOptions::EchoCancellation;
using Sources = RecordingOptions::Sources;

// Exercises MicrophoneRoute directly: which route a recording begins with, whether a device may be
// bound, what availability it reports, what the start check returns or throws, and what a snapshot
// shows. No controller runs; each test fills a SubstitutePlatform, turns it into a dependency
// record and calls the route with it. The order matters, because makeDependencies copies the
// options and the device table at that moment, while the default input and the built-in
// microphone's answers are read from the platform at each call. Most checks are tables whose rows
// differ in few inputs, so a failing row points at the rule it broke.
constexpr AudioObjectID outputDevice = 5;
constexpr AudioObjectID builtInMicrophone = 42;

// A device table whose default output has the given transport (absent: the read fails), and
// whose devices are named "device <id>".
AudioDeviceMonitorAPI deviceTable(std::optional<std::uint32_t> outputTransport) {
    AudioDeviceMonitorAPI api;
    api.defaultDevice = [](std::uint32_t selector) -> AudioObjectID {
        // A query for another default device throws instead of returning a plausible id, so code
        // that looked at the default input here could not pass unnoticed for code that looked at
        // the output.
        if (selector != AudioSelector::defaultOutputDevice) throw SubstituteError("wrong selector");
        return outputDevice;
    };
    api.transportType = [outputTransport](AudioObjectID device) -> std::uint32_t {
        if (device == outputDevice) {
            // An absent transport becomes a failing read, not a special value. The "auto,
            // unreadable transport" case uses this and expects the system route without binding.
            if (!outputTransport) throw SubstituteError("transport unreadable");
            return *outputTransport;
        }
        // This covers device 9 and device 42 in the snapshot cases as well, whatever transport the
        // output was given.
        return AudioTransport::usb;
    };
    api.describeDeviceFields = [](AudioObjectID device) {
        using StringField = AudioEnvironmentSnapshot::Field<std::string>;
        // The fields are filled by position. Only the name carries a value, such as "device 42"
        // for id 42; the other three are unavailable.
        return AudioDeviceMonitorAPI::DescriptionFields{
            StringField::unavailable("not read"),
            StringField::value("device " + std::to_string(device)),
            AudioEnvironmentSnapshot::Field<double>::unavailable("not read"),
            AudioEnvironmentSnapshot::Field<bool>::unavailable("not read"),
        };
    };
    return api;
}

RecordingDependencies dependenciesWith(RecordingOptions options,
                                       std::optional<AudioDeviceMonitorAPI> api,
                                       std::optional<AudioObjectID> builtInID = builtInMicrophone) {
    // A new platform per call keeps cases independent. It is still private to this function, so
    // its fields are set without the mutex, and they must be set before makeDependencies copies
    // the options and the device table.
    auto platform = std::make_shared<SubstitutePlatform>();
    platform->options = options;
    platform->deviceAPI = std::move(api);
    platform->builtInMicrophoneID = builtInID;
    return makeDependencies(platform);
}

// The two answers are separate. With echo cancellation disabled, binding is possible even in rows
// whose route is the system one, for example without a built-in microphone. With it set to auto,
// both answers depend on the output's transport: the two Bluetooth rows allow binding and the
// built-in route, while USB, an unreadable transport and a missing table do not.
TEST(RecordingControllerRoute, TheBuiltInMicrophoneIsUsedOnlyWhereItCanBeBoundToTheDevice) {
    struct Case {
        const char* name;
        RecordingOptions options;
        std::optional<AudioDeviceMonitorAPI> api;
        std::optional<AudioObjectID> builtInID;
        MicrophoneRoute route;
        bool canBind;
    };
    const auto builtIn = MicrophoneRoute::builtIn(builtInMicrophone, true);
    const auto system = MicrophoneRoute::system();
    // Compare "echo enabled" with "auto, Bluetooth output": both have the same device table and
    // microphone 42, yet the first expects the system route and no binding, since enabled echo
    // cancellation outweighs the transport.
    const std::vector<Case> cases = {
        {"option off",
         {EchoCancellation::disabled, Sources::both, false},
         std::nullopt,
         builtInMicrophone,
         system,
         true},
        {"echo disabled",
         {EchoCancellation::disabled, Sources::both, true},
         std::nullopt,
         builtInMicrophone,
         builtIn,
         true},
        {"echo disabled, no built-in microphone",
         {EchoCancellation::disabled, Sources::both, true},
         std::nullopt,
         std::nullopt,
         system,
         true},
        {"microphone not captured",
         {EchoCancellation::disabled, Sources::systemOnly, true},
         std::nullopt,
         builtInMicrophone,
         system,
         true},
        {"echo enabled",
         {EchoCancellation::enabled, Sources::both, true},
         deviceTable(AudioTransport::bluetooth),
         builtInMicrophone,
         system,
         false},
        {"auto, Bluetooth output",
         {EchoCancellation::auto_, Sources::both, true},
         deviceTable(AudioTransport::bluetooth),
         builtInMicrophone,
         builtIn,
         true},
        {"auto, Bluetooth LE output",
         {EchoCancellation::auto_, Sources::microphoneOnly, true},
         deviceTable(AudioTransport::bluetoothLE),
         builtInMicrophone,
         builtIn,
         true},
        {"auto, USB output",
         {EchoCancellation::auto_, Sources::both, true},
         deviceTable(AudioTransport::usb),
         builtInMicrophone,
         system,
         false},
        {"auto, unreadable transport",
         {EchoCancellation::auto_, Sources::both, true},
         deviceTable(std::nullopt),
         builtInMicrophone,
         system,
         false},
        {"auto, no device table",
         {EchoCancellation::auto_, Sources::both, true},
         std::nullopt,
         builtInMicrophone,
         system,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dependencies = dependenciesWith(c.options, c.api, c.builtInID);
        EXPECT_EQ(MicrophoneRoute::initial(dependencies), c.route);
        EXPECT_EQ(MicrophoneRoute::canBindDevice(dependencies), c.canBind);
    }
}

// The system routes pass the default input's answer through, even when a built-in answer is handed
// in. The built-in route uses the given answer and asks the platform only when there is none. The
// two platform answers carry different reasons, so one taken from the wrong input shows in the
// text.
TEST(RecordingControllerRoute, AvailabilityComesFromTheRoutesInput) {
    auto platform = std::make_shared<SubstitutePlatform>();
    platform->defaultInput = {false, 3, "default input is a ghost"};
    // The platform calls the built-in microphone unavailable, so the row that is given "available"
    // can expect true only if the given answer replaces the question.
    platform->builtInAvailability = BuiltInMicrophoneAvailability::unavailable("muted by policy");
    const auto dependencies = makeDependencies(platform);
    const auto builtIn = MicrophoneRoute::builtIn(builtInMicrophone, false);
    struct Case {
        const char* name;
        MicrophoneRoute route;
        // Absent means that the caller has no answer yet, which makes the built-in route ask the
        // dependencies.
        std::optional<BuiltInMicrophoneAvailability> given;
        DefaultInputAvailability expected;
    };
    const std::vector<Case> cases = {
        {"system", MicrophoneRoute::system(), std::nullopt, platform->defaultInput},
        {"system after built-in", MicrophoneRoute::systemAfterBuiltIn(),
         BuiltInMicrophoneAvailability::available(), platform->defaultInput},
        {"built-in, asked", builtIn, std::nullopt, {false, builtInMicrophone, "muted by policy"}},
        {"built-in, given available",
         builtIn,
         BuiltInMicrophoneAvailability::available(),
         {true, builtInMicrophone, std::nullopt}},
        {"built-in, given missing",
         builtIn,
         BuiltInMicrophoneAvailability::missing(),
         {false, builtInMicrophone, "built-in microphone missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.route.availability(dependencies, c.given), c.expected);
    }
}

// The check logs one line whether it passes or throws. Device 0 counts as no particular device:
// the row that is available on device 0 returns nothing to open, and the log writes device=0 both
// for it and for an absent id.
TEST(RecordingControllerRoute, TheStartCheckLogsItsOutcomeAndReturnsTheDeviceToOpen) {
    struct Case {
        const char* name;
        bool isAvailable;
        std::optional<AudioObjectID> inputDevice;
        const char* inputError;  // null: none
        std::optional<AudioObjectID> device;
        // This is the cause inside the SetupError. Without a reason from the input it becomes
        // "default input unavailable", although the log line still says error=none.
        const char* failure;  // null: the check passes
        const char* line;
    };
    const Case cases[] = {
        {"available", true, 1207, nullptr, 1207, nullptr, "available=true device=1207 error=none"},
        {"available on device 0", true, 0, nullptr, std::nullopt, nullptr,
         "available=true device=0 error=none"},
        {"unavailable", false, 1208, "input vanished", std::nullopt, "input vanished",
         "available=false device=1208 error=input vanished"},
        {"unavailable without device or reason", false, std::nullopt, nullptr, std::nullopt,
         "default input unavailable", "available=false device=0 error=none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = std::make_shared<SubstitutePlatform>();
        platform->defaultInput.isAvailable = c.isAvailable;
        platform->defaultInput.deviceID = c.inputDevice;
        if (c.inputError) platform->defaultInput.error = c.inputError;
        const auto dependencies = makeDependencies(platform);
        const std::string line = std::string("capture start input ") + c.line;
        // The log belongs to the whole process, and these tests do not mark their beginning as the
        // controller fixture does. Equal lines may therefore exist already, so only the increase
        // is checked.
        const auto linesBefore = logLinesContaining(line).size();
        if (c.failure) {
            try {
                MicrophoneRoute::system().checkInitialAvailability(dependencies);
                // Reached only when the check returned normally. An exception of another type is
                // not caught here and fails the test by itself.
                ADD_FAILURE() << "no error thrown";
            } catch (const SetupError& error) {
                EXPECT_EQ(error, SetupError::defaultInputUnavailable(c.failure));
            }
        } else {
            EXPECT_EQ(MicrophoneRoute::system().checkInitialAvailability(dependencies), c.device);
        }
        // Checked after both branches, so a failing check must have logged before it threw.
        EXPECT_EQ(logLinesContaining(line).size(), linesBefore + 1);
    }
}

TEST(RecordingControllerRoute, TheStartCheckSkipsAMicrophoneThatIsNotCaptured) {
    auto platform = std::make_shared<SubstitutePlatform>();
    platform->options.sources = Sources::systemOnly;
    // An unavailable input would make the check throw, as in the test above. Returning nothing
    // without an error shows that this answer had no influence.
    platform->defaultInput = {false, std::nullopt, "never asked"};
    EXPECT_EQ(MicrophoneRoute::system().checkInitialAvailability(makeDependencies(platform)),
              std::nullopt);
}

class PreparedPlatformMicrophone final : public SubstituteCaptureSource,
                                         public MicrophoneSourceState {
  public:
    explicit PreparedPlatformMicrophone(AudioObjectID inputDevice) : inputDevice_(inputDevice) {}
    bool isPrepared() const override { return true; }
    bool isVoiceProcessingEnabled() const override { return false; }
    bool isTapInstalled() const override { return true; }
    bool isEngineStarted() const override { return false; }
    AudioObjectID inputDeviceID() const override { return inputDevice_; }
    std::optional<CaptureFormat> preparedCaptureFormat() const override {
        return CaptureFormat{44100, 2, 0x6C70636D, 9, 1024, 22050};
    }

  private:
    const AudioObjectID inputDevice_;
};

TEST(RecordingControllerRoute, TheSnapshotNamesTheDeviceActuallyOpened) {
    const auto api = deviceTable(AudioTransport::builtIn);
    const auto format = CaptureFormat{44100, 2, 0x6C70636D, 9, 1024, 22050};
    struct Case {
        const char* name;
        TypedCaptureSource source;
        MicrophoneRoute route;
        bool withAPI;
        MicrophoneInputSnapshot expected;
    };
    const std::vector<Case> cases = {
        {"platform microphone on the default input",
         std::make_shared<PreparedPlatformMicrophone>(9),
         MicrophoneRoute::system(),
         true,
         {true, 9, "device 9", AudioTransport::usb, format}},
        {"platform microphone reporting no device",
         std::make_shared<PreparedPlatformMicrophone>(0),
         MicrophoneRoute::builtIn(builtInMicrophone, true),
         true,
         {false, builtInMicrophone, "device 42", AudioTransport::usb, format}},
        {"other source on the built-in route",
         std::make_shared<SubstituteCaptureSource>(),
         MicrophoneRoute::builtIn(builtInMicrophone, false),
         true,
         {false, builtInMicrophone, "device 42", AudioTransport::usb, std::nullopt}},
        {"other source on the default input",
         std::make_shared<SubstituteCaptureSource>(),
         MicrophoneRoute::systemAfterBuiltIn(),
         true,
         {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"no device table",
         std::make_shared<PreparedPlatformMicrophone>(9),
         MicrophoneRoute::system(),
         false,
         {true, 9, std::nullopt, std::nullopt, format}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dependencies =
            dependenciesWith({}, c.withAPI ? std::optional(api) : std::nullopt);
        EXPECT_EQ(c.route.snapshot(c.source, dependencies), c.expected);
    }
}

}  // namespace
}  // namespace talmeric::testing
