#include "TalmericPlatform/CaptureTimeline.hpp"

#include <algorithm>
#include <cmath>

#include "TalmericPlatform/Assert.hpp"

namespace talmeric {

namespace {

// The median absolute deviation times this is the standard deviation of normal noise.
constexpr double madToDeviation = 1.4826;
// A jump must stand this many standard errors of the recent median clear of the anchor.
constexpr double jumpStandardErrors = 6;
// The recent readings that can show a jump: those of this much audio, at least this many.
constexpr double jumpSpanSeconds = 0.3;
constexpr std::size_t minimumJumpReadings = 4;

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
      windowFrames_(std::llround(parameters.windowSeconds * sampleRate)),
      jumpSpanFrames_(std::llround(jumpSpanSeconds * sampleRate)),
      window_(parameters.windowSize),
      recent_(parameters.recentSize),
      scratch_(new double[parameters.windowSize]()),
      frameScratch_(new std::int64_t[parameters.windowSize]()) {
    TALMERIC_ASSERT(sampleRate > 0 && std::isfinite(sampleRate), "capture rate must be positive");
    TALMERIC_ASSERT(parameters.agreementCount >= 1 &&
                        parameters.agreementCount <= parameters.recentSize &&
                        parameters.recentSize <= parameters.windowSize,
                    "timeline windows must nest");
}

void CaptureTimeline::reset() noexcept {
    window_.clear();
    recent_.clear();
    hasBase_ = false;
    settled_ = false;
    correcting_ = false;
    readingsSinceAnchor_ = 0;
}

double CaptureTimeline::median(const Readings& readings, std::size_t newestCount) const noexcept {
    const std::size_t count = std::min(newestCount, readings.count);
    for (std::size_t i = 0; i < count; ++i) scratch_[i] = readings.newest(i);
    double* const middle = scratch_.get() + count / 2;
    std::nth_element(scratch_.get(), middle, scratch_.get() + count);
    return *middle;
}

double CaptureTimeline::windowSpread() const noexcept {
    const std::size_t count = window_.count;
    for (std::size_t i = 0; i < count; ++i) scratch_[i] = std::abs(window_.newest(i) - anchor_);
    double* const middle = scratch_.get() + count / 2;
    std::nth_element(scratch_.get(), middle, scratch_.get() + count);
    return *middle * madToDeviation;
}

bool CaptureTimeline::newestAgree() const noexcept {
    const std::size_t spanning = window_.newestSpanning(agreementSpanFrames_);
    const std::size_t agreement = std::max(parameters_.agreementCount, spanning);
    if (spanning == 0 || window_.count < agreement) return false;
    double low = window_.newest(0);
    double high = low;
    for (std::size_t i = 1; i < agreement; ++i) {
        low = std::min(low, window_.newest(i));
        high = std::max(high, window_.newest(i));
    }
    return high - low <= parameters_.agreementSeconds * 1e9;
}

// The anchor becomes the median of the newest readings, and the window restarts from them:
// older readings (the garbage of a fresh connection) never count again.
void CaptureTimeline::settleOn(std::size_t newestCount) noexcept {
    const std::size_t count = std::min(newestCount, window_.count);
    anchor_ = median(window_, count);
    for (std::size_t i = 0; i < count; ++i) {
        scratch_[i] = window_.newest(count - 1 - i);
        frameScratch_[i] = window_.newestFrame(count - 1 - i);
    }
    window_.clear();
    for (std::size_t i = 0; i < count; ++i) window_.push(scratch_[i], frameScratch_[i]);
    settled_ = true;
    correcting_ = false;
    readingsSinceAnchor_ = 0;
}

void CaptureTimeline::observe(std::int64_t frame, HostTime captureHostTime) noexcept {
    if (!hasBase_) {
        hasBase_ = true;
        base_ = captureHostTime;
    }
    const double offset = (static_cast<double>(captureHostTime) - static_cast<double>(base_)) -
                          static_cast<double>(frame) * nanosPerFrame_;
    window_.push(offset, frame);
    recent_.push(offset, frame);

    if (!settled_) {
        // Until it settles, the anchor is the median of what there is: provisional, but
        // already robust against a minority of garbage readings.
        anchor_ = median(window_, window_.count);
        if (newestAgree()) {
            settleOn(
                std::max(parameters_.agreementCount, window_.newestSpanning(agreementSpanFrames_)));
        } else if (window_.newestSpanning(settleFrames_) != 0 || window_.isFull()) {
            const std::size_t newerHalf = window_.newestSpanning(settleFrames_ / 2);
            settleOn(newerHalf != 0 ? newerHalf : window_.count);
        }
        return;
    }
    ++readingsSinceAnchor_;
    if (followJump()) return;
    follow(frame);
}

// A jump: the recent readings as a whole moved away (frames lost without notice, a clock
// that restarted). The window still holds the old timing, so the anchor moves at once to the
// readings on the far side. The threshold grows with the window's jitter, so that noisy
// readings never pass for a jump.
bool CaptureTimeline::followJump() noexcept {
    // The newest readings of the last 0.3 s of audio, or of the last few reads when reads are
    // further apart, so that a jump is caught as soon in sparse readings as in dense ones.
    const std::size_t spanning = recent_.newestSpanning(jumpSpanFrames_);
    const std::size_t count = std::min(
        recent_.count, std::max(minimumJumpReadings, spanning != 0 ? spanning : recent_.count));
    if (readingsSinceAnchor_ < count || count < minimumJumpReadings) return false;
    const double recentMedian = median(recent_, count);
    const double distance = std::abs(recentMedian - anchor_);
    if (distance <= parameters_.jumpSeconds * 1e9) return false;
    const double standardError = windowSpread() / std::sqrt(static_cast<double>(count));
    if (distance <= jumpStandardErrors * standardError) return false;

    // Every recent reading on the far side seeds the new window, not only the newest few.
    window_.clear();
    for (std::size_t i = recent_.count; i-- > 0;) {
        const double reading = recent_.newest(i);
        if (std::abs(reading - recentMedian) < std::abs(reading - anchor_)) {
            window_.push(reading, recent_.newestFrame(i));
        }
    }
    // Settled again like a fresh start, on the readings after the jump: until then the
    // anchor is their median, and the stream holds its blocks back.
    anchor_ = median(window_, window_.count);
    settled_ = false;
    correcting_ = false;
    readingsSinceAnchor_ = 0;
    ++jumpCount_;
    return true;
}

// Drift and slow wander: correct only past the dead band, then until well inside it, never
// faster than the slew rate. The correction is planned per frame, not applied per reading,
// so that host times stay continuous from block to block however far apart readings are
// (some sources deliver a third of a second per read).
void CaptureTimeline::follow(std::int64_t frame) noexcept {
    anchor_ = offsetAt(frame);
    planFrame_ = frame;
    // Sparse readings must not stretch the window over minutes: its median would lag drift.
    const std::size_t spanning = window_.newestSpanning(windowFrames_);
    const double target = median(window_, spanning != 0 ? spanning : window_.count);
    const double difference = target - anchor_;
    const double deadband = parameters_.deadbandSeconds * 1e9;
    if (std::abs(difference) > deadband) correcting_ = true;
    if (std::abs(difference) <= deadband / 4) correcting_ = false;
    target_ = target;
}

// Frames before the plan's frame (the start of a block that was being filled when the
// reading came) continue the same slope backwards, so that a correction that goes on
// across readings draws one straight line through every block.
double CaptureTimeline::offsetAt(std::int64_t frame) const noexcept {
    if (!correcting_) return anchor_;
    const double remaining = target_ - anchor_;
    const double direction = remaining < 0 ? -1.0 : 1.0;
    const double elapsed = static_cast<double>(frame - planFrame_) * nanosPerFrame_;
    const double travel = parameters_.maximumSlewRate * elapsed;
    return anchor_ + direction * std::min(std::abs(remaining), travel);
}

std::optional<HostTime> CaptureTimeline::hostTime(std::int64_t frame) const noexcept {
    if (!hasBase_) return std::nullopt;
    const double time =
        static_cast<double>(base_) + offsetAt(frame) + static_cast<double>(frame) * nanosPerFrame_;
    if (!(time > 0)) return HostTime{0};
    return static_cast<HostTime>(std::llround(time));
}

}  // namespace talmeric
