/*
 * Checks how command-line arguments become a request, and how the extra identifiers in it widen
 * the set of applications that start a recording. Parsing either gives a complete request or
 * throws std::invalid_argument, so a bad argument is not skipped.
 */
#include "TalmericAutorecord/AutorecordMain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "TalmericCapture/Activity/MicActivityMonitor.hpp"

namespace talmeric {
namespace {

using Request = AutorecordMain::Request;

TEST(AutorecordMain, ReadsRepeatedAlsoOptionsAndHelp) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<Request> request;  // absent: the usage error
    };
    // A repeated identifier is kept once, so a, b, a gives a and b. A missing or empty value after
    // --also is an error, as are unknown options and bare words.
    const std::vector<Case> cases = {
        {{}, Request{}},
        {{"--help"}, Request{true, {}}},
        {{"-h"}, Request{true, {}}},
        {{"--also", "jitsi-meet"}, Request{false, {"jitsi-meet"}}},
        {{"--also", "a", "--also", "b", "--also", "a"}, Request{false, {"a", "b"}}},
        {{"--also"}, std::nullopt},
        {{"--also", ""}, std::nullopt},
        {{"--watch-mic"}, std::nullopt},
        {{"jitsi-meet"}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
        if (testCase.request) {
            EXPECT_EQ(AutorecordMain::parse(testCase.arguments), *testCase.request);
        } else {
            EXPECT_THROW(AutorecordMain::parse(testCase.arguments), std::invalid_argument);
        }
    }
}

TEST(AutorecordMain, AddsExtraIdentifiersAsTheSoundServerLayerNamesThem) {
    // Starting from the built-in set shows that extra identifiers are added to it and do not
    // replace it.
    auto expected = MicActivityMonitor::allowedBundleRoots();
    EXPECT_EQ(AutorecordMain::bundleRoots({}), expected);
    // A known application's Linux name adds nothing new; any other identifier is its own root.
    expected.insert("jitsi-meet");
    EXPECT_EQ(AutorecordMain::bundleRoots({"zoom", "jitsi-meet"}), expected);
}

}  // namespace
}  // namespace talmeric
