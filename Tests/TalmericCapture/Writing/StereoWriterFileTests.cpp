// The stereo writer with the real FFmpeg file writer, checked on the decoded files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <numbers>
#include <thread>

#include "Support/ConversationFixture.hpp"
#include "Support/DecodedAudio.hpp"
#include "Support/Sanitizers.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericCapture/Writing/AEC3Processor.hpp"
#include "TalmericCapture/Writing/FFmpegAssetWriterBackend.hpp"
#include "TalmericCapture/Writing/StereoWriterTestSupport.hpp"

namespace talmeric::testing {
namespace {

using namespace std::chrono_literals;

// Used as the tolerance for file lengths, since the encoder works in whole packets of this many
// frames, about 21.3 ms at 48 kHz.
constexpr std::int64_t aacFrameLength = 1024;
constexpr double productionHoldbackSeconds = 2.0;
// At 48 kHz this is 3 s of audio. The backpressure test passes a smaller limit of its own.
constexpr std::int64_t productionMaximumPendingFrames = 144'000;
// The environment variable through which the crash test hands its child the path to write to. The
// child's test is skipped when it is not set.
constexpr const char* crashChildVariable = "TALMERIC_STEREO_WRITER_CRASH_CHILD";

// The real file writer behind a wrapper that a test can stall, and that makes the caller
// wait while the encoder's queue is full: the tests feed audio much faster than real time,
// and a recording's sources never get ahead of the encoder like that.
class PacedBackend final : public AssetWriterBackend {
  public:
    explicit PacedBackend(std::shared_ptr<AssetWriterBackend> inner) : inner_(std::move(inner)) {}

    // Constructs the real backend at once, so the file is created here and a path that already
    // exists makes this throw. The result is shared, so a test can keep it to stall the writer
    // later.
    static std::shared_ptr<PacedBackend> forFile(const std::filesystem::path& path) {
        return std::make_shared<PacedBackend>(std::make_shared<FFmpegAssetWriterBackend>(
            path, FFmpegAssetWriterBackend::outputSettingsForStereoAAC(),
            FFmpegAssetWriterBackend::stereoFragmentInterval));
    }

    // Affects only the answer to isReadyForMoreMediaData(); appends, status checks and the finish
    // still reach the real backend while stalled.
    void setStalled(bool stalled) { stalled_ = stalled; }

    // Blocks the caller for up to 30 s while the encoder's queue is full, and lets an error from
    // checkStatus() escape. A stall is looked at once, on entry, and answers false without
    // waiting, so that the writer really meets a backend that is not ready.
    bool isReadyForMoreMediaData() const override {
        if (stalled_) return false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!inner_->isReadyForMoreMediaData()) {
            inner_->checkStatus();  // a failed writer never becomes ready
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(200us);
        }
        return true;
    }
    bool append(const SampleBuffer& sampleBuffer) override { return inner_->append(sampleBuffer); }
    void checkStatus() const override { inner_->checkStatus(); }
    void finish(std::function<void(std::exception_ptr)> completion) override {
        inner_->finish(std::move(completion));
    }

  private:
    const std::shared_ptr<AssetWriterBackend> inner_;
    std::atomic<bool> stalled_{false};
};

// A capture source on a simulated clock: sample n was captured at n / realRate seconds after
// the start, and is labelled with the nominal rate, as a device whose clock runs off would
// label it. `signal` gives the sound at a time in seconds.
struct SimulatedStream {
    // In frames per second. This rate only labels the buffers, while realRate decides when a
    // sample was captured and what it sounds like. A gap between the two is the clock drift.
    double nominalRate;
    double realRate;
    std::int64_t chunkFrames;
    std::function<float(double seconds)> signal;
    std::int64_t nextFrame = 0;

    // Worked out from the total frame count, not by adding up chunk lengths, so the rounding to
    // nanoseconds does not accumulate. With 1024 frames behind it at 44100 Hz, the next chunk
    // starts 23219955 ns after the start.
    HostTime nextHostTime() const {
        return startHostTime +
               static_cast<HostTime>(std::llround(static_cast<double>(nextFrame) / realRate * 1e9));
    }
    // Moves the stream on by one chunk, so the chunk's host time must be read before this call.
    std::unique_ptr<PCMBuffer> nextChunk() {
        std::vector<float> samples(static_cast<std::size_t>(chunkFrames));
        for (std::int64_t i = 0; i < chunkFrames; ++i) {
            samples[static_cast<std::size_t>(i)] =
                signal(static_cast<double>(nextFrame + i) / realRate);
        }
        nextFrame += chunkFrames;
        return monoBuffer(std::move(samples), nominalRate);
    }
};

// Feeds both streams in host-time order until `seconds` of simulated time have passed.
void feed(StereoWriter& writer, SimulatedStream& left, SimulatedStream& right, double seconds) {
    // The end counts from the start of the recording, not from the last call. The streams keep
    // their positions, so a second call with a later end carries on where the first stopped.
    const HostTime end = startHostTime + static_cast<HostTime>(seconds * 1e9);
    while (left.nextHostTime() < end || right.nextHostTime() < end) {
        // The earlier stream goes next, and the left one on a tie. While either stream lies before
        // the end, the earlier one does too, so neither passes the end by more than part of a
        // chunk.
        const bool leftFirst = left.nextHostTime() <= right.nextHostTime();
        SimulatedStream& stream = leftFirst ? left : right;
        // Read before nextChunk(), which moves the stream on and would give the time of the
        // following chunk.
        const HostTime hostTime = stream.nextHostTime();
        const auto chunk = stream.nextChunk();
        if (leftFirst) {
            writer.appendLeft(*chunk, hostTime);
        } else {
            writer.appendRight(*chunk, hostTime);
        }
    }
}

// A short burst: a 4 kHz tone under a Gaussian window of 0.2 ms, centred on `centre`.
float click(double seconds, double centre) {
    const double x = seconds - centre;
    // At 2 ms from the centre the window has fallen to exp(-100), so the cut removes nothing
    // audible and leaves exact silence around the burst.
    if (std::abs(x) > 0.002) return 0.0f;
    return static_cast<float>(0.8 * std::exp(-(x / 0.0002) * (x / 0.0002)) *
                              std::sin(2 * std::numbers::pi * 4000 * x));
}

// The frame (of the decoded channel) at which the click centred on `centre` seconds lies,
// by cross-correlation with the ideal click within ±`searchFrames`.
std::int64_t locateClick(const std::vector<float>& channel, double centre,
                         std::int64_t searchFrames = 480) {
    // Rounded to a whole frame, which leaves up to half a frame of error: a click at 2.512345 s
    // lies at 120592.56 and is looked for around 120593.
    const auto expected = static_cast<std::int64_t>(std::llround(centre * 48'000));
    // The window reaches twice the search range to each side: 1920 frames from 960 before the
    // click by default. All of it must lie inside the channel, as the span below is not checked
    // against the channel's size.
    const std::int64_t windowStart = expected - 2 * searchFrames;
    std::vector<float> reference(static_cast<std::size_t>(4 * searchFrames));
    for (std::size_t i = 0; i < reference.size(); ++i) {
        // The reference uses the exact centre and not the rounded frame, so a click falling
        // between two frames has the same shape in both signals, and perfect alignment gives a lag
        // of zero.
        reference[i] =
            click(static_cast<double>(windowStart + static_cast<std::int64_t>(i)) / 48'000, centre);
    }
    const std::span<const float> signal(channel.data() + windowStart, reference.size());
    return expected + bestMatchingLag(reference, signal, searchFrames);
}

class StereoWriterFileTest : public ::testing::Test {
  protected:
    std::filesystem::path filePath(const std::string& name) const {
        return directory.path() / name;
    }

    TemporaryDirectory directory;
};

TEST_F(StereoWriterFileTest, PlacesAClickAtTheSameFrameOnBothChannelsAcrossSampleRates) {
    const double clickSeconds = 2.512'345;
    const auto signal = [clickSeconds](double t) { return click(t, clickSeconds); };
    SimulatedStream left{44'100, 44'100, 1024, signal};
    SimulatedStream right{48'000, 48'000, 480, signal};
    const auto path = filePath("alignment.m4a");
    const auto writer = StereoWriter::make({.url = path,
                                            .startHostTime = startHostTime,
                                            .holdbackSeconds = productionHoldbackSeconds,
                                            .maximumPendingFrames = productionMaximumPendingFrames,
                                            .backend = PacedBackend::forFile(path)});
    feed(*writer, left, right, 5.0);
    writer->finish(startHostTime + 5'000'000'000);

    const DecodedAudio decoded = decodeAudioFile(path);
    ASSERT_EQ(decoded.sampleRate, 48'000);
    ASSERT_EQ(decoded.channels.size(), 2u);
    const double expected = clickSeconds * 48'000;
    const std::int64_t leftFrame = locateClick(decoded.channels[0], clickSeconds);
    const std::int64_t rightFrame = locateClick(decoded.channels[1], clickSeconds);
    std::cout << "[ figures  ] click expected at frame " << expected << ": left " << leftFrame
              << ", right " << rightFrame << "\n";
    EXPECT_LE(std::abs(leftFrame - rightFrame), 2);
    EXPECT_LE(std::abs(static_cast<double>(leftFrame) - expected), 2.0);
    EXPECT_LE(std::abs(static_cast<double>(rightFrame) - expected), 2.0);
}

// Two devices whose clocks run 100 ppm apart (the microphone 50 ppm fast, system audio 50 ppm
// slow), for ten minutes: the lanes take the drift up by resampling, so that nothing
// accumulates as an offset and no frame is dropped, repeated or filled on either side.
TEST_F(StereoWriterFileTest, TakesUpClockDriftWithoutAnOffsetOrACutInTheStreams) {
    if (testing::underThreadSanitizer) {
        GTEST_SKIP() << "ten minutes of audio on one thread: the other builds run it";
    }
    constexpr double seconds = 600;
    constexpr double ppm = 50e-6;
    const std::vector<double> clicks = {10.123'45, 595.432'1};
    const auto signal = [&clicks](double t) {
        float value = static_cast<float>(0.01 * std::sin(2 * std::numbers::pi * 440 * t));
        for (const double centre : clicks) value += click(t, centre);
        return value;
    };
    SimulatedStream left{44'100, 44'100 * (1 + ppm), 1024, signal};
    SimulatedStream right{48'000, 48'000 * (1 - ppm), 480, signal};
    const auto path = filePath("drift.m4a");
    const auto writer = StereoWriter::make({.url = path,
                                            .startHostTime = startHostTime,
                                            .holdbackSeconds = productionHoldbackSeconds,
                                            .maximumPendingFrames = productionMaximumPendingFrames,
                                            .backend = PacedBackend::forFile(path)});
    feed(*writer, left, right, seconds);
    const auto leftCounters = writer->laneCountersForTesting(true);
    const auto rightCounters = writer->laneCountersForTesting(false);
    const auto report = writer->finish(startHostTime + static_cast<HostTime>(seconds * 1e9));

    // 50 ppm of ten minutes at 48 kHz is 1440 frames on each side, taken up by resampling.
    const double driftFrames = seconds * 48'000 * ppm;
    std::cout << "[ figures  ] drift over " << seconds << " s (about " << driftFrames
              << " frames each side): left overlap " << leftCounters.overlapFrames << ", gap "
              << leftCounters.gapFrames << ", late " << leftCounters.lateFrames
              << "; right overlap " << rightCounters.overlapFrames << ", gap "
              << rightCounters.gapFrames << ", late " << rightCounters.lateFrames << "\n";
    for (const auto& counters : {leftCounters, rightCounters}) {
        EXPECT_EQ(counters.overlapFrames, 0);
        EXPECT_EQ(counters.gapFrames, 0);
        EXPECT_EQ(counters.lateFrames, 0);
    }
    EXPECT_EQ(report.leftLateFrames, 0);
    EXPECT_EQ(report.rightLateFrames, 0);

    const DecodedAudio decoded = decodeAudioFile(path);
    ASSERT_EQ(decoded.channels.size(), 2u);
    for (const double centre : clicks) {
        const double expected = centre * 48'000;
        const std::int64_t leftFrame = locateClick(decoded.channels[0], centre);
        const std::int64_t rightFrame = locateClick(decoded.channels[1], centre);
        std::cout << "[ figures  ] click at " << centre << " s, expected frame " << expected
                  << ": left " << leftFrame << ", right " << rightFrame << "\n";
        EXPECT_LE(std::abs(leftFrame - rightFrame), 2) << "click at " << centre << " s";
        EXPECT_LE(std::abs(static_cast<double>(leftFrame) - expected), 2.0);
        EXPECT_LE(std::abs(static_cast<double>(rightFrame) - expected), 2.0);
    }
}

TEST_F(StereoWriterFileTest, DecodesToTheReportedDurationFromTimeZero) {
    // The short recording goes through the file writer the writer makes itself; the longer
    // one needs pacing (see PacedBackend), as it is fed far faster than real time.
    for (const double seconds : {0.5, 7.3}) {
        SCOPED_TRACE(seconds);
        const double clickSeconds = 0.1;
        const auto signal = [clickSeconds](double t) {
            return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t)) +
                   click(t, clickSeconds);
        };
        SimulatedStream left{44'100, 44'100, 1024, signal};
        SimulatedStream right{48'000, 48'000, 480, signal};
        const auto path = filePath("duration-" + std::to_string(seconds) + ".m4a");
        const auto backend = seconds < 1 ? nullptr : PacedBackend::forFile(path);
        const auto writer =
            StereoWriter::make({.url = path,
                                .startHostTime = startHostTime,
                                .holdbackSeconds = productionHoldbackSeconds,
                                .maximumPendingFrames = productionMaximumPendingFrames,
                                .backend = backend});
        feed(*writer, left, right, seconds);
        const auto report = writer->finish(startHostTime + static_cast<HostTime>(seconds * 1e9));
        EXPECT_DOUBLE_EQ(report.durationSeconds, seconds);

        const AudioFileFacts facts = probeAudioFile(path);
        EXPECT_EQ(facts.codecName, "aac");
        EXPECT_EQ(facts.sampleRate, 48'000);
        EXPECT_EQ(facts.channelCount, 2);
        const DecodedAudio decoded = decodeAudioFile(path);
        std::cout << "[ figures  ] " << seconds << " s recording: decoded " << decoded.frameCount()
                  << " frames, start " << facts.startTime << " s\n";
        EXPECT_NEAR(static_cast<double>(decoded.frameCount()), report.durationSeconds * 48'000,
                    static_cast<double>(aacFrameLength));
        // The container may list the encoder's priming frame before time 0.
        EXPECT_LE(std::abs(facts.startTime), static_cast<double>(aacFrameLength) / 48'000 + 1e-6);
        // Decoded frame 0 is timeline frame 0: the click lies where it was captured.
        for (const auto& channel : decoded.channels) {
            EXPECT_NEAR(static_cast<double>(locateClick(channel, clickSeconds, 240)),
                        clickSeconds * 48'000, 2.0);
        }
        const std::span<const float> ending(decoded.channels[1]);
        EXPECT_NEAR(toneAmplitude(ending.subspan(ending.size() - 9600, 4800), 48'000, 1000), 0.3,
                    0.03);
    }
}

TEST_F(StereoWriterFileTest, CancelsTheEchoOfTheSystemAudioInTheMicrophoneChannel) {
    const Conversation conversation = ConversationFixture::make(20.0);
    const auto path = filePath("echo.m4a");
    const auto writer = StereoWriter::make(
        {.url = path,
         .startHostTime = startHostTime,
         .holdbackSeconds = productionHoldbackSeconds,
         .maximumPendingFrames = productionMaximumPendingFrames,
         .backend = PacedBackend::forFile(path),
         .echoProcessorFactory = [] { return std::make_unique<AEC3Processor>(); }});
    const auto frames = static_cast<std::int64_t>(conversation.left.size());
    for (std::int64_t frame = 0; frame + 480 <= frames; frame += 480) {
        const auto from = conversation.left.begin() + frame;
        writer->appendRight(
            *monoBuffer(std::vector<float>(conversation.right.begin() + frame,
                                           conversation.right.begin() + frame + 480)),
            hostTimeAt(frame));
        writer->appendLeft(*monoBuffer(std::vector<float>(from, from + 480)), hostTimeAt(frame));
    }
    writer->finish(hostTimeAt(frames));
    EXPECT_EQ(writer->echoCancellationFailure(), std::nullopt);

    const DecodedAudio decoded = decodeAudioFile(path);
    ASSERT_EQ(decoded.channels.size(), 2u);
    const std::vector<float>& output = decoded.channels[0];
    const std::int64_t delay = AEC3Processor::defaultOutputDelayFrames;
    const std::int64_t settled = 2 * 48'000;
    const double farEndChange =
        levelChangeDecibels(conversation.left, output, conversation.farEndOnly, delay, settled);
    const double nearEndChange =
        levelChangeDecibels(conversation.left, output, conversation.nearEndOnly, delay, settled);
    const double doubleTalkChange =
        levelChangeDecibels(conversation.left, output, conversation.doubleTalk, delay, settled);
    std::cout << "[ figures  ] through writer + AAC: echo return loss enhancement " << -farEndChange
              << " dB, near-end-only change " << nearEndChange << " dB, double-talk change "
              << doubleTalkChange << " dB\n";
    EXPECT_LE(farEndChange, -20.0);
    EXPECT_LE(std::abs(nearEndChange), 2.0);
    // The system audio is written untouched.
    EXPECT_NEAR(levelChangeDecibels(conversation.right, decoded.channels[1],
                                    {FrameRange{settled, frames - 4800}}),
                0.0, 0.5);
}

TEST_F(StereoWriterFileTest, ClosesADecodableFileAtTheFrameReachedAfterBackpressure) {
    const auto tone = [](double t) {
        return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 500 * t));
    };
    SimulatedStream left{48'000, 48'000, 480, tone};
    SimulatedStream right{48'000, 48'000, 480, tone};
    const auto path = filePath("backpressure.m4a");
    const auto backend = PacedBackend::forFile(path);
    const auto writer = StereoWriter::make({.url = path,
                                            .startHostTime = startHostTime,
                                            .holdbackSeconds = productionHoldbackSeconds,
                                            .maximumPendingFrames = 48'000,
                                            .backend = backend});
    feed(*writer, left, right, 1.0);
    backend->setStalled(true);
    const auto error = writerErrorOf([&] { feed(*writer, left, right, 10.0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, WriterError::backpressureExceeded(48'000));
    const std::int64_t reached = writer->nextOutputFrameForTesting();

    backend->setStalled(false);
    const auto report = writer->finish(startHostTime + 10'000'000'000);
    EXPECT_EQ(std::llround(report.durationSeconds * 48'000), reached);
    const DecodedAudio decoded = decodeAudioFile(path);
    std::cout << "[ figures  ] backpressure at frame " << reached << ", decoded "
              << decoded.frameCount() << " frames\n";
    EXPECT_NEAR(static_cast<double>(decoded.frameCount()), static_cast<double>(reached),
                static_cast<double>(aacFrameLength));
}

// Writes 12 s through the writer and waits to be killed; run by the crash test below.
TEST(StereoWriterFileCrashChild, WritesTwelveSecondsAndWaitsToBeKilled) {
    const char* target = std::getenv(crashChildVariable);
    if (target == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
    const std::filesystem::path path(target);
    const auto tone = [](double t) {
        return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 700 * t));
    };
    SimulatedStream left{44'100, 44'100, 1024, tone};
    SimulatedStream right{48'000, 48'000, 480, tone};
    const auto writer = StereoWriter::make({.url = path,
                                            .startHostTime = startHostTime,
                                            .holdbackSeconds = productionHoldbackSeconds,
                                            .maximumPendingFrames = productionMaximumPendingFrames,
                                            .backend = PacedBackend::forFile(path)});
    feed(*writer, left, right, 12.0);
    writer->checkHealth();
    // Two complete 5 s fragments reach the file once the encoder has caught up.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto boxes = topLevelBoxTypes(path);
        if (std::count(boxes.begin(), boxes.end(), "moof") >= 2) break;
        writer->checkHealth();
        std::this_thread::sleep_for(10ms);
    }
    std::cout << "written" << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
}

TEST_F(StereoWriterFileTest, AFileCutShortByACrashStillDecodes) {
    const auto path = filePath("crash.m4a");
    Subprocess::Options options;
    options.environment[crashChildVariable] = path.string();
    // The child is this same test program, found through Linux's link to the running executable,
    // with a filter that selects only the child's test.
    Subprocess child(std::filesystem::read_symlink("/proc/self/exe"),
                     {"--gtest_filter=StereoWriterFileCrashChild.*"}, options);
    // Waits longer than the child's own 60 s limit, which leaves time for start-up and encoding.
    ASSERT_TRUE(child.waitForOutput("written", 120s)) << child.standardError();
    // SIGKILL cannot be caught, so the child gets no chance to close or complete the file.
    child.signal(SIGKILL);
    // A death by signal is reported as 128 plus the signal number, as shells do: 128 + 9 = 137.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    const DecodedAudio decoded = decodeAudioFile(path);
    std::cout << "[ figures  ] killed after 12 s: " << decoded.seconds() << " s decode\n";
    // Asks for one fragment's worth of sound, although the child normally waits until two are in
    // the file.
    EXPECT_GE(decoded.seconds(), 5.0);
    ASSERT_EQ(decoded.channels.size(), 2u);
    // Takes the sound from 1 s to 3 s, well inside the first 5 s fragment, and checks that it is
    // the tone at its proper level and not merely something that decodes.
    EXPECT_NEAR(toneAmplitude(std::span<const float>(decoded.channels[0]).subspan(48'000, 96'000),
                              48'000, 700),
                0.3, 0.03);
}

}  // namespace
}  // namespace talmeric::testing
