#include "TalmericCaptureCLI/TalmericCaptureMain.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "Support/Subprocess.hpp"
#include "TalmericCaptureCLI/CommandError.hpp"

namespace talmeric {
namespace {

using Arguments = std::vector<std::string>;

// The whole of standard error for a usage error: the program prefix, the shared usage text and one
// newline.
const std::string usageLine = std::string("talmeric-capture: ") + CommandError::usage + "\n";

TEST(TalmericCaptureBinary, RejectsMalformedArgumentsWithTheUsageLineAndStatusThree) {
    const std::vector<Arguments> cases = {
        {"--watch-mic", "extra"},
        {"--summarize-devices"},
        {"--summarize-devices", "a", "b"},
        {"--watch-devices"},
        {"--watch-devices", "watch"},
        {"--watch-devices", "observe", "--mic", "loud"},
        {"--watch-devices", "observe", "--out", "/tmp/a", "--out", "/tmp/b"},
        {"--watch-devices", "observe", "--mic", "raw", "--mic", "off"},
        {"--watch-devices", "observe", "--out"},
        {"--watch-devices", "observe", "--mic"},
        {"--record"},
        {"-o"},
        {"--output="},
        {"-o", "a.m4a", "--output", "b.m4a"},
        {"--mic-device", "a", "--mic-device", "b"},
        {"--system-device"},
        {"--mic-device", "a", "--watch-mic"},
        {"--list-devices", "extra"},
        {"--help", "--version"},
    };
    for (const auto& arguments : cases) {
        std::string joined;
        for (const auto& word : arguments) joined += word + " ";
        SCOPED_TRACE(joined);
        const auto result =
            testing::runToCompletion(testing::Subprocess::captureBinary(), arguments);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardError, usageLine);
        EXPECT_EQ(result.standardOutput, "");
    }
}

TEST(ParseDeviceWatch, ReadsOptionsInEitherOrder) {
    struct Case {
        Arguments arguments;
        std::optional<DeviceWatchRequest> expected;
    };
    // An empty result means that the arguments do not ask for a device watch at all. Without --mic
    // the mode is vp, and without --out the directory stays empty rather than getting a default
    // here.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"--watch-mic"}, std::nullopt},
        {{"--watch-devices", "observe"}, DeviceWatchRequest{std::nullopt, DeviceWatchMicMode::vp}},
        {{"--watch-devices", "observe", "--mic", "off"},
         DeviceWatchRequest{std::nullopt, DeviceWatchMicMode::off}},
        {{"--watch-devices", "observe", "--out", "d", "--mic", "raw"},
         DeviceWatchRequest{"d", DeviceWatchMicMode::raw}},
        {{"--watch-devices", "observe", "--mic", "raw", "--out", "d"},
         DeviceWatchRequest{"d", DeviceWatchMicMode::raw}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arguments.size());
        EXPECT_EQ(TalmericCaptureMain::parseDeviceWatch(testCase.arguments), testCase.expected);
    }
}

TEST(ParseCapture, ReadsTheRecordingsPlaceAndDevicesInAnyOrderAndEitherSpelling) {
    struct Case {
        Arguments arguments;
        std::optional<CaptureRequest> expected;
    };
    const std::vector<Case> cases = {
        {{}, CaptureRequest{}},
        {{"-o", "call.m4a"}, CaptureRequest{.output = "call.m4a"}},
        {{"--output=calls/"}, CaptureRequest{.output = "calls/"}},
        {{"--system-device", "USB Headphones", "--mic-device=internal-mic", "--output", "x"},
         CaptureRequest{
             .output = "x", .microphoneDevice = "internal-mic", .systemDevice = "USB Headphones"}},
        // A value that looks like an option is still the value.
        {{"--mic-device", "--odd-name"}, CaptureRequest{.microphoneDevice = "--odd-name"}},
        {{"--watch-mic"}, std::nullopt},
        {{"-o", "x", "--record"}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
        EXPECT_EQ(TalmericCaptureMain::parseCapture(testCase.arguments), testCase.expected);
    }
}

TEST(TalmericCaptureBinary, AnswersHelpAndVersionOnStandardOutputWithStatusZero) {
    for (const std::string word : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(word);
        const auto result = testing::runToCompletion(testing::Subprocess::captureBinary(), {word});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.standardError, "");
        const std::string expected = word == "--version" ? TalmericCaptureMain::versionText()
                                                         : TalmericCaptureMain::helpText();
        EXPECT_EQ(result.standardOutput, expected + "\n");
    }
    // Every line of the help fits an 80-column terminal.
    std::istringstream help(TalmericCaptureMain::helpText());
    for (std::string line; std::getline(help, line);) EXPECT_LT(line.size(), 80u) << line;
    EXPECT_EQ(TalmericCaptureMain::versionText(),
              std::string("talmeric-capture ") + TALMERIC_VERSION);
}

// Substitute modes that record what the entry point asked for.
struct RecordingModes {
    int permissionQueries = 0;
    bool grantAccess = true;
    std::vector<std::string> calls;

    CommandLineModes modes() {
        return CommandLineModes{
            .microphoneAccessGranted =
                [this] {
                    ++permissionQueries;
                    return grantAccess;
                },
            .capture =
                [this](const CaptureRequest& request) {
                    calls.push_back(
                        "capture" + (request.output ? " into " + request.output->string() : "") +
                        (request.microphoneDevice ? " from " + *request.microphoneDevice : ""));
                    return 4;
                },
            .listDevices =
                [this] {
                    calls.push_back("list-devices");
                    return std::vector<std::string>{"device"};
                },
            .watchMicrophone =
                [this] {
                    calls.push_back("watch-mic");
                    return 7;
                },
            .summarizeDevices =
                [this](const std::filesystem::path& directory) {
                    calls.push_back("summary " + directory.string());
                    return std::vector<std::string>{"first", "second"};
                },
            .observeDevices =
                [this](const DeviceWatchRequest& request) {
                    calls.push_back("observe " + std::string(rawValue(request.micMode)));
                    return std::filesystem::path("/tmp/run");
                },
        };
    }
};

TEST(TalmericCaptureMainRun, AsksForMicrophoneAccessOnlyWhereAModeRecordsTheMicrophone) {
    struct Case {
        Arguments arguments;
        int expectedQueries;
        std::string expectedCall;
        int expectedStatus;
    };
    const std::vector<Case> cases = {
        {{}, 1, "capture", 4},
        {{"-o", "x.m4a", "--mic-device", "usb"}, 1, "capture into x.m4a from usb", 4},
        {{"--list-devices"}, 0, "list-devices", 0},
        {{"--watch-mic"}, 0, "watch-mic", 7},
        {{"--summarize-devices", "dir"}, 0, "summary dir", 0},
        {{"--watch-devices", "observe"}, 1, "observe vp", 0},
        {{"--watch-devices", "observe", "--mic", "raw"}, 1, "observe raw", 0},
        {{"--watch-devices", "observe", "--mic", "off"}, 0, "observe off", 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expectedCall);
        RecordingModes recorder;
        ::testing::internal::CaptureStdout();
        const auto status = TalmericCaptureMain::run(testCase.arguments, recorder.modes());
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, testCase.expectedStatus);
        EXPECT_EQ(recorder.permissionQueries, testCase.expectedQueries);
        EXPECT_EQ(recorder.calls, std::vector<std::string>{testCase.expectedCall});
    }
}

TEST(TalmericCaptureMainRun, PrintsTheSummaryLinesAndTheObserveResult) {
    RecordingModes recorder;
    ::testing::internal::CaptureStdout();
    TalmericCaptureMain::run({"--summarize-devices", "dir"}, recorder.modes());
    // Fetching the text also ends the capture, which must happen before the next one starts, since
    // GoogleTest allows one standard output capture at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first\nsecond\n");

    ::testing::internal::CaptureStdout();
    TalmericCaptureMain::run({"--watch-devices", "observe", "--mic", "off"}, recorder.modes());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device-watch result: /tmp/run\n");
}

TEST(TalmericCaptureMainRun, ADeniedMicrophoneEndsWithStatusTwoBeforeAnyModeRuns) {
    // Both argument lists lead to a mode that needs the microphone: plain capture, and observe
    // with its default mic mode vp.
    for (const Arguments& arguments : {Arguments{}, Arguments{"--watch-devices", "observe"}}) {
        SCOPED_TRACE(arguments.size());
        RecordingModes recorder;
        recorder.grantAccess = false;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(TalmericCaptureMain::run(arguments, recorder.modes()), 2);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string(TalmericCaptureMain::microphoneDeniedMessage) + "\n");
        // The permission check has to come before the mode starts, so a refusal must leave no call
        // behind.
        EXPECT_TRUE(recorder.calls.empty());
    }
}

}  // namespace
}  // namespace talmeric
