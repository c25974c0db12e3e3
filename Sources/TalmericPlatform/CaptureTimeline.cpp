#include "TalmericPlatform/CaptureTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "TalmericPlatform/Assert.hpp"

namespace talmeric {

namespace {

// The envelope's four parts while acquiring: a stretch of readings agrees when the lower
// quartile of each part does.
constexpr std::size_t agreementParts = 4;
// How fast the running estimate of the envelope's jitter follows, per reading; it never
// falls below the floor, so that very clean readings keep the loop's bandwidth sane.
constexpr double spreadSmoothing = 0.05;
constexpr double minimumSpreadNanos = 20'000;
// The distance of the lower quartile from the lowest reading, times this, estimates the
// envelope's jitter.
constexpr double quartileToSpread = 1.5;
// A jump must stand this many standard errors of the recent envelope clear of the line.
constexpr double jumpStandardErrors = 6;
// The recent readings that can show a jump: those of this much audio, at least this many.
constexpr double jumpSpanSeconds = 0.3;
constexpr std::size_t minimumJumpReadings = 4;
constexpr std::size_t minimumEnvelopeReadings = 3;
// How long readings must stay away from the line on one side, in audio, before the line
// jumps after them.
constexpr double jumpWaitSeconds = 2;
// The most an envelope's error counts for in the loop, either way: a loop that acts on
// little more than the error's sign, once it is larger, follows the middle of the
// readings' run and not the runs that a busy machine puts away from it.
constexpr double maximumLoopErrorNanos = 250'000;
// The loop stays stable however sparse readings are: its bandwidth times the time between
// two readings stays below this.
constexpr double maximumBandwidthStep = 0.5;
// Time between two readings that the loop counts at most: a stream that delivered nothing
// for a while must not be corrected for all of it at once.
constexpr double maximumReadingIntervalSeconds = 2;

}  // namespace

CaptureTimeline::Readings::Readings(std::size_t size)
    : values(new double[size]()), frames(new std::int64_t[size]()), capacity(size) {}

void CaptureTimeline::Readings::push(double value, std::int64_t frame) noexcept {
    values[next] = value;
    frames[next] = frame;
    next = next + 1 == capacity ? 0 : next + 1;
    if (count < capacity) ++count;
}

double CaptureTimeline::Readings::newest(std::size_t i) const noexcept {
    return values[(next + capacity - 1 - i) % capacity];
}

std::int64_t CaptureTimeline::Readings::newestFrame(std::size_t i) const noexcept {
    return frames[(next + capacity - 1 - i) % capacity];
}

std::size_t CaptureTimeline::Readings::newestSpanning(std::int64_t span) const noexcept {
    if (count == 0) return 0;
    const std::int64_t newestFrame0 = newestFrame(0);
    for (std::size_t i = 1; i < count; ++i) {
        if (newestFrame0 - newestFrame(i) >= span) return i + 1;
    }
    return 0;
}

CaptureTimeline::CaptureTimeline(double sampleRate) : CaptureTimeline(sampleRate, Parameters{}) {}

CaptureTimeline::CaptureTimeline(double sampleRate, Parameters parameters)
    : nanosPerFrame_(1e9 / sampleRate),
      parameters_(parameters),
      agreementSpanFrames_(std::llround(parameters.agreementSpanSeconds * sampleRate)),
      settleFrames_(std::llround(parameters.settleSeconds * sampleRate)),
      jumpSpanFrames_(std::llround(jumpSpanSeconds * sampleRate)),
      jumpWaitFrames_(std::llround(jumpWaitSeconds * sampleRate)),
      envelopeFrames_(std::llround(parameters.envelopeSeconds * sampleRate)),
      window_(parameters.windowSize),
      recent_(parameters.recentSize),
      scratch_(new double[std::max(parameters.windowSize, parameters.recentSize)]()) {
    TALMERIC_ASSERT(sampleRate > 0 && std::isfinite(sampleRate), "capture rate must be positive");
    TALMERIC_ASSERT(parameters.agreementCount >= agreementParts &&
                        parameters.agreementCount <= parameters.windowSize &&
                        parameters.recentSize >= minimumJumpReadings,
                    "timeline windows must hold their readings");
}

void CaptureTimeline::reset() noexcept {
    window_.clear();
    recent_.clear();
    hasBase_ = false;
    settled_ = false;
    readingsSinceAnchor_ = 0;
    awaySinceFrame_ = -1;
}

double CaptureTimeline::median(const Readings& readings, std::size_t newestCount) const noexcept {
    const std::size_t count = std::min(newestCount, readings.count);
    for (std::size_t i = 0; i < count; ++i) scratch_[i] = readings.newest(i);
    double* const middle = scratch_.get() + count / 2;
    std::nth_element(scratch_.get(), middle, scratch_.get() + count);
    return *middle;
}

double CaptureTimeline::lowerQuartile(double* values, std::size_t count) noexcept {
    double* const quartile = values + count / 4;
    std::nth_element(values, quartile, values + count);
    return *quartile;
}

void CaptureTimeline::observe(std::int64_t frame, HostTime captureHostTime) noexcept {
    if (!hasBase_) {
        hasBase_ = true;
        base_ = captureHostTime;
    }
    const double time = static_cast<double>(captureHostTime) - static_cast<double>(base_);
    if (settled_) {
        track(time, frame);
    } else {
        acquire(time - static_cast<double>(frame) * nanosPerFrame_, frame);
    }
}

// --- Acquisition ---------------------------------------------------------------------------

void CaptureTimeline::acquire(double offset, std::int64_t frame) noexcept {
    window_.push(offset, frame);
    // Until it locks, the line is the median of what there is: provisional, but already
    // robust against a minority of garbage readings.
    provisionalOffset_ = median(window_, window_.count);
    const std::size_t spanning = window_.newestSpanning(agreementSpanFrames_);
    if (spanning != 0) {
        if (const auto agreed = agreeingEnvelope(std::max(parameters_.agreementCount, spanning))) {
            lockOn(*agreed, frame);
            return;
        }
    }
    if (window_.newestSpanning(settleFrames_) != 0 || window_.isFull()) {
        const std::size_t newerHalf = window_.newestSpanning(settleFrames_ / 2);
        lockOn(envelope(window_, newerHalf != 0 ? newerHalf : window_.count), frame);
    }
}

bool CaptureTimeline::settleOnReadingsSoFar() noexcept {
    if (settled_) return true;
    if (window_.count == 0) return false;
    const std::size_t newerHalf = window_.newestSpanning(settleFrames_ / 2);
    lockOn(envelope(window_, newerHalf != 0 ? newerHalf : window_.count), window_.newestFrame(0));
    return true;
}

double CaptureTimeline::envelope(const Readings& readings, std::size_t count) const noexcept {
    count = std::min(count, readings.count);
    for (std::size_t i = 0; i < count; ++i) scratch_[i] = readings.newest(i);
    return lowerQuartile(scratch_.get(), count);
}

// A short run of agreeing readings proves nothing: readings taken from one stale timing
// report agree perfectly, and a fresh connection's first reports can be hundreds of
// milliseconds off for a while. So the envelope of a whole stretch of audio must agree with
// itself, part by part.
std::optional<double> CaptureTimeline::agreeingEnvelope(std::size_t count) const noexcept {
    if (window_.count < count) return std::nullopt;
    const std::int64_t newestFrame = window_.newestFrame(0);
    const std::int64_t oldestFrame = window_.newestFrame(count - 1);
    const double partFrames = static_cast<double>(newestFrame - oldestFrame + 1) / agreementParts;
    double parts[agreementParts];
    for (std::size_t part = 0; part < agreementParts; ++part) {
        std::size_t inPart = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto position = static_cast<std::size_t>(
                static_cast<double>(window_.newestFrame(i) - oldestFrame) / partFrames);
            if (std::min(position, agreementParts - 1) == part) {
                scratch_[inPart++] = window_.newest(i);
            }
        }
        if (inPart == 0) return std::nullopt;
        parts[part] = lowerQuartile(scratch_.get(), inPart);
    }
    const auto [low, high] = std::minmax_element(parts, parts + agreementParts);
    if (*high - *low > parameters_.agreementSeconds * 1e9) return std::nullopt;
    // The newest part: the line starts where the stream is now.
    return parts[agreementParts - 1];
}

// The line starts at `offset` with the nominal period; older readings (the garbage of a
// fresh connection) never count.
void CaptureTimeline::lockOn(double offset, std::int64_t frame) noexcept {
    lineFrame_ = frame;
    lineTime_ = offset + static_cast<double>(frame) * nanosPerFrame_;
    period_ = nanosPerFrame_;
    rateDeviation_ = 0;
    lockFrame_ = frame;
    lastUsedFrame_ = frame;
    spreadNanos_ = minimumSpreadNanos;
    window_.clear();
    recent_.clear();
    readingsSinceAnchor_ = 0;
    awaySinceFrame_ = -1;
    settled_ = true;
}

// --- Tracking --------------------------------------------------------------------------------

double CaptureTimeline::lineAt(std::int64_t frame) const noexcept {
    return lineTime_ + static_cast<double>(frame - lineFrame_) * period_;
}

std::optional<double> CaptureTimeline::recentEnvelope(std::int64_t frames, std::size_t minimum,
                                                      double* spread) const noexcept {
    const std::size_t spanning = recent_.newestSpanning(frames);
    const std::size_t count =
        std::min(recent_.count, std::max(minimum, spanning != 0 ? spanning : recent_.count));
    if (count < minimum || readingsSinceAnchor_ < count) return std::nullopt;
    double lowest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        scratch_[i] = recent_.newest(i) - lineAt(recent_.newestFrame(i));
        lowest = i == 0 ? scratch_[i] : std::min(lowest, scratch_[i]);
    }
    const double quartile = lowerQuartile(scratch_.get(), count);
    if (spread) *spread = quartile - lowest;
    return quartile;
}

void CaptureTimeline::track(double time, std::int64_t frame) noexcept {
    recent_.push(time, frame);
    ++readingsSinceAnchor_;
    if (followJump(frame)) return;
    double spread = 0;
    const auto error = recentEnvelope(envelopeFrames_, minimumEnvelopeReadings, &spread);
    if (!error) return;
    worstErrorNanos_ = std::max(worstErrorNanos_, std::abs(*error));
    spreadNanos_ += spreadSmoothing * (quartileToSpread * spread - spreadNanos_);
    spreadNanos_ = std::max(spreadNanos_, minimumSpreadNanos);

    const double interval =
        std::min(maximumReadingIntervalSeconds,
                 static_cast<double>(frame - lastUsedFrame_) * nanosPerFrame_ / 1e9);
    lastUsedFrame_ = frame;
    if (interval <= 0) return;
    // The bandwidth narrows from the lock's to the final one as audio passes; noisy readings
    // narrow it further, so that the proportional part alone swings the period by no more
    // than its bound for an envelope of ordinary jitter.
    const double lockedSeconds = static_cast<double>(frame - lockFrame_) * nanosPerFrame_ / 1e9;
    const double bandwidth =
        parameters_.bandwidthHz + (parameters_.lockBandwidthHz - parameters_.bandwidthHz) *
                                      std::exp(-lockedSeconds / parameters_.narrowingSeconds);
    const double limit = parameters_.maximumRateDeviation;
    const double omega =
        std::min({2 * std::numbers::pi * bandwidth, maximumBandwidthStep / interval,
                  limit / (std::numbers::sqrt2 * spreadNanos_ / 1e9)});

    // A critically damped second-order loop on the period: the integral part is the clock's
    // rate, the proportional part steers the line back onto the envelope. The line is
    // re-based where the reading falls, so the offset itself never moves.
    // A busy machine moves a stream's readings away from the line for a while, late and
    // early alike: an envelope moves the loop no further than one a quarter of a
    // millisecond away would, so that such a while cannot wind its rate up.
    const double errorSeconds =
        std::clamp(*error, -maximumLoopErrorNanos, maximumLoopErrorNanos) / 1e9;
    rateDeviation_ =
        std::clamp(rateDeviation_ + omega * omega * errorSeconds * interval, -limit, limit);
    const double deviation =
        std::clamp(rateDeviation_ + std::numbers::sqrt2 * omega * errorSeconds, -limit, limit);
    lineTime_ = lineAt(frame);
    lineFrame_ = frame;
    period_ = nanosPerFrame_ * (1 + deviation);
}

// A jump: the recent readings' envelope as a whole moved away from the line (frames lost
// without notice, a clock that restarted). The line moves onto it at once, in one step, and
// keeps its period. The threshold grows with the envelope's jitter, so that noisy readings
// never pass for a jump.
bool CaptureTimeline::followJump(std::int64_t frame) noexcept {
    const auto notAJump = [this] {
        awaySinceFrame_ = -1;
        return false;
    };
    // Only readings of a whole span tell a jump from a few late ones in a row.
    if (recent_.newestSpanning(jumpSpanFrames_) == 0) return notAJump();
    const auto distance = recentEnvelope(jumpSpanFrames_, minimumJumpReadings);
    if (!distance || std::abs(*distance) <= parameters_.jumpSeconds * 1e9) return notAJump();
    const std::size_t spanning = recent_.newestSpanning(jumpSpanFrames_);
    const auto count = static_cast<double>(std::max(minimumJumpReadings, spanning));
    if (std::abs(*distance) <= jumpStandardErrors * spreadNanos_ / std::sqrt(count)) {
        return notAJump();
    }
    // Readings that stand away may be a busy machine's, which kept the reading thread (late)
    // or the server's own threads (early or late) from running for a while: the line follows
    // them only once they have stayed on one side for `jumpWaitSeconds` of audio (frames lost
    // without notice, a clock that restarted, stay away for good).
    const int side = *distance > 0 ? 1 : -1;
    if (awaySinceFrame_ < 0 || awaySide_ != side) {
        awaySinceFrame_ = frame;
        awaySide_ = side;
        rateBeforeAway_ = rateDeviation_;
    }
    if (frame - awaySinceFrame_ < jumpWaitFrames_) return false;
    // What the loop made of the readings meanwhile was not the clock's rate.
    rateDeviation_ = rateBeforeAway_;
    period_ = nanosPerFrame_ * (1 + rateDeviation_);
    awaySinceFrame_ = -1;

    // The line moves onto the readings on the far side only: a mix of both sides would put
    // it at the edge of the new readings.
    std::size_t farSide = 0;
    for (std::size_t i = 0; i < recent_.count; ++i) {
        const double error = recent_.newest(i) - lineAt(recent_.newestFrame(i));
        if (std::abs(error - *distance) < std::abs(error)) scratch_[farSide++] = error;
    }
    const double step = farSide > 0 ? lowerQuartile(scratch_.get(), farSide) : *distance;
    worstErrorNanos_ = std::max(worstErrorNanos_, std::abs(step));
    lineTime_ = lineAt(frame) + step;
    lineFrame_ = frame;
    lastUsedFrame_ = frame;
    recent_.clear();
    readingsSinceAnchor_ = 0;
    ++jumpCount_;
    return true;
}

std::optional<HostTime> CaptureTimeline::hostTime(std::int64_t frame) const noexcept {
    if (!hasBase_) return std::nullopt;
    const double relative =
        settled_ ? lineAt(frame) : provisionalOffset_ + static_cast<double>(frame) * nanosPerFrame_;
    const double time = static_cast<double>(base_) + relative;
    if (!(time > 0)) return HostTime{0};
    return static_cast<HostTime>(std::llround(time));
}

}  // namespace talmeric
