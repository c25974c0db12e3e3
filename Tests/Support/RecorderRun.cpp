#include "Support/RecorderRun.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

namespace talmeric::testing {

std::pair<int, DecodedAudio> stopRecorderAndDecode(Subprocess& recorder,
                                                   std::chrono::milliseconds timeout) {
    recorder.signal(SIGINT);
    const auto status = recorder.wait(timeout);
    EXPECT_TRUE(status.has_value());
    const std::string output = recorder.standardOutput();
    std::smatch match;
    static const std::regex pattern("Path: (.*\\.m4a)\n");
    if (!std::regex_search(output, match, pattern)) {
        ADD_FAILURE() << "no file in the report:\n" << output << recorder.standardError();
        return {status.value_or(-1), DecodedAudio{}};
    }
    auto decoded = decodeAudioFile(match[1].str());
    EXPECT_EQ(decoded.channels.size(), 2u);
    return {status.value_or(-1), std::move(decoded)};
}

}  // namespace talmeric::testing
