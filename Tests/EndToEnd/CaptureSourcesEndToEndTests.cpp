// The microphone and the system tap against a private PulseAudio daemon: real streams, real
// timing, and the ends of capture the server causes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "Support/PulseAudioServer.hpp"
#include "TalmericCapture/Capture/MicInput.hpp"
#include "TalmericCapture/Capture/PulseAudioMicInputBackend.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {
namespace {

// Pits the capture sources against a fixture that gives each test its own sound server and a
// hardware object bound to that server's address. Audio is pulled: capture() polls a source and
// gathers samples, rates and host times, which peak() and frequency() reduce to numbers to hold
// against the known tone. Ends of capture are pushed: a StopReport handler, installed before
// start(), keeps the error text while the test thread blocks in wait(). Both give up after the
// timeout below, so a silent source fails an expectation instead of hanging the run.
constexpr auto captureTimeout = std::chrono::seconds(20);

// Speakers (48 kHz, the default) and headphones (44.1 kHz); microphones with a 440 Hz tone at
// 48 kHz (the default) and a 1000 Hz tone at 44.1 kHz.
testing::PulseAudioServer::Configuration configuration() {
    testing::PulseAudioServer::Configuration configuration;
    configuration.sinks = {{"speakers", "Speakers", 48000, 2, {}},
                           {"headphones", "Headphones", 44100, 2, {}}};
    // The two differ in both rate and tone, so audio taken from the wrong source, or at the wrong
    // rate, shows in the measured frequency.
    configuration.sources = {{"mic-48k", "Microphone 48k", 48000, 440, {}},
                             {"mic-44k", "Microphone 44.1k", 44100, 1000, {}}};
    configuration.defaultSink = "speakers";
    configuration.defaultSource = "mic-48k";
    return configuration;
}

// The first error a source reports through its unexpected-stop handler.
class StopReport {
  public:
    // The handler holds a pointer to this object, so the report must outlive the last call the
    // source can make.
    CaptureSource::UnexpectedStopHandler handler() {
        return [this](std::exception_ptr error) {
            std::lock_guard guard(lock_);
            // Later errors leave the first text in place, so a test needs a fresh report for each
            // capture.
            if (!text_) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& exception) {
                    text_ = exception.what();
                }
            }
            changed_.notify_all();
        };
    }
    std::optional<std::string> wait() {
        std::unique_lock lock(lock_);
        // The predicate looks at the stored text, so a report that came before wait() is not
        // missed and a spurious wake-up does not end the wait. On timeout the result is empty and
        // equals no expected text.
        changed_.wait_for(lock, captureTimeout, [&] { return text_.has_value(); });
        return text_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<std::string> text_;
};

// What a source delivered: its samples, and the rates its chunks carried.
struct Capture {
    std::vector<float> samples;
    // One entry per accepted chunk here and in the host times, not one per sample.
    std::vector<double> rates;
    std::vector<HostTime> hostTimes;
};

// Reads chunks until `frames` frames, after the first `skipFrames`, satisfy `accept` (or the
// timeout passes). The ring is polled; nothing here can wait on it.
Capture capture(
    CaptureSource& source, std::int64_t frames,
    const std::function<bool(std::span<const float>)>& accept = [](std::span<const float>) {
        return true;
    }) {
    Capture result;
    std::vector<float> buffer(static_cast<std::size_t>(source.frameCapacity()));
    const auto deadline = std::chrono::steady_clock::now() + captureTimeout;
    // Chunks are added whole, so the result can exceed the request: with 1024-frame chunks, 48000
    // frames end at 48128. On timeout it falls short, so callers check the size first.
    while (static_cast<std::int64_t>(result.samples.size()) < frames &&
           std::chrono::steady_clock::now() < deadline) {
        const auto chunk = source.read(buffer);
        if (!chunk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const std::span<const float> samples(buffer.data(),
                                             static_cast<std::size_t>(chunk->frameCount));
        // A refused chunk is dropped entirely and does not count towards the frames wanted.
        if (!accept(samples)) continue;
        result.samples.insert(result.samples.end(), samples.begin(), samples.end());
        result.rates.push_back(chunk->sampleRate);
        result.hostTimes.push_back(chunk->hostTime);
    }
    return result;
}

// The tone's frequency from its rising zero crossings.
double frequency(std::span<const float> samples, double sampleRate) {
    int crossings = 0;
    std::optional<std::size_t> first, last;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // The step from below zero to zero or above counts once, even when a sample is exactly
        // zero. Pure silence has no negative sample and so no crossings.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (!first) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 periods: 11 crossings spanning 480 samples at 48 kHz give 10 *
    // 48000 / 480 = 1000 Hz.
    return (crossings - 1) * sampleRate / static_cast<double>(*last - *first);
}

// An empty span gives 0, so it cannot pass a loudness threshold.
float peak(std::span<const float> samples) {
    float value = 0;
    for (float sample : samples) value = std::max(value, std::abs(sample));
    return value;
}

class CaptureSourcesEndToEndTest : public ::testing::Test {
  protected:
    // Declaration order matters: the hardware needs the running server's address, the API is built
    // over the hardware, and destruction goes the other way.
    testing::PulseAudioServer server{configuration()};
    std::shared_ptr<PulseAudioHardware> hardware =
        PulseAudioHardware::makeForTesting(server.address());
    AudioDeviceMonitorAPI api = AudioDeviceMonitorAPI::over(*hardware);

    AudioObjectID device(const std::string& uid) {
        for (AudioObjectID id : api.allDevices()) {
            if (api.describeDevice(id).uid == uid) return id;
        }
        ADD_FAILURE() << "no device " << uid;
        return kAudioObjectUnknown;
    }
    // An ID ties the microphone to that device; no ID lets it follow the default source.
    std::shared_ptr<MicInput> microphone(std::optional<AudioObjectID> deviceID) {
        return std::make_shared<MicInput>(false, deviceID,
                                          std::make_shared<PulseAudioMicInputBackend>(*hardware));
    }
};

TEST_F(CaptureSourcesEndToEndTest, TheMicrophoneCapturesItsSourcesToneAtTheSourcesRate) {
    const struct {
        const char* source;
        double sampleRate;
        double frequency;
    } cases[] = {{"mic-48k", 48000, 440}, {"mic-44k", 44100, 1000}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.source);
        const AudioObjectID id = device(entry.source);
        auto mic = microphone(id);
        mic->start();
        EXPECT_EQ(mic->inputDeviceID(), id);
        EXPECT_EQ(mic->preparedFormat()->sampleRate, entry.sampleRate);
        EXPECT_EQ(mic->voiceProcessingEnabled(), false);
        const auto captured = capture(*mic, static_cast<std::int64_t>(entry.sampleRate));
        mic->stopCapture();
        EXPECT_FALSE(mic->teardownIncomplete());
        ASSERT_GE(captured.samples.size(), static_cast<std::size_t>(entry.sampleRate));
        for (double rate : captured.rates) EXPECT_EQ(rate, entry.sampleRate);
        for (std::size_t i = 1; i < captured.hostTimes.size(); ++i) {
            EXPECT_GT(captured.hostTimes[i], captured.hostTimes[i - 1]);
        }
        EXPECT_NEAR(frequency(captured.samples, entry.sampleRate), entry.frequency,
                    entry.frequency * 0.01);
    }
}

TEST_F(CaptureSourcesEndToEndTest, ChangingTheDefaultSourceEndsADefaultFollowingMicrophone) {
    auto mic = microphone(std::nullopt);
    StopReport report;
    mic->setUnexpectedStopHandler(report.handler());
    mic->start();
    EXPECT_EQ(mic->inputDeviceID(), device("mic-48k"));
    server.setDefaultSource("mic-44k");
    EXPECT_EQ(report.wait(), "microphone audio configuration changed");
    mic->stopCapture();
}

TEST_F(CaptureSourcesEndToEndTest, TheSystemTapCapturesWhatIsPlayedIntoTheDefaultSink) {
    auto tap = SystemTap::make(*hardware, AggregateComposition::defaultSystemOutput());
    tap->start();
    EXPECT_EQ(tap->preparedFormat()->sampleRate, 48000);

    constexpr double toneFrequency = 1000;
    std::vector<float> tone(2 * 48000 * 3);
    for (std::size_t frame = 0; frame < tone.size() / 2; ++frame) {
        const auto value = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * toneFrequency * frame / 48000.0));
        tone[2 * frame] = tone[2 * frame + 1] = value;
    }
    const auto player = server.play("speakers", tone, 48000, 2);
    // The monitor carries silence until the tone arrives.
    const auto captured =
        capture(*tap, 24000, [](std::span<const float> samples) { return peak(samples) > 0.25f; });
    tap->stopCapture();
    ASSERT_GE(captured.samples.size(), 24000u);
    for (double rate : captured.rates) EXPECT_EQ(rate, 48000);
    EXPECT_NEAR(peak(captured.samples), 0.5, 0.05);
    EXPECT_NEAR(frequency(captured.samples, 48000), toneFrequency, 10);
    EXPECT_TRUE(tap->frequencyDiagnostics().inputStreams.empty()) << "the aggregate is gone";
}

TEST_F(CaptureSourcesEndToEndTest, TheServerEndsASystemTapCapture) {
    struct Case {
        const char* name;
        AggregateComposition composition;
        std::function<void()> change;
        std::string error;
    };
    // The cases share one server and their order matters: the first makes headphones the default
    // sink, the second unloads it. Its device ID is looked up while this array is built, before
    // either change.
    const Case cases[] = {
        {"the default sink changes", AggregateComposition::defaultSystemOutput(),
         [this] { server.setDefaultSink("headphones"); }, "default system output device changed"},
        {"the tapped sink is unloaded", AggregateComposition::outputDevice(device("headphones")),
         [this] { server.unloadModule(*server.moduleOwning("headphones")); },
         "system output device became unavailable"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto tap = SystemTap::make(*hardware, entry.composition);
        StopReport report;
        tap->setUnexpectedStopHandler(report.handler());
        tap->start();
        entry.change();
        EXPECT_EQ(report.wait(), entry.error);
        tap->stopCapture();
    }
}

}  // namespace
}  // namespace talmeric
