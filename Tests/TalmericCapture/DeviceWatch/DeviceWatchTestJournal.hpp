#pragma once

// Device-watch journals for tests and benchmarks, written by the real journal writer over a
// scripted clock: a small builder, and one realistic run of an observe session.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchEvent.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchJournal.hpp"

namespace talmeric::testing {

// Host-clock ticks are nanoseconds.
inline double ticksAsSeconds(HostTime earlier, HostTime later) {
    // Subtracts as integers and converts last: ticks near 2^53 would lose their lowest digit as
    // doubles, while their difference is small and exact.
    return static_cast<double>(later - earlier) / 1e9;
}

// A journal whose clock reads whatever the next append is given, and whose output goes to
// `write` (by default into `text()`).
class TestJournal {
  public:
    // This is 9007199254740993, which a double would round to 9007199254740992, so code that
    // passes an absolute tick through a double ends up one tick off and a test can notice it.
    static constexpr HostTime defaultStart = (HostTime{1} << 53) + 1;  // beyond a double's integers

    // The callbacks share ownership of the clock and the buffer and hold no pointer to this
    // object. A given `write` replaces the buffer, so the bytes do not reach both.
    explicit TestJournal(HostTime start = defaultStart,
                         std::function<void(std::string_view)> write = nullptr)
        : start_(start),
          now_(std::make_shared<HostTime>(start)),
          text_(std::make_shared<std::string>()),
          journal_(
              start, [now = now_] { return *now; },
              [](HostTime earlier, HostTime later) {
                  return static_cast<double>(later - earlier) / 1e9;
              },
              write ? std::move(write)
                    : std::function<void(std::string_view)>(
                          [text = text_](std::string_view bytes) { text->append(bytes); }),
              [] {}) {}

    // Adding 0.5 before the truncating cast rounds to the nearest tick, which holds for offsets of
    // zero or more. The start is added after the cast, as an integer, so it keeps its lowest
    // digit.
    HostTime at(double seconds) const {
        return start_ + static_cast<HostTime>(seconds * 1e9 + 0.5);
    }

    // Appends `event` as written `seconds` after the start.
    DeviceWatchEvent append(double seconds, const DeviceWatchEvent& event) {
        *now_ = at(seconds);
        // The clock has to be moved before this call, because the journal reads it through its
        // callback. Offsets are not checked for order; keeping them ascending is up to the caller.
        return journal_.append(event);
    }

    // Stays empty when a `write` function was given. The reference sees later appends, so copy it
    // to keep an earlier state.
    const std::string& text() const { return *text_; }

  private:
    const HostTime start_;
    std::shared_ptr<HostTime> now_;
    std::shared_ptr<std::string> text_;
    // Declared last because its initialiser copies now_ and text_, which must exist by then.
    DeviceWatchJournal journal_;
};

namespace deviceWatch {

// The builders below and the run start from this, so their lines all have the same microphone
// mode.
inline DeviceWatchEvent event(std::string name) {
    DeviceWatchEvent event;
    event.event = std::move(name);
    event.micMode = "vp";
    return event;
}

inline AudioDeviceInfo device(std::uint32_t id, std::string uid, std::string name, double rate,
                              bool alive = true) {
    return AudioDeviceInfo{id, std::move(uid), std::move(name), rate, alive, std::nullopt};
}

inline const AudioDeviceInfo usbMicrophone =
    device(2, "alsa_input.usb-Blue_Yeti", "Yeti Stereo Microphone", 48000);
inline const AudioDeviceInfo speakers =
    device(3, "alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", 48000);
inline const AudioDeviceInfo headset =
    device(5, "bluez_output.AC_80_0A_12_34_56.1", "WH-1000XM4", 44100);

inline const DefaultAudioDevices devicesBefore{usbMicrophone, speakers, speakers};
inline const DefaultAudioDevices devicesAfter{usbMicrophone, headset, headset};
inline AudioDeviceInfo unreadableDevice(std::string error) {
    AudioDeviceInfo device;
    device.error = std::move(error);
    return device;
}

inline const DefaultAudioDevices devicesWithoutInput{unreadableDevice("no default source"), headset,
                                                     headset};

inline const DeviceWatchMicActivity teamsUsesMicrophone{"known", {"com.microsoft.teams2"}};

inline constexpr std::uint32_t lpcm = 0x6C70636D;  // 'lpcm'

inline SystemCaptureRates frequency(std::optional<double> tap, std::optional<double> nominal,
                                    std::optional<double> selected,
                                    std::vector<SystemCaptureStream> streams) {
    return SystemCaptureRates{tap, nominal, selected, std::move(streams), std::nullopt};
}

// Readings of the default-system-output capture before and after the switch, and of the
// tap-only capture after it.
inline const SystemCaptureRates at48k =
    frequency(48000, 48000, 48000, {{75, 48000, 2, true}, {76, 44100, 2, false}});
inline const SystemCaptureRates at44k =
    frequency(44100, 44100, 44100, {{75, 44100, 2, false}, {80, 44100, 2, true}});
inline const SystemCaptureRates tapAt44k = frequency(44100, 48000, 44100, {{80, 44100, 2, true}});

// Counters of a source that has read `blocks` chunks of 1024 frames.
inline DeviceWatchSourceSnapshot snapshot(std::string source,
                                          std::optional<std::string> composition,
                                          std::int64_t blocks, std::optional<double> rate,
                                          std::int64_t overflow = 0) {
    DeviceWatchSourceSnapshot snapshot;
    snapshot.source = std::move(source);
    snapshot.composition = std::move(composition);
    const bool isMicrophone = snapshot.source == "microphone";
    snapshot.format = isMicrophone ? CaptureFormat{48000, 1, lpcm, 9, 1024, 4096}
                                   : CaptureFormat{48000, 2, lpcm, 9, 512, 2048};
    if (isMicrophone) snapshot.voiceProcessingEnabled = true;
    if (!isMicrophone) snapshot.systemFrequency = rate == 44100 ? at44k : at48k;
    snapshot.blockCount = blocks;
    snapshot.frameCount = blocks * 1024;
    if (blocks > 0) {
        const HostTime first = TestJournal::defaultStart + 120'000'000;
        snapshot.firstBlockHostTime = first;
        snapshot.lastBlockHostTime = first + static_cast<HostTime>(blocks) * 21'333'333;
        snapshot.lastBlockEndHostTime = *snapshot.lastBlockHostTime + 21'333'333;
    }
    snapshot.currentSampleRate = rate;
    snapshot.maxInterblockGapSeconds = 0.004;
    snapshot.overflowCount = overflow;
    return snapshot;
}

inline const std::string defaultSystemOutput = "default-system-output";
inline const std::string tapOnly = "tap-only";

inline DeviceWatchSourceSnapshot microphone(std::int64_t blocks) {
    return snapshot("microphone", std::nullopt, blocks, 48000);
}
// `overflow` is a running total, so later calls within a run should pass the same or a higher
// number.
inline DeviceWatchSourceSnapshot systemOutput(std::int64_t blocks, std::optional<double> rate,
                                              std::int64_t overflow = 0) {
    return snapshot("systemAudio", defaultSystemOutput, blocks, rate, overflow);
}
inline DeviceWatchSourceSnapshot tap(std::int64_t blocks, std::optional<double> rate,
                                     std::int64_t overflow = 0) {
    return snapshot("systemAudio", tapOnly, blocks, rate, overflow);
}

inline DeviceWatchSignalWindow window(std::string source, std::optional<std::string> composition,
                                      std::int64_t frames, std::int64_t chunks, double peak,
                                      double rms, std::optional<double> realRate,
                                      std::optional<SystemCaptureRates> frequency) {
    DeviceWatchSignalWindow window;
    window.source = std::move(source);
    window.composition = std::move(composition);
    window.frameCount = frames;
    window.chunkCount = chunks;
    window.peakDBFS = peak;
    window.rmsDBFS = rms;
    window.isDigitalSilence = frames > 0 && peak == -160;
    window.realSampleRate = realRate;
    if (chunks > 0) {
        window.firstChunkHostTime = TestJournal::defaultStart + 1'000'000'000;
        window.lastChunkHostTime = *window.firstChunkHostTime + 980'000'000;
    }
    window.systemFrequency = std::move(frequency);
    return window;
}

inline DeviceWatchEvent lifecycle(std::string source, std::optional<std::string> composition,
                                  std::string step, double milliseconds) {
    DeviceWatchEvent line = event("lifecycle");
    line.source = std::move(source);
    line.composition = std::move(composition);
    line.generation = 0;
    line.lifecycleStep = std::move(step);
    line.lifecycleDurationMs = milliseconds;
    line.lifecycleResult = "success";
    return line;
}

inline DeviceWatchEvent sourceStarted(DeviceWatchSourceSnapshot started) {
    DeviceWatchEvent line = event("sourceStarted");
    line.source = started.source;
    line.composition = started.composition;
    line.generation = 0;
    // Moved last, because source and composition are copied out of `started` first.
    line.sources = std::vector{std::move(started)};
    return line;
}

// A device event or snapshot line with the context every such line carries.
inline DeviceWatchEvent withContext(DeviceWatchEvent line, const DefaultAudioDevices& devices,
                                    std::vector<DeviceWatchSourceSnapshot> sources,
                                    double drainGap) {
    line.devices = devices;
    line.micActivity = teamsUsesMicrophone;
    line.sources = std::move(sources);
    line.drainGapSeconds = drainGap;
    return line;
}

inline DeviceWatchEvent deviceEvent(std::string kind, std::int64_t switchID,
                                    std::vector<std::string> roles, std::string message) {
    DeviceWatchEvent line = event(std::move(kind));
    line.switchID = switchID;
    line.roles = std::move(roles);
    line.message = std::move(message);
    return line;
}

inline DeviceWatchEvent windows(std::string name, std::optional<std::int64_t> switchID,
                                std::vector<DeviceWatchSignalWindow> windows) {
    DeviceWatchEvent line = event(std::move(name));
    line.switchID = switchID;
    line.signalWindows = std::move(windows);
    return line;
}

// An observe run in microphone mode "vp": three sources start (the built-in output is
// missing), one second of windows, an output-device switch (7) with a label change and a
// failing tap, a lost default input (switch 8), and the stop.
inline void writeRealisticRun(TestJournal& journal) {
    const std::string mic = "microphone";
    const std::string system = "systemAudio";

    DeviceWatchEvent start = event("start");
    start.devices = devicesBefore;
    start.micActivity = teamsUsesMicrophone;
    start.outputProcesses = {{812, "com.microsoft.teams2"}, {400, "org.mozilla.firefox"}};
    journal.append(0.0, start);

    journal.append(0.01, lifecycle(mic, std::nullopt, "prepare", 12.5));
    journal.append(0.05, lifecycle(mic, std::nullopt, "start", 30.25));
    journal.append(0.05, sourceStarted(microphone(0)));
    journal.append(0.06, lifecycle(system, defaultSystemOutput, "prepare", 5));
    journal.append(0.07, lifecycle(system, defaultSystemOutput, "start", 8));
    journal.append(0.07, sourceStarted(systemOutput(0, std::nullopt)));
    // Takes the place of prepare, start and sourceStarted for this composition, which no later
    // line mentions.
    DeviceWatchEvent unavailable = event("sourceUnavailable");
    unavailable.source = system;
    unavailable.composition = "built-in-output";
    unavailable.message = "built-in output device not found";
    journal.append(0.08, unavailable);
    journal.append(0.09, lifecycle(system, tapOnly, "prepare", 4));
    journal.append(0.10, lifecycle(system, tapOnly, "start", 6.5));
    journal.append(0.10, sourceStarted(tap(0, std::nullopt)));

    // Comes before the periodic line of the same instant; with equal times, the order of the
    // appends fixes the order in the journal.
    journal.append(
        1.10, windows("signalWindow", std::nullopt,
                      {window(mic, std::nullopt, 48000, 47, -20.5, -35.25, 48000.4, std::nullopt),
                       window(system, defaultSystemOutput, 48000, 94, -12, -24.5, 47995.2, at48k),
                       window(system, tapOnly, 0, 0, -160, -160, std::nullopt, at48k)}));
    journal.append(
        1.10, withContext(event("periodic"), devicesBefore,
                          {microphone(47), systemOutput(94, 48000), tap(0, std::nullopt)}, 0.012));

    // The message "5" is the id of the headset, the new output. The system source still reads
    // 48000 here; its label follows at 1.60 s.
    journal.append(
        1.50, withContext(deviceEvent("defaultsChanged", 7, {"output", "systemOutput"}, "5"),
                          devicesAfter,
                          {microphone(66), systemOutput(130, 48000), tap(0, std::nullopt)}, 0.012));
    // The message "3" is the id of the old speakers, reported under the same switch although the
    // devices already show the headset.
    journal.append(
        1.52, withContext(deviceEvent("deviceAliveChanged", 7, {"output"}, "3"), devicesAfter,
                          {microphone(67), systemOutput(130, 48000), tap(0, std::nullopt)}, 0.013));
    // Built without withContext: it has one source and no devices, microphone use or drain gap.
    DeviceWatchEvent label = event("sampleRateLabelChanged");
    label.switchID = 7;
    label.source = system;
    label.composition = defaultSystemOutput;
    label.generation = 0;
    label.message = "44100";
    label.sources = std::vector{systemOutput(131, 44100)};
    journal.append(1.60, label);
    // After the switch the microphone still measures about 48000, the default-output source about
    // 44100, and the tap delivers digital silence at a measured 47998 while its reading says
    // 44100.
    journal.append(
        2.10, windows("signalWindow", 7,
                      {window(mic, std::nullopt, 48000, 47, -19.5, -34.75, 48000.2, std::nullopt),
                       window(system, defaultSystemOutput, 44100, 86, -9, -21.5, 44100.9, at44k),
                       window(system, tapOnly, 44100, 43, -160, -160, 47998, tapAt44k)}));
    DeviceWatchEvent periodic =
        withContext(event("periodic"), devicesAfter,
                    {microphone(94), systemOutput(216, 44100, 2), tap(43, 44100)}, 0.015);
    periodic.switchID = 7;
    // Two processes share one identifier, so a reader cannot use the identifier as a unique key.
    periodic.outputProcesses = {{812, "com.microsoft.teams2"}, {377, "com.microsoft.teams2"}};
    journal.append(2.10, periodic);
    // The tap reaches 50 blocks and one overflow here, and later lines repeat both numbers because
    // the failed source no longer advances.
    DeviceWatchEvent failure =
        withContext(event("sourceEvent"), devicesAfter,
                    {microphone(108), systemOutput(245, 44100, 2), tap(50, 44100, 1)}, 0.015);
    failure.switchID = 7;
    failure.source = system;
    failure.composition = tapOnly;
    failure.generation = 0;
    failure.message = "capture stream failed";
    journal.append(2.40, failure);

    // The lost input gets its own switch number, 8. The input position holds just an error text,
    // while both outputs are still the headset.
    journal.append(
        2.70,
        withContext(deviceEvent("readFailed", 8, {"input"}, "default input could not be read"),
                    devicesWithoutInput,
                    {microphone(122), systemOutput(274, 44100, 2), tap(50, 44100, 1)}, 0.015));

    // The sources stop in the reverse of their start order.
    journal.append(3.00, lifecycle(system, tapOnly, "stopCapture", 1.25));
    journal.append(3.00, lifecycle(system, defaultSystemOutput, "stopCapture", 2.5));
    journal.append(3.01, lifecycle(mic, std::nullopt, "stopCapture", 40.125));
    // A shorter last window: 43200 frames at 48000 Hz and 39690 at 44100 Hz are both 0.9 s.
    journal.append(
        3.02, windows("signalWindowFinal", 8,
                      {window(mic, std::nullopt, 43200, 43, -21, -36, 48001, std::nullopt),
                       window(system, defaultSystemOutput, 39690, 78, -10, -22, 44100.3, at44k),
                       window(system, tapOnly, 0, 0, -160, -160, std::nullopt, tapAt44k)}));
    journal.append(
        3.02,
        withContext(event("stop"), devicesWithoutInput,
                    {microphone(150), systemOutput(300, 44100, 3), tap(50, 44100, 1)}, 0.021));
}

// Returns a copy, because the buffer goes away with the local journal.
inline std::string realisticJournalText() {
    TestJournal journal;
    writeRealisticRun(journal);
    return journal.text();
}

}  // namespace deviceWatch
}  // namespace talmeric::testing
