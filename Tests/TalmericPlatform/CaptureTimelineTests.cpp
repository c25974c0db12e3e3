#include "TalmericPlatform/CaptureTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

namespace talmeric {
namespace {

constexpr double streamRate = 48000;
constexpr std::int64_t fragmentFrames = 512;  // one reading per fragment, as the stream reads
constexpr double blockNanos = fragmentFrames / streamRate * 1e9;

// A synthetic capture stream: the true capture time of every frame, and readings of it
// spoiled the ways a sound server spoils them.
struct Scenario {
    const char* name;
    double seconds = 60;
    double jitterMs = 0.2;        // uniform in ±jitterMs
    double spikeProbability = 0;  // a reading late by up to spikeMs
    double spikeMs = 0;
    double driftPPM = 0;      // the card's clock against the host's
    int garbageReadings = 0;  // the first readings after a start are anything at all
    // The first timing reports of a fresh connection: this far off, all alike, for a while,
    // then converging on the truth over 0.4 s.
    double staleMs = 0;
    double staleSeconds = 0;
    std::optional<double> jumpAt{};  // seconds: from here on, frames are captured jumpMs later
    double jumpMs = 0;
    std::optional<double> resetAt{};  // seconds: the stream restarts on a new time base
    // Where the 1 ms promise holds: from settling on, except this long after an event.
    double graceSeconds = 0;
    // A busy machine: from `burstAt` on, for `burstSeconds`, every reading comes `burstMs`
    // late (the thread that reads was kept from running), then readings are as before.
    std::optional<double> burstAt{};
    double burstSeconds = 0;
    double burstMs = 0;
    // A busy machine keeping the server's own threads from running: every `awayEverySeconds`,
    // the readings of `awaySeconds` stand early by up to `awayMs` (all of one run alike).
    double awayEverySeconds = 0;
    double awaySeconds = 0;
    double awayMs = 0;
};

class SyntheticStream {
  public:
    explicit SyntheticStream(const Scenario& scenario)
        : scenario_(scenario), random_(std::hash<std::string>{}(scenario.name)) {}

    // The true capture time of `frame` of the current run.
    double truth(std::int64_t frame) const {
        const double seconds =
            static_cast<double>(frame) / (streamRate * (1 + scenario_.driftPPM * 1e-6));
        double time = start_ + seconds * 1e9;
        if (scenario_.jumpAt && frame >= jumpFrame()) time += scenario_.jumpMs * 1e6;
        return time;
    }

    HostTime reading(std::int64_t frame, int readingsSinceStart) {
        if (readingsSinceStart < scenario_.garbageReadings) {
            // Latencies computed from counters not yet synchronised: anywhere within seconds.
            return static_cast<HostTime>(truth(frame) + uniform(-2e9, 2e9));
        }
        const double seconds = static_cast<double>(frame) / streamRate;
        if (scenario_.staleSeconds > 0 && seconds < scenario_.staleSeconds + 0.4) {
            const double remaining = seconds < scenario_.staleSeconds
                                         ? 1
                                         : (scenario_.staleSeconds + 0.4 - seconds) / 0.4;
            return static_cast<HostTime>(truth(frame) + scenario_.staleMs * 1e6 * remaining);
        }
        double noise = uniform(-scenario_.jitterMs, scenario_.jitterMs) * 1e6;
        if (uniform(0, 1) < scenario_.spikeProbability) noise = uniform(0, scenario_.spikeMs) * 1e6;
        if (scenario_.awayEverySeconds > 0 &&
            std::fmod(seconds, scenario_.awayEverySeconds) < scenario_.awaySeconds) {
            const auto run = static_cast<std::uint64_t>(seconds / scenario_.awayEverySeconds);
            const double depth = static_cast<double>((run * 2654435761u) % 1000) / 1000;
            noise = -scenario_.awayMs * (0.3 + 0.7 * depth) * 1e6;
        }
        if (scenario_.burstAt && seconds >= *scenario_.burstAt &&
            seconds < *scenario_.burstAt + scenario_.burstSeconds) {
            noise += scenario_.burstMs * 1e6;
        }
        return static_cast<HostTime>(truth(frame) + noise);
    }

    void restart(double start) { start_ = start; }
    std::int64_t jumpFrame() const {
        return static_cast<std::int64_t>(*scenario_.jumpAt * streamRate);
    }

  private:
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random_);
    }

    const Scenario& scenario_;
    std::mt19937_64 random_;
    double start_ = 3'600e9;  // an hour of uptime
};

struct Outcome {
    double worstErrorMs = 0;    // where the promise holds
    double worstStepNanos = 0;  // between consecutive fragments, away from events
    double settleSeconds = -1;  // from the first reading of the first run
    std::uint64_t jumps = 0;
    std::size_t checkedReadings = 0;
};

Outcome run(const Scenario& scenario) {
    CaptureTimeline timeline(streamRate);
    SyntheticStream stream(scenario);
    Outcome outcome;
    const auto readingCount =
        static_cast<std::int64_t>(scenario.seconds * streamRate / fragmentFrames);
    std::int64_t frame = 0;
    int readingsSinceStart = 0;
    double runStartSeconds = 0;
    std::optional<double> previousTime;
    bool wasReset = false;
    for (std::int64_t index = 0; index < readingCount; ++index) {
        const double seconds = static_cast<double>(index * fragmentFrames) / streamRate;
        if (scenario.resetAt && !wasReset && seconds >= *scenario.resetAt) {
            // A new run: frames count from 0 again and the time base is unrelated.
            wasReset = true;
            timeline.reset();
            stream.restart(7'200e9 + 12'345'678);
            frame = 0;
            readingsSinceStart = 0;
            runStartSeconds = seconds;
            previousTime.reset();
        }
        timeline.observe(frame, stream.reading(frame, readingsSinceStart++));
        if (timeline.isSettled() && outcome.settleSeconds < 0) outcome.settleSeconds = seconds;

        const auto time = timeline.hostTime(frame);
        const double runSeconds = seconds - runStartSeconds;
        const bool nearJump = scenario.jumpAt && seconds >= *scenario.jumpAt &&
                              seconds < *scenario.jumpAt + std::max(1.0, scenario.graceSeconds);
        if (time && timeline.isSettled() && !nearJump && runSeconds >= scenario.graceSeconds) {
            const double error = std::abs(static_cast<double>(*time) - stream.truth(frame)) / 1e6;
            outcome.worstErrorMs = std::max(outcome.worstErrorMs, error);
            ++outcome.checkedReadings;
            if (previousTime) {
                const double step = static_cast<double>(*time) - *previousTime - blockNanos;
                outcome.worstStepNanos = std::max(outcome.worstStepNanos, std::abs(step));
            }
        }
        previousTime = time && timeline.isSettled() && !nearJump
                           ? std::optional<double>(static_cast<double>(*time))
                           : std::nullopt;
        frame += fragmentFrames;
    }
    outcome.jumps = timeline.jumpCount();
    return outcome;
}

TEST(CaptureTimeline, PlacesEveryFrameWithinAMillisecondOfItsCaptureDespiteJitterDriftAndGarbage) {
    // Readings as a sound server's timing reports give them: a little jitter, and often late
    // by up to a block the server still holds (half of them, up to 10 ms, for a monitor of a
    // sink with rewinds); the card's clock drifting 100 ppm either way; a fresh connection's
    // nonsense readings; and a busy machine's runs of late or early ones.
    const std::vector<Scenario> scenarios = {
        {.name = "quiet readings"},
        {.name = "half the readings up to 10 ms late",
         .jitterMs = 0.05,
         .spikeProbability = 0.5,
         .spikeMs = 10,
         .graceSeconds = 2},
        {.name = "every seventh reading up to 10 ms late",
         .jitterMs = 0.5,
         .spikeProbability = 0.15,
         .spikeMs = 10},
        {.name = "card clock 100 ppm fast", .jitterMs = 0.2, .driftPPM = 100},
        {.name = "card clock 100 ppm slow and half the readings up to 10 ms late",
         .jitterMs = 0.05,
         .spikeProbability = 0.5,
         .spikeMs = 10,
         .driftPPM = -100,
         .graceSeconds = 2},
        {.name = "garbage first readings", .jitterMs = 0.2, .garbageReadings = 12},
        {.name = "garbage then half the readings up to 10 ms late",
         .jitterMs = 0.05,
         .spikeProbability = 0.5,
         .spikeMs = 10,
         .garbageReadings = 12,
         .graceSeconds = 2},
        {.name = "first reports 425 ms early and alike for 0.2 s",
         .jitterMs = 0.2,
         .staleMs = -425,
         .staleSeconds = 0.2},
        // The recorder's own thread starved by a busy machine right after the loop locked,
        // then again a minute in: the readings all late, for longer than the envelope looks.
        {.name = "every reading 6 ms late for 0.8 s, 1 s in",
         .jitterMs = 0.2,
         .graceSeconds = 0,
         .burstAt = 1.0,
         .burstSeconds = 0.8,
         .burstMs = 6},
        {.name = "every reading 5 ms late for 1.5 s, 20 s in, half up to 10 ms late",
         .jitterMs = 0.05,
         .spikeProbability = 0.5,
         .spikeMs = 10,
         .graceSeconds = 2,
         .burstAt = 20.0,
         .burstSeconds = 1.5,
         .burstMs = 5},
        // Runs of readings like those of a virtual microphone (a remap of a null sink's
        // monitor) on a machine whose every core is busy: early by 2 to 7 ms for a fifth of a
        // second or so, every second.
        {.name = "readings up to 7 ms early for 0.25 s, every 1.3 s",
         .jitterMs = 0.1,
         .spikeProbability = 0.2,
         .spikeMs = 1,
         .graceSeconds = 2,
         .awayEverySeconds = 1.3,
         .awaySeconds = 0.25,
         .awayMs = 7},
        {.name = "first reports 30 ms late and alike for 0.3 s, then jitter",
         .jitterMs = 0.2,
         .spikeProbability = 0.3,
         .spikeMs = 4,
         .staleMs = 30,
         .staleSeconds = 0.3},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const Outcome outcome = run(scenario);
        EXPECT_GT(outcome.checkedReadings, 5000u);
        EXPECT_LT(outcome.worstErrorMs, 1.0);
        EXPECT_GE(outcome.settleSeconds, 0);
        EXPECT_LT(outcome.settleSeconds, 1.8)
            << "the first chunks wait for the timeline; the writer holds back only 2 s";
        EXPECT_EQ(outcome.jumps, 0u) << "jitter must never pass for a jump";
        // Consecutive fragments move against each other by fractions of a frame (a frame is
        // 20.8 µs at 48 kHz): the slew bound, 0.5 ms per second of audio.
        EXPECT_LT(outcome.worstStepNanos, 6'000);
    }
}

TEST(CaptureTimeline, ReanchorsInOneStepWhenTheReadingsJumpAndAfterAReset) {
    const std::vector<Scenario> scenarios = {
        // Readings that stand away are followed once they have stayed away on one side for
        // 2 s: a busy machine moves them away for a while, too.
        {.name = "20 ms of frames lost without notice",
         .jitterMs = 1,
         .jumpAt = 20,
         .jumpMs = 20,
         .graceSeconds = 2.5},
        {.name = "clock stepped back 25 ms under late readings",
         .jitterMs = 0.1,
         .spikeProbability = 0.5,
         .spikeMs = 6,
         .jumpAt = 20,
         .jumpMs = -25,
         .graceSeconds = 2.5},
        {.name = "reset onto a new time base", .jitterMs = 1, .resetAt = 20},
        {.name = "reset onto garbage and half the readings up to 10 ms late",
         .jitterMs = 0.05,
         .spikeProbability = 0.5,
         .spikeMs = 10,
         .garbageReadings = 12,
         .resetAt = 20,
         .graceSeconds = 2},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const Outcome outcome = run(scenario);
        EXPECT_GT(outcome.checkedReadings, 4000u);
        EXPECT_LT(outcome.worstErrorMs, 1.0);
        EXPECT_EQ(outcome.jumps, scenario.jumpAt ? 1u : 0u);
        EXPECT_LT(outcome.worstStepNanos, 6'000);
    }
}

TEST(CaptureTimeline, KeepsBlocksContiguousWhenReadingsComeAThirdOfASecondApart) {
    // Some sources deliver a third of a second per read: one reading, then many blocks to
    // stamp. A drifting card makes the anchor move meanwhile, which it must do smoothly.
    CaptureTimeline timeline(streamRate);
    const double start = 3'600e9;
    const auto truth = [&](std::int64_t frame) {
        return start + static_cast<double>(frame) / (streamRate * (1 + 100e-6)) * 1e9;
    };
    constexpr std::int64_t readingFrames = 16'800;
    constexpr std::int64_t blockFrames = 1024;
    std::int64_t nextBlock = 0;
    std::optional<double> previous;
    double worstStep = 0;
    double worstError = 0;
    for (std::int64_t reading = 0; reading < 60 * 48000; reading += readingFrames) {
        timeline.observe(reading, static_cast<HostTime>(truth(reading)));
        if (!timeline.isSettled()) continue;
        // The blocks completed by this read, stamped right after it.
        for (; nextBlock + blockFrames <= reading + readingFrames; nextBlock += blockFrames) {
            const auto time = static_cast<double>(*timeline.hostTime(nextBlock));
            worstError = std::max(worstError, std::abs(time - truth(nextBlock)));
            if (previous) {
                const double step = time - *previous - blockFrames / streamRate * 1e9;
                worstStep = std::max(worstStep, std::abs(step));
            }
            previous = time;
        }
    }
    EXPECT_LT(worstError, 1e6);
    EXPECT_LT(worstStep, 1e9 / streamRate) << "blocks must meet to within a frame";
}

TEST(CaptureTimeline, AnswersNothingBeforeAReadingAndProvisionallyBeforeItSettles) {
    CaptureTimeline timeline(streamRate);
    EXPECT_FALSE(timeline.hostTime(0));
    // Three readings that disagree by 30 ms: the median of them, not the newest.
    const HostTime start = 1'000'000'000;
    timeline.observe(0, start);
    timeline.observe(512, start + static_cast<HostTime>(blockNanos) + 30'000'000);
    timeline.observe(1024, start + static_cast<HostTime>(2 * blockNanos) - 1'000'000);
    EXPECT_FALSE(timeline.isSettled());
    ASSERT_TRUE(timeline.hostTime(0));
    EXPECT_EQ(*timeline.hostTime(0), start);
    EXPECT_EQ(*timeline.hostTime(48000), start + 1'000'000'000);

    timeline.reset();
    EXPECT_FALSE(timeline.hostTime(0));
    EXPECT_FALSE(timeline.isSettled());
}

// A stream whose blocks cannot wait for agreement any longer locks on its readings so far:
// on their lower envelope, as the loop's own fallback does, and from then on every frame is
// on that one line, before and after the lock alike.
TEST(CaptureTimeline, SettlesOnDemandOnTheLowerEnvelopeOfTheReadingsItHas) {
    CaptureTimeline timeline(streamRate);
    EXPECT_FALSE(timeline.settleOnReadingsSoFar()) << "no reading, no line";
    const HostTime start = 1'000'000'000;
    // Readings late by 0 to 7 ms, a few milliseconds apart: never close enough to agree.
    for (std::int64_t reading = 0; reading < 24; ++reading) {
        const auto lateNanos = static_cast<HostTime>((reading * 3 % 8) * 1'000'000);
        timeline.observe(reading * fragmentFrames,
                         start + static_cast<HostTime>(reading * blockNanos) + lateNanos);
    }
    ASSERT_FALSE(timeline.isSettled());
    ASSERT_TRUE(timeline.settleOnReadingsSoFar());
    EXPECT_TRUE(timeline.isSettled());
    // The envelope is the lower quartile: within 2 ms of the true line, never its mean.
    const auto error = [&](std::int64_t frame) {
        const double truth =
            static_cast<double>(start) + static_cast<double>(frame) / streamRate * 1e9;
        return static_cast<double>(*timeline.hostTime(frame)) - truth;
    };
    EXPECT_LT(std::abs(error(0)), 2e6);
    EXPECT_LT(std::abs(error(48000)), 2e6);
    // One line: a frame's time is the line's, whatever frame is asked about.
    EXPECT_NEAR(error(0), error(24 * fragmentFrames), 1e9 / streamRate);
}

}  // namespace
}  // namespace talmeric
