#include "TalmericCaptureCLI/RecordingSummary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace talmeric {
namespace {

using namespace std::chrono_literals;
using SummaryLines = std::vector<std::string>;
using SummaryTime = RecordingSummary::Time;

constexpr double silentPeak = -std::numeric_limits<double>::infinity();

StopResult twelveSeconds() {
    StopResult result{"/home/u/Talmeric/2026-03-04_09-05-07.m4a", 12.48, true, {}};
    result.statistics.leftPeakDBFS = -6;
    result.statistics.rightPeakDBFS = -12;
    return result;
}

TEST(RecordingSummary, SaysHowLongAndHowLargeThenWhatIsMissingAndWhen) {
    struct Case {
        const char* name;
        std::function<void(RecordingSummary&, StopResult&)> change;
        SummaryLines expected;
    };
    const std::vector<Case> cases = {
        {"nothing lost",
         [](RecordingSummary&, StopResult&) {},
         {"Recorded 0:12 into 196 kB.", "Nothing is missing."}},
        {"the microphone away and back",
         [](RecordingSummary& s, StopResult&) {
             s.note(RecordingSource::microphone, true, 3200ms);
             s.note(RecordingSource::microphone, true, 4000ms);  // still away: nothing new
             s.note(RecordingSource::microphone, false, 9900ms);
         },
         {"Recorded 0:12 into 196 kB.",
          "The microphone was away from 0:03 to 0:09: its channel is silent there."}},
        {"the system audio away to the end, the microphone away twice, in time order",
         [](RecordingSummary& s, StopResult&) {
             s.note(RecordingSource::microphone, true, 1000ms);
             s.note(RecordingSource::systemAudio, true, 5000ms);
             s.note(RecordingSource::microphone, false, 2000ms);
             s.note(RecordingSource::microphone, true, 7000ms);
             s.note(RecordingSource::systemAudio, false, 12600ms);  // after the stop
             s.note(RecordingSource::microphone, false, 8000ms);
         },
         {"Recorded 0:12 into 196 kB.",
          "The microphone was away from 0:01 to 0:02: its channel is silent there.",
          "The system audio was away from 0:05 to the end: its channel is silent from then on.",
          "The microphone was away from 0:07 to 0:08: its channel is silent there."}},
        {"late frames and overflows",
         [](RecordingSummary&, StopResult& r) {
             r.statistics.leftLateFrames = 480;
             r.statistics.rightLateFrames = 72000;
             r.statistics.microphoneOverflowCount = 1;
             r.statistics.systemOverflowCount = 3;
         },
         {"Recorded 0:12 into 196 kB.",
          "10 ms of the microphone came too late to be placed and is missing.",
          "1.5 s of the system audio came too late to be placed and is missing.",
          "The microphone's buffer overflowed once: some of its sound is missing.",
          "The system audio's buffer overflowed 3 times: some of its sound is missing."}},
        {"both channels silent",
         [](RecordingSummary&, StopResult& r) {
             r.statistics.leftPeakDBFS = silentPeak;
             r.statistics.rightPeakDBFS = silentPeak;
         },
         {"Recorded 0:12 into 196 kB.",
          "Nothing at all was heard: both channels are silent. `talmeric-capture "
          "--list-devices` shows which devices were recorded."}},
        {"one channel silent is no loss",
         [](RecordingSummary&, StopResult& r) { r.statistics.rightPeakDBFS = silentPeak; },
         {"Recorded 0:12 into 196 kB.", "Nothing is missing."}},
        {"not finished",
         [](RecordingSummary&, StopResult& r) { r.finalized = false; },
         {"Recorded 0:12 into 196 kB, but the file could not be finished: it plays up to its "
          "last whole 5-second fragment.",
          "Nothing is missing."}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingSummary summary;
        auto result = twelveSeconds();
        testCase.change(summary, result);
        EXPECT_EQ(summary.lines(result, 196'321), testCase.expected);
    }
    EXPECT_EQ(RecordingSummary().lines(twelveSeconds(), std::nullopt).front(), "Recorded 0:12.");
}

TEST(RecordingSummary, WritesTimesAsAClockAndSizesAsFileManagersDo) {
    EXPECT_EQ(RecordingSummary::clockText(SummaryTime(0)), "0:00");
    EXPECT_EQ(RecordingSummary::clockText(SummaryTime(9999)), "0:09");
    EXPECT_EQ(RecordingSummary::clockText(SummaryTime(725'000)), "12:05");
    EXPECT_EQ(RecordingSummary::clockText(SummaryTime(3'723'000)), "1:02:03");
    EXPECT_EQ(RecordingSummary::sizeText(812), "812 bytes");
    EXPECT_EQ(RecordingSummary::sizeText(196'321), "196 kB");
    EXPECT_EQ(RecordingSummary::sizeText(12'400'000), "12.4 MB");
    EXPECT_EQ(RecordingSummary::sizeText(2'340'000'000), "2.34 GB");
}

}  // namespace
}  // namespace talmeric
