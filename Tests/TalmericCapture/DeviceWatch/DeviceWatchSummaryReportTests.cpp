#include "TalmericCapture/DeviceWatch/DeviceWatchSummaryReport.hpp"

#include <gtest/gtest.h>

#include "TalmericCapture/DeviceWatch/DeviceWatchSummary.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchTestJournal.hpp"

namespace talmeric {
namespace {

using namespace testing::deviceWatch;
using Lines = std::vector<std::string>;
using testing::ticksAsSeconds;

// Runs to the longer of the two lengths, so a missing or an extra line is reported with its own
// number instead of being read out of bounds. One inserted line also makes the lines after it
// differ, so the first failure is the one to look at.
void expectLines(const Lines& actual, const Lines& expected) {
    for (std::size_t index = 0; index < std::max(actual.size(), expected.size()); ++index) {
        EXPECT_EQ(index < actual.size() ? actual[index] : "<missing>",
                  index < expected.size() ? expected[index] : "<none>")
            << "line " << index + 1;
    }
}

// The compiler joins the adjacent literals, so the name reads "Built-in Audio Analog Stereo" with
// one space. The same text serves the output and the system output before switch 7.
const std::string speakersText =
    "id:3,uid:alsa_output.pci-0000_00_1f.3.analog-stereo,name:Built-in Audio Analog "
    "Stereo,rate:48000,alive:true";
const std::string headsetText =
    "id:5,uid:bluez_output.AC_80_0A_12_34_56.1,name:WH-1000XM4,rate:44100,alive:true";
const std::string usbMicrophoneText =
    "id:2,uid:alsa_input.usb-Blue_Yeti,name:Yeti Stereo Microphone,rate:48000,alive:true";

TEST(DeviceWatchSummaryReport, DescribesARealisticRunLineByLine) {
    const auto events = DeviceWatchSummary::decodeEvents(realisticJournalText());
    // The whole report is pinned, order included. For the tap-only rates, label 44100 and real
    // 47998 differ by 3898, far more than 1 percent of the real rate (about 480), so the match is
    // "no"; 44100 against 44101 gives "yes". A device that could not be read, as the input of
    // switch 8, prints its error in place of the device fields.
    const Lines expected = {
        "Device-watch facts",
        "late: N/A",
        "start devices: input=" + usbMicrophoneText + " output=" + speakersText +
            " system-output=" + speakersText,
        "start mic-activity: known com.microsoft.teams2",
        "K7 mic=vp source=microphone frames=yes windows=3 median-frames=48000.00 "
        "median-chunks=47.00 peak=-20.50dBFS rms=-35.25dBFS digital-silence=no",
        "K7 mic=vp source=systemAudio/default-system-output frames=yes windows=3 "
        "median-frames=44100.00 median-chunks=86.00 peak=-10.00dBFS rms=-22.00dBFS "
        "digital-silence=no",
        "K7 mic=vp source=systemAudio/tap-only frames=yes windows=3 median-frames=44100.00 "
        "median-chunks=43.00 peak=-160.00dBFS rms=-160.00dBFS digital-silence=yes",
        "K0 mic=vp source=systemAudio/default-system-output tap=44100 nominal=44100 "
        "streams=2[75:44100Hz/2ch,*80:44100Hz/2ch] label=44100 real=44101 match-1pct=yes",
        "K0 mic=vp source=systemAudio/tap-only tap=44100 nominal=48000 "
        "streams=1[*80:44100Hz/2ch] label=44100 real=47998 match-1pct=no",
        "output-processes: com.microsoft.teams2(pid=377),com.microsoft.teams2(pid=812),"
        "org.mozilla.firefox(pid=400)",
        "switch 7 events: defaultsChanged:5 -> deviceAliveChanged:3 -> "
        "sampleRateLabelChanged:systemAudio:44100 -> signalWindow -> periodic -> "
        "sourceEvent:systemAudio:capture stream failed",
        "switch 7 devices: input=" + usbMicrophoneText + " output=" + headsetText +
            " system-output=" + headsetText,
        "switch 7 mic-activity: known com.microsoft.teams2",
        "switch 7 microphone: frames-before=true frames-after=true rate-before=48000 "
        "rate-after=48000",
        "switch 7 systemAudio/default-system-output: frames-before=true frames-after=true "
        "rate-before=48000 rate-after=44100",
        "switch 7 systemAudio/tap-only: frames-before=false frames-after=true rate-before=N/A "
        "rate-after=44100",
        "switch 8 events: readFailed:default input could not be read -> signalWindowFinal",
        "switch 8 devices: input=error(no default source) output=" + headsetText +
            " system-output=" + headsetText,
        "switch 8 mic-activity: known com.microsoft.teams2",
        "switch 8 microphone: frames-before=true frames-after=true rate-before=48000 "
        "rate-after=48000",
        "switch 8 systemAudio/default-system-output: frames-before=true frames-after=true "
        "rate-before=44100 rate-after=44100",
        "switch 8 systemAudio/tap-only: frames-before=true frames-after=false "
        "rate-before=44100 rate-after=44100",
        "source microphone format: rate=48000 channels=1 callback=1024 ring=4096",
        "source microphone voice-processing: true",
        "source systemAudio/default-system-output format: rate=48000 channels=2 callback=512 "
        "ring=2048",
        "source systemAudio/tap-only format: rate=48000 channels=2 callback=512 ring=2048",
        "lifecycle max microphone.prepare: 12.500 ms",
        "lifecycle max microphone.start: 30.250 ms",
        "lifecycle max microphone.stopCapture: 40.125 ms",
        "lifecycle max systemAudio.prepare: 5.000 ms",
        "lifecycle max systemAudio.start: 8.000 ms",
        "lifecycle max systemAudio.stopCapture: 2.500 ms",
        "drain max: 0.021000 s",
        "overflow max microphone: 0",
        "overflow max systemAudio/default-system-output: 3",
        "overflow max systemAudio/tap-only: 1",
    };
    expectLines(DeviceWatchSummary::summarize(events, ticksAsSeconds).lines(), expected);
}

// The heading, the late line and the drain line do not depend on any data. The other kinds of line
// appear only when the report holds something for them.
TEST(DeviceWatchSummaryReport, ShowsOnlyTheFixedLinesForAnEmptyReport) {
    expectLines(DeviceWatchSummaryReport{}.lines(),
                {"Device-watch facts", "late: N/A", "drain max: N/A"});
}

TEST(DeviceWatchSummaryReport, MarksAnAbsentMicrophoneBeforeTheSystemAudioLevels) {
    DeviceWatchSummaryReport report;
    // The mode "off" alone produces the microphone line: the levels below hold only system audio,
    // and the line still comes out, ahead of them.
    report.micMode = "off";
    DeviceWatchLevelSummary level;
    level.source = "systemAudio";
    level.composition = tapOnly;
    level.windowCount = 1;
    level.hasFrames = true;
    level.medianFrameCount = 480;
    level.medianChunkCount = 1;
    // Levels are printed with two decimals: -3.456 rounds to -3.46 and -12.344 to -12.34.
    level.medianPeakDBFS = -3.456;
    level.medianRMSDBFS = -12.344;
    report.levels = {level};
    expectLines(report.lines(),
                {"Device-watch facts", "late: N/A", "K7 mic=off source=microphone frames=off",
                 "K7 mic=off source=systemAudio/tap-only frames=yes windows=1 "
                 "median-frames=480.00 median-chunks=1.00 peak=-3.46dBFS rms=-12.34dBFS "
                 "digital-silence=no",
                 "drain max: N/A"});
}

TEST(DeviceWatchSummaryReport, WritesNAForEveryAbsentValue) {
    DeviceWatchSummaryReport report;
    report.initialDevices =
        DefaultAudioDevices{AudioDeviceInfo{}, unreadableDevice("no default sink"), headset};
    report.initialMicActivity = DeviceWatchMicActivity{"unknown", {}};
    DeviceWatchLevelSummary silentLevel;
    silentLevel.source = "microphone";
    silentLevel.windowCount = 2;
    report.levels = {silentLevel};
    DeviceWatchFrequencySummary rates;
    rates.source = "systemAudio";
    rates.composition = tapOnly;
    report.frequencies = {rates};
    report.switches = {
        DeviceWatchSwitchSummary{3,
                                 {},
                                 {DeviceWatchFlowSummary{"microphone", std::nullopt, false, false,
                                                         std::nullopt, std::nullopt}},
                                 std::nullopt,
                                 std::nullopt}};
    report.micMode = "unknown";
    expectLines(report.lines(),
                {
                    "Device-watch facts",
                    "late: N/A",
                    "start devices: input=id:N/A,uid:N/A,name:N/A,rate:N/A,alive:N/A "
                    "output=error(no default sink) system-output=" +
                        headsetText,
                    "start mic-activity: unknown ",
                    "K7 mic=unknown source=microphone frames=no windows=2 median-frames=N/A "
                    "median-chunks=N/A peak=N/AdBFS rms=N/AdBFS digital-silence=no",
                    "K0 mic=unknown source=systemAudio/tap-only tap=N/A nominal=N/A streams=0[] "
                    "label=N/A real=N/A match-1pct=N/A",
                    "switch 3 events: ",
                    "switch 3 microphone: frames-before=false frames-after=false rate-before=N/A "
                    "rate-after=N/A",
                    "drain max: N/A",
                });
}

TEST(DeviceWatchSummaryReport, ListsMapKeysInByteOrderAndGenerationGaps) {
    DeviceWatchSummaryReport report;
    // Keys sort by byte, so capital letters come before small ones: "Microphone.start" precedes
    // "microphone.prepare". The double nearest to 1.0005 lies just below it, so three decimals
    // give 1.000 and not 1.001.
    report.lifecycleMaxMs = {
        {"systemAudio.start", 1.0005}, {"microphone.prepare", 2}, {"Microphone.start", 0}};
    // Seconds have six decimals, so 0.0000126 is printed as 0.000013.
    report.maximumDrainGapSeconds = 0.0000126;
    report.maximumOverflowBySource = {{"systemAudio/tap-only", 2}, {"microphone", 0}, {"Zoom", 1}};
    // Gaps are a list, not a map: they are printed in the order given, which here puts system
    // audio before the microphone.
    report.generationGaps = {{"systemAudio", tapOnly, 0, 1, 0.25}, {"microphone", {}, 1, 2, 3}};
    expectLines(report.lines(), {
                                    "Device-watch facts",
                                    "late: N/A",
                                    "lifecycle max Microphone.start: 0.000 ms",
                                    "lifecycle max microphone.prepare: 2.000 ms",
                                    "lifecycle max systemAudio.start: 1.000 ms",
                                    "drain max: 0.000013 s",
                                    "overflow max Zoom: 1",
                                    "overflow max microphone: 0",
                                    "overflow max systemAudio/tap-only: 2",
                                    "generation gap systemAudio/tap-only g0->g1: 0.250000 s",
                                    "generation gap microphone g1->g2: 3.000000 s",
                                });
}

TEST(DeviceWatchSummaryReport, KeepsEveryLineOnOneLineWhateverTheNamesHold) {
    DeviceWatchSummaryReport report;
    AudioDeviceInfo forged = headset;
    forged.name = "Head\nlate: 5\r\x1b[31m\u2028%s%n";
    report.initialDevices = DefaultAudioDevices{forged, forged, forged};
    report.lifecycleMaxMs = {{"mic%n.start", 1}};
    const auto lines = report.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[2].find("name:Head\\nlate: 5\\r\\u001b[31m\\u2028%s%n,rate:44100"),
              std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[3], "lifecycle max mic%n.start: 1.000 ms");
}

}  // namespace
}  // namespace talmeric
