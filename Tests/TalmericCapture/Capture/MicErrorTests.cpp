/*
 * Checks the exact text of microphone and setup errors, and how MicError values compare. A table
 * pairs errors with their expected sentences, which both description() and what() must give;
 * equality and typed access through as<>() follow outside the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericCapture/Recording/SetupError.hpp"

namespace talmeric {
namespace {

TEST(MicError, DescribesEveryCaseWithItsPayload) {
    struct Case {
        MicError error;
        const char* description;
    };
    // 4294967295 is the largest 32-bit unsigned value, so the device number has to be printed as
    // unsigned; passing through a signed int would print -1.
    const std::vector<Case> cases = {
        {MicError::voiceProcessingFailed("-50"), "enable microphone voice processing failed: -50"},
        {MicError::voiceProcessingDisableFailed("busy"),
         "disable microphone voice processing failed: busy"},
        {MicError::deviceBindingFailed(4294967295u, "no such source"),
         "bind microphone device 4294967295 failed: no such source"},
        {MicError::engineStartFailed("Connection refused"),
         "start microphone PulseAudio input stream failed: Connection refused"},
        {MicError::voiceProcessingNotEnabled(),
         "microphone voice processing did not remain enabled"},
        {MicError::voiceProcessingNotDisabled(),
         "microphone voice processing did not remain disabled"},
        {MicError::explicitDeviceWithVoiceProcessing(),
         "an explicit microphone device requires raw input"},
        {MicError::noInputDevice(), "microphone input device is unknown"},
        {MicError::noInputChannels(), "microphone input has no channels"},
        {MicError::unsupportedFormat(), "microphone input is not Float32 PCM"},
        {MicError::configurationChanged(), "microphone audio configuration changed"},
        {MicError::outputRouteChanged(), "microphone output route changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.description(), c.description);
        // what() gives a C string, so the characters are compared here; EXPECT_EQ on two char
        // pointers would compare addresses.
        EXPECT_STREQ(c.error.what(), c.description);
    }
    EXPECT_EQ(MicError::deviceBindingFailed(3, "x"), MicError::deviceBindingFailed(3, "x"));
    // The same case with another payload, device 3 against 4, must be unequal, so comparing the
    // case alone is not enough.
    EXPECT_FALSE(MicError::deviceBindingFailed(3, "x") == MicError::deviceBindingFailed(4, "x"));
    EXPECT_NE(MicError::explicitDeviceWithVoiceProcessing()
                  .as<MicError::ExplicitDeviceWithVoiceProcessing>(),
              nullptr);
}

TEST(SetupError, DescribesItselfByItsMessageOrItsName) {
    // A case made with a message reports that message; the one made without reports its own name.
    EXPECT_STREQ(SetupError::defaultInputUnavailable("no input device").what(), "no input device");
    EXPECT_EQ(SetupError::invalidFrameCapacity().description(), "invalidFrameCapacity");
}

}  // namespace
}  // namespace talmeric
