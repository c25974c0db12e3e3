// The microphone's retry schedule, its fallback to the built-in microphone and back, and the
// diagnostic lines that recovery writes.
#include <gtest/gtest.h>

#include <cmath>

#include "TalmericCapture/Capture/MicrophoneSourceState.hpp"
#include "TalmericCapture/Capture/PreparationStep.hpp"
#include "TalmericCapture/Recording/MicrophoneRecovery.hpp"
#include "TalmericCapture/Recording/RecordingControllerTestSupport.hpp"

namespace talmeric::testing {
namespace {

using Status = RecordingSourceStatus;

// Converted through HostClock so that the tests move the clock in its own units. Multiples of it
// stand for the schedule's delays, such as 3 * oneSecond before the third attempt.
constexpr HostTime oneSecond = HostClock::fromNanos(1'000'000'000);

// The start of the line an attempt on the microphone's given generation ends with; written
// once the next attempt has been scheduled.
std::string attemptLine(std::int64_t generation) {
    // The trailing " reason=" closes the number, so a search for generation 1 does not also match
    // generation 10. The "source recovery started" lines do not match either, because "started"
    // stands before "source=".
    return "source recovery source=microphone generation=" + std::to_string(generation) +
           " reason=";
}

// Those lines with the given result.
std::size_t attemptLines(std::int64_t generation, const std::string& result) {
    std::size_t count = 0;
    for (const auto& line : logLinesContaining(attemptLine(generation))) {
        // The spaces on both sides make the result match as a whole field, not as the beginning of
        // a longer value.
        if (line.find(" result=" + result + " ") != std::string::npos) ++count;
    }
    return count;
}

// A microphone that keeps failing at `prepare`.
std::shared_ptr<SubstituteCaptureSource> failingMicrophone(const std::string& text) {
    // The failure is armed before the platform hands the source out, so the very first `prepare`
    // fails. The text comes back as the error in the log lines.
    auto source = std::make_shared<SubstituteCaptureSource>();
    source->failPrepare(text);
    return source;
}

// Each row starts from a fresh MicrophoneRecovery with the given attempts and slow index, then
// checks the delay and what nextDelay leaves behind. The fast delays are 0, 1 and 3 seconds, the
// slow ones 5, 10 and 30.
TEST(MicrophoneRecovery, DelaysFollowTheFastScheduleThenTheSlowOne) {
    struct Case {
        const char* name;
        std::int64_t attempts;
        std::optional<std::int64_t> rareIndex;
        bool preflightFailed;
        std::optional<double> fastSeconds;  // fastAttemptDelay
        double delaySeconds;                // nextDelay
        std::optional<std::int64_t> indexAfter;
    };
    // When nothing was opened, the fast schedule gives one second whatever the attempt: with 2
    // attempts the fast delay is 3, yet nextDelay returns 1. The slow schedule ignores the flag,
    // so index 1 gives 10 seconds and moves to 2. Index 2 gives 30 and stays there.
    const Case cases[] = {
        {"first attempt", 0, std::nullopt, false, 0, 0, std::nullopt},
        {"first attempt, nothing opened", 0, std::nullopt, true, 0, 1, std::nullopt},
        {"second attempt", 1, std::nullopt, false, 1, 1, std::nullopt},
        {"second attempt, nothing opened", 1, std::nullopt, true, 1, 1, std::nullopt},
        {"third attempt", 2, std::nullopt, false, 3, 3, std::nullopt},
        {"third attempt, nothing opened", 2, std::nullopt, true, 3, 1, std::nullopt},
        {"three attempts enter the slow schedule", 3, std::nullopt, false, std::nullopt, 5, 1},
        {"many attempts enter it too", 7, std::nullopt, true, std::nullopt, 5, 1},
        {"slow schedule start", 0, 0, false, std::nullopt, 5, 1},
        {"slow schedule second step", 4, 1, true, std::nullopt, 10, 2},
        {"slow schedule stays at its last step", 5, 2, false, std::nullopt, 30, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneRecovery recovery;
        recovery.attempts = c.attempts;
        recovery.rareRetryIndex = c.rareIndex;
        // Read before nextDelay, which may set rareRetryIndex. Once that index is set there is no
        // fast delay, even with 0 attempts, as the "slow schedule start" row shows.
        const auto fast = recovery.fastAttemptDelay();
        // Fatal on a mismatch, since the comparison below dereferences both optionals.
        ASSERT_EQ(fast.has_value(), c.fastSeconds.has_value());
        if (fast) {
            EXPECT_EQ(*fast, HostClock::fromSeconds(*c.fastSeconds));
        }
        EXPECT_EQ(recovery.nextDelay(c.preflightFailed), HostClock::fromSeconds(c.delaySeconds));
        EXPECT_EQ(recovery.rareRetryIndex, c.indexAfter);
        // nextDelay moves the slow index but leaves the attempt count alone; counting attempts is
        // up to its caller.
        EXPECT_EQ(recovery.attempts, c.attempts);
    }
}

// Steps the clock to one tick before each due time and then onto it, so a retry that is too early
// fails as surely as one that is too late. No fallback microphone is set here, so the third
// failure leads into the slow schedule.
TEST_F(RecordingControllerTest, AMicrophoneThatKeepsFailingIsRetriedOnTheSchedule) {
    // Seconds from each failed attempt to the next one.
    const double delays[] = {1, 3, 5, 10, 30, 30};
    // One source more than there are delays: the immediate attempt uses the first, and the six
    // delays use the other six.
    for (std::size_t n = 0; n <= std::size(delays); ++n) {
        platform->laterMicrophones.push_back(failingMicrophone("input busy"));
    }
    controller->start(id, RecordingOrigin::manual);
    microphone()->reportUnexpectedStop("unplugged");

    // The first attempt opens at once.
    platform->waitForMicrophoneRequests(2);
    // The line is written after the next attempt has been scheduled. Moving the clock before it
    // appears could shift the time from which the next delay is counted.
    waitForLogLines(attemptLine(1));
    EXPECT_EQ(attemptLines(1, "unavailable"), 1u);
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::unavailable));
    for (std::size_t step = 0; step < std::size(delays); ++step) {
        // Generation 1 was the immediate attempt, so step 0 is generation 2. The original
        // microphone is request 1, which puts the request count one above the generation: 3
        // requests once generation 2 has been tried.
        const auto generation = static_cast<std::int64_t>(step) + 2;
        SCOPED_TRACE("attempt " + std::to_string(generation));
        // The clock moves only when the test moves it, so it still shows the moment of the last
        // failure.
        const HostTime failedAt = platform->clock.now();
        const HostTime due = failedAt + HostClock::fromSeconds(delays[step]);
        // One tick short of the due time. Waiting for a whole tick gives an early attempt the
        // chance to show up before the requests are counted.
        platform->clock.set(due - 1);
        awaitWholeTick();
        ASSERT_EQ(platform->microphoneRequestCount(), step + 2);
        platform->clock.set(due);
        platform->waitForMicrophoneRequests(step + 3);
        waitForLogLines(attemptLine(generation));
        EXPECT_EQ(attemptLines(generation, "unavailable"), 1u);
    }
    controller->stop(id);
    // `unavailable` once for the whole loss.
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

// Both cases lose the microphone twice and differ in how long the first replacement ran. After 10
// seconds the next loss is answered without delay; after 9.9 seconds it counts as a continuation
// and waits for the second attempt's delay.
TEST_F(RecordingControllerTest, TenSecondsOfGapFreeAudioPutTheNextLossBackAtTheFirstAttempt) {
    struct Case {
        const char* name;
        double stableSeconds;
        bool immediate;
    };
    const Case cases[] = {
        {"stable for ten seconds", 10, true},
        {"not yet stable", 9.9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A platform of its own: the previous case's replacement may still be opening.
        platform = std::make_shared<SubstitutePlatform>();
        const auto recovered = std::make_shared<SubstituteCaptureSource>();
        const auto next = std::make_shared<SubstituteCaptureSource>();
        platform->laterMicrophones = {recovered, next};
        // The lambda captures a copy of the pointer, so this controller keeps its own platform
        // after the fixture's member is replaced for the next case. The platform therefore has to
        // be assigned first.
        controller = RecordingController::make(
            outputPathFor, [platform = platform] { return makeDependencies(platform); });
        controller->start(id, RecordingOrigin::manual);
        microphone()->reportUnexpectedStop("unplugged");
        platform->waitForMicrophoneRequests(2);

        // The replacement delivers gap-free audio in 50 ms chunks.
        const auto chunks = static_cast<int>(std::lround(c.stableSeconds * 20));
        for (int chunk = 0; chunk < chunks; ++chunk) {
            recovered->deliver(secondsAfterStart(chunk * 0.05), 48000, constant(0.5f, 2400));
        }
        EXPECT_EQ(nextEvent(),
                  RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::recovered));
        // The audio has to be consumed before the loss, since the stable stretch is made up of
        // these chunks.
        recovered->waitUntilDrained();
        platform->clock.set(secondsAfterStart(c.stableSeconds));
        recovered->reportUnexpectedStop("unplugged again");

        if (c.immediate) {
            // The clock stands still here, so a third request can come only from a delay of zero.
            // The next event is then `recovered`, with no `unavailable` before it.
            platform->waitForMicrophoneRequests(3);
            next->deliver(platform->clock.now(), 48000, constant(0.5f, 480));
            EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(id, RecordingSource::microphone,
                                                                Status::recovered));
        } else {
            // The table continues: the second attempt waits a second, and the channel is
            // reported unavailable at once.
            EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(id, RecordingSource::microphone,
                                                                Status::unavailable));
            EXPECT_EQ(platform->microphoneRequestCount(), 2u);
            // The attempt that opened the first replacement still counts, so the next delay is the
            // second one in the table, one second.
            platform->clock.advance(oneSecond);
            platform->waitForMicrophoneRequests(3);
        }
        controller->stop(id);
    }
}

// Follows the choice of device through eight requests: the original default input, three failed
// defaults, three tries on the built-in microphone, and the default again.
TEST_F(RecordingControllerTest, AfterThreeFailuresTheBuiltInMicrophoneIsTriedThenTheDefaultAgain) {
    constexpr AudioObjectID builtInID = 42;
    platform->fallbackMicrophoneID = builtInID;
    const auto builtIn = std::make_shared<SubstituteCaptureSource>();
    // Handed out in this order, for requests 2 to 8. The fourth entry is the built-in microphone
    // that opens; the two after it are further tries on the same device.
    platform->laterMicrophones = {
        failingMicrophone("default input busy"), failingMicrophone("default input busy"),
        failingMicrophone("default input busy"), builtIn,
        failingMicrophone("built-in busy"),      failingMicrophone("built-in busy"),
        failingMicrophone("default input busy")};
    controller->start(id, RecordingOrigin::manual);
    microphone()->reportUnexpectedStop("unplugged");
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::unavailable));
    platform->clock.advance(oneSecond);
    platform->waitForMicrophoneRequests(3);
    waitForLogLines(attemptLine(2));
    // Request 4 falls due now and fails. Request 5 follows without another move of the clock, so
    // the wait below covers both.
    platform->clock.advance(3 * oneSecond);

    // The third failure switches to the built-in microphone, which opens at once.
    platform->waitForMicrophoneRequests(5);
    EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(id, RecordingSource::microphone,
                                                        Status::builtInMicrophoneFallback));
    // The reason is the error of the last failed attempt on the default input, not the "unplugged"
    // that began the loss.
    EXPECT_EQ(waitForLogLines("switching to built-in microphone device=42 reason=default "
                              "input busy")
                  .size(),
              1u);
    builtIn->deliver(platform->clock.now(), 48000, constant(0.5f, 480));
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::recovered));

    // The built-in microphone fails in turn: its third failure goes back to the default input
    // for good.
    builtIn->reportUnexpectedStop("built-in gone");
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::unavailable));
    // Opening the built-in microphone was its first attempt, and it was lost long before ten
    // stable seconds. The next delays are therefore 1 and 3 seconds, for generations 5 and 6.
    platform->clock.advance(oneSecond);
    platform->waitForMicrophoneRequests(6);
    waitForLogLines(attemptLine(5));
    platform->clock.advance(3 * oneSecond);
    EXPECT_EQ(nextEvent(), RecordingEvent::sourceStatus(id, RecordingSource::microphone,
                                                        Status::systemMicrophoneSelected));
    waitForLogLines(attemptLine(6));
    // After the switch back to the default input, the next attempt comes at the first slow step,
    // five seconds later.
    platform->clock.advance(5 * oneSecond);
    platform->waitForMicrophoneRequests(8);

    controller->stop(id);
    // Copied under the platform's lock, so the comparison works on a list that cannot change
    // meanwhile.
    const auto requests = platform->locked([&] { return platform->microphoneRequests; });
    const std::optional<AudioObjectID> none;
    EXPECT_EQ(requests, (std::vector<std::optional<AudioObjectID>>{
                            none, none, none, none, builtInID, builtInID, builtInID, none}));
    EXPECT_TRUE(eventsUntilTheEnd().empty());
}

// A platform microphone as the controller sees it: lifecycle flags that follow the substitute,
// the device it opened, its capture format and its preparation progress.
class PlatformMicrophone final : public SubstituteCaptureSource, public MicrophoneSourceState {
  public:
    explicit PlatformMicrophone(AudioObjectID inputDevice) : inputDevice_(inputDevice) {}

    bool isPrepared() const override { return SubstituteCaptureSource::isPrepared(); }
    bool isVoiceProcessingEnabled() const override { return false; }
    bool isTapInstalled() const override { return SubstituteCaptureSource::isPrepared(); }
    bool isEngineStarted() const override { return isStarted(); }
    AudioObjectID inputDeviceID() const override { return inputDevice_; }
    std::optional<CaptureFormat> preparedCaptureFormat() const override {
        return CaptureFormat{44100, 2, 0x6C70636D, 9, 1024, 22050};
    }
    std::shared_ptr<const std::atomic<std::uint8_t>> preparationProgress() const override {
        return progress_;
    }
    void advance(PreparationStep step) { progress_->store(static_cast<std::uint8_t>(step)); }

  private:
    const AudioObjectID inputDevice_;
    const std::shared_ptr<std::atomic<std::uint8_t>> progress_ =
        std::make_shared<std::atomic<std::uint8_t>>(0);
};

// The replacement is held inside `prepare` with its progress set by hand. The test then checks
// both sides of the ten-second deadline, and that passing it logs once.
TEST_F(RecordingControllerTest, AReplacementStuckInPrepareLogsOneDeadlineLineNamingTheStep) {
    const auto stuck = std::make_shared<PlatformMicrophone>(9);
    stuck->holdPrepare();
    stuck->advance(PreparationStep::deviceBinding);
    platform->laterMicrophones = {stuck};
    controller->start(id, RecordingOrigin::manual);
    microphone()->reportUnexpectedStop("unplugged");
    // The opening must be under way before the clock moves, so that its wait starts at the current
    // time and the line reports exactly 10000 ms.
    stuck->waitUntilPrepareEntered();

    const std::string line =
        "source recovery opening deadline reached recordingID=" + id.uuidString() +
        " source=microphone generation=1 stage=preparing "
        "step=deviceBinding waitedMs=10000.000000";
    platform->clock.advance(RecordingController::sourceStartTimeout - 1);
    awaitWholeTick();
    EXPECT_TRUE(logLinesContaining("opening deadline reached").empty());
    platform->clock.advance(1);
    EXPECT_EQ(waitForLogLines(line).size(), 1u);
    // Another second past the deadline would bring out a repeated line; the count after the stop
    // must still be 1.
    platform->clock.advance(oneSecond);
    awaitWholeTick();
    controller->stop(id);
    EXPECT_EQ(logLinesContaining("opening deadline reached").size(), 1u);

    // Released once the recording ended, the replacement finds no recovery and is stopped.
    stuck->releasePrepare();
    stuck->waitUntilStopped();
    EXPECT_FALSE(stuck->hasHandler());
}

TEST_F(RecordingControllerTest, TheMicrophoneStopLineDescribesTheLostInput) {
    AudioDeviceMonitorAPI api;
    // The default device is 5 while the microphone opened device 9. Name and input rate must
    // therefore come from 9, and the output rate from 5.
    api.defaultDevice = [](std::uint32_t) -> AudioObjectID { return 5; };
    api.transportType = [](AudioObjectID) -> std::uint32_t { return AudioTransport::usb; };
    api.describeDeviceFields = [](AudioObjectID device) {
        using StringField = AudioEnvironmentSnapshot::Field<std::string>;
        using RateField = AudioEnvironmentSnapshot::Field<double>;
        return AudioDeviceMonitorAPI::DescriptionFields{
            StringField::unavailable("not read"),
            StringField::value("Headset " + std::to_string(device)),
            device == 5 ? RateField::value(44100) : RateField::value(48000),
            AudioEnvironmentSnapshot::Field<bool>::unavailable("not read"),
        };
    };
    struct Case {
        const char* name;
        bool platformMicrophone;
        bool withAPI;
        std::string fields;
    };
    // The two spaces after "transport=usb" are part of the expected text; collapsing them would
    // break the match.
    const Case cases[] = {
        {"platform microphone", true, true,
         "generation=0 route=system default inputID=9 name=\"Headset 9\" transport=usb  "
         "inputNominalHz=48000.000000 outputNominalHz=44100.000000 tapHz=44100.000000 "
         "tapChannels=2 reason=unplugged"},
        {"nothing known", false, false,
         "generation=0 route=system default inputID=unknown name=unknown transport=unknown "
         "inputNominalHz=unknown outputNominalHz=unknown tapHz=unknown tapChannels=unknown "
         "reason=unplugged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A platform of its own: the previous case's replacement may still be opening.
        platform = std::make_shared<SubstitutePlatform>();
        // Set before the controller starts, so that the lost source is generation 0 and exposes
        // its state. The plain substitute in the other case does not implement
        // MicrophoneSourceState, and without a device API either the fields read "unknown".
        if (c.platformMicrophone) platform->microphone = std::make_shared<PlatformMicrophone>(9);
        platform->laterMicrophones = {std::make_shared<SubstituteCaptureSource>()};
        platform->deviceAPI = c.withAPI ? std::optional(api) : std::nullopt;
        controller = RecordingController::make(
            outputPathFor, [platform = platform] { return makeDependencies(platform); });
        // A new identifier for each case keeps the search from finding the line of the case
        // before.
        const UUID recordingID;
        controller->start(recordingID, RecordingOrigin::manual);
        microphone()->reportUnexpectedStop("unplugged");
        const auto lines = waitForLogLines(
            "microphone stopped recordingID=" + recordingID.uuidString() + " " + c.fields);
        EXPECT_EQ(lines.size(), 1u);
        controller->stop(recordingID);
    }
}

TEST_F(RecordingControllerTest, AnUnavailableInputDelaysTheReplacementWithoutCountingAnAttempt) {
    platform->laterMicrophones = {std::make_shared<SubstituteCaptureSource>()};
    controller->start(id, RecordingOrigin::manual);
    // Changed after the start, so the recording begins with a usable input and only the recovery's
    // check sees the refusal. `locked` passes on the lambda's result, hence the unused 0.
    platform->locked([&] {
        platform->defaultInput = {false, 7, "input muted by policy"};
        return 0;
    });
    microphone()->reportUnexpectedStop("unplugged");
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::unavailable));
    EXPECT_EQ(waitForLogLines("source recovery D6 available=false device=7 durationMs=0.000000 "
                              "error=input muted by policy")
                  .size(),
              1u);
    // The generation stays 0 because no replacement was opened, and the durations are zero because
    // the clock has not moved.
    EXPECT_EQ(logLinesContaining("source recovery source=microphone generation=0 "
                                 "reason=unplugged stopMs=0.000000 d6Ms=0.000000 "
                                 "prepareMs=0.000000 startMs=0.000000 overflowDelta=0 "
                                 "result=unavailable error=input muted by policy")
                  .size(),
              1u);

    // Checked again every second while the input stays away; nothing is opened.
    for (int check = 2; check <= 4; ++check) {
        platform->clock.advance(oneSecond);
        EXPECT_EQ(waitForLogLines("result=unavailable error=input muted by policy", check).size(),
                  static_cast<std::size_t>(check));
    }
    EXPECT_EQ(logLinesContaining("source recovery D6 available=false").size(), 4u);
    EXPECT_EQ(platform->microphoneRequestCount(), 1u);
    platform->locked([&] {
        platform->defaultInput = {true, 7, std::nullopt};
        return 0;
    });
    // The input's return is noticed at the next one-second check, which then opens the
    // replacement.
    platform->clock.advance(oneSecond);
    platform->waitForMicrophoneRequests(2);
    controller->stop(id);
}

// A microphone that comes back is opened within a tenth of a second of its return, not at
// the schedule's next step a second later: the user's first words after it count.
TEST_F(RecordingControllerTest, AnInputThatComesBackIsOpenedAtOnceNotAtTheNextStep) {
    platform->laterMicrophones = {std::make_shared<SubstituteCaptureSource>()};
    controller->start(id, RecordingOrigin::manual);
    platform->locked([&] {
        platform->defaultInput = {false, std::nullopt, "no default input"};
        return 0;
    });
    microphone()->reportUnexpectedStop("unplugged");
    EXPECT_EQ(nextEvent(),
              RecordingEvent::sourceStatus(id, RecordingSource::microphone, Status::unavailable));
    waitForLogLines("result=unavailable error=no default input");

    const HostTime tenth = HostClock::fromNanos(100'000'000);
    platform->clock.advance(2 * tenth);
    awaitWholeTick();
    EXPECT_EQ(platform->microphoneRequestCount(), 1u) << "nothing to open while it is away";
    platform->locked([&] {
        platform->defaultInput = {true, 9, std::nullopt};
        return 0;
    });
    platform->clock.advance(tenth);
    platform->waitForMicrophoneRequests(2);
    EXPECT_EQ(logLinesContaining("source recovery D6 available=true device=9").size(), 1u);
    controller->stop(id);
}

}  // namespace
}  // namespace talmeric::testing
