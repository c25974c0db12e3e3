#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// The host time of every frame of one capture stream, still by construction: host time of
// frame n = offset + n × period, a straight line that bends only by its period.
//
// The line is estimated from readings of the stream's timing ("frame n was captured at host
// time t"), the way professional audio servers estimate a device's clock: a delay-locked
// loop. A sound server's reading is seldom early, but often late: frames the server holds
// back for a while (a block not yet posted, a monitor's rewind margin) are counted as not
// yet captured. So the loop follows the lower envelope of the readings (their lower quartile
// over the last quarter second of audio), not their mean.
//
// Until it locks, the line is the median of the readings with the nominal period (a
// provisional answer). Right after a stream (re)connects, readings can be garbage, or stale
// and alike for a while, so the loop locks only once the lower envelope of a stretch of audio
// (`agreementSpanSeconds`, in four parts) agrees closely, or, for readings that never agree
// that closely, after `settleSeconds` of audio on the envelope of the newer half.
//
// Locked, the loop is a second-order one that acts on the period alone: each reading's
// envelope error changes the period (a proportional and an integral part) and the line is
// re-based where the reading falls, so the offset never steps and never slews on its own.
// Its bandwidth starts wide, so that a card whose clock runs off its nominal rate is
// followed within seconds, and narrows to `bandwidthHz`, where a reading moves the period by
// a few ppm at most; noisy readings narrow it further. Only a jump — the envelope of the
// recent readings further from the line than `jumpSeconds` and well beyond their jitter
// (frames lost without notice, a clock that restarted) — re-anchors the line, in one step,
// and is counted.
//
// A busy machine. When the thread that takes the readings is kept from running, every
// reading comes late for a while; when the server's own threads are, a virtual source's
// readings can stand early by a few milliseconds for a fifth of a second at a time. No
// envelope tells either from a clock that changed. So an envelope's error moves the loop no
// more than a quarter of a millisecond's would, either way, and a jump waits until the
// readings have stayed away on one side for two seconds of audio (then the rate they wound
// up is dropped).
//
// The stream announces the discontinuities it knows of (a hole, a suspend, a move, a
// restart) with `reset`, after which the line is acquired anew.
//
// Not thread-safe: one thread owns it. `observe`, `reset` and `hostTime` are real-time safe
// (all storage is allocated by the constructor).
class CaptureTimeline {
  public:
    struct Parameters {
        std::size_t windowSize = 256;          // readings kept while acquiring, at most
        std::size_t recentSize = 64;           // readings kept while locked, at most
        std::size_t agreementCount = 8;        // readings at least, in a row, that lock early
        double agreementSpanSeconds = 0.4;     // the audio those readings must span
        double agreementSeconds = 0.0005;      // how closely their envelope must agree
        double settleSeconds = 1.5;            // the audio that locks disagreeing readings
        double envelopeSeconds = 0.25;         // the audio whose readings make the envelope
        double lockBandwidthHz = 0.2;          // the loop's bandwidth when it locks
        double bandwidthHz = 0.01;             // and once it has narrowed
        double narrowingSeconds = 4;           // time constant of the narrowing, in audio
        double maximumRateDeviation = 500e-6;  // the period stays this close to nominal
        double jumpSeconds = 0.004;            // the least error of a jump
    };

    explicit CaptureTimeline(double sampleRate);
    CaptureTimeline(double sampleRate, Parameters parameters);
    CaptureTimeline(const CaptureTimeline&) = delete;
    CaptureTimeline& operator=(const CaptureTimeline&) = delete;

    // A reading: `frame` (counted from the stream's first frame) was captured at
    // `captureHostTime`. Frames of later readings must not be smaller.
    void observe(std::int64_t frame, HostTime captureHostTime) noexcept;
    // Forgets every reading: the stream lost or skipped frames, or its timing restarted.
    void reset() noexcept;
    // Locks at once on the readings there are, as the loop would after `settleSeconds`, for a
    // stream whose blocks cannot wait any longer. False when there is no reading yet.
    bool settleOnReadingsSoFar() noexcept;

    // Whether the loop has locked; blocks stamped before are provisional.
    bool isSettled() const noexcept { return settled_; }
    // The frame of the reading the loop locked on; absent until it locks.
    std::optional<std::int64_t> settledFrame() const noexcept {
        return settled_ ? std::optional<std::int64_t>(lockFrame_) : std::nullopt;
    }
    // The host time of `frame`: on the loop's line once locked; before that from the median
    // of the readings so far (a provisional answer); absent without any reading since the
    // last reset.
    std::optional<HostTime> hostTime(std::int64_t frame) const noexcept;

    // How often recent readings jumped away and the line was re-anchored at once.
    std::uint64_t jumpCount() const noexcept { return jumpCount_; }
    // The rate of the stream's clock the loop found, against the nominal rate, in parts per
    // million (positive: the clock runs slow, each frame lasts longer); 0 until it locks.
    double periodErrorPPM() const noexcept { return settled_ ? rateDeviation_ * 1e6 : 0; }
    // The largest distance of the readings' envelope from the line since the loop locked,
    // jumps included, in seconds.
    double worstReadingErrorSeconds() const noexcept { return worstErrorNanos_ / 1e9; }
    double sampleRate() const noexcept { return 1e9 / nanosPerFrame_; }

  private:
    // A fixed-capacity ring of the newest readings.
    struct Readings {
        std::unique_ptr<double[]> values;
        std::unique_ptr<std::int64_t[]> frames;
        std::size_t capacity = 0;
        std::size_t count = 0;
        std::size_t next = 0;

        explicit Readings(std::size_t size);
        void push(double value, std::int64_t frame) noexcept;
        void clear() noexcept { count = next = 0; }
        bool isFull() const noexcept { return count == capacity; }
        // The i-th newest reading (0 = newest).
        double newest(std::size_t i) const noexcept;
        std::int64_t newestFrame(std::size_t i) const noexcept;
        // How many of the newest readings it takes to span `frames` frames; 0 when all of
        // them span less.
        std::size_t newestSpanning(std::int64_t frames) const noexcept;
    };

    double median(const Readings& readings, std::size_t newestCount) const noexcept;
    // The lower quartile of `count` values in `values` (reordered).
    static double lowerQuartile(double* values, std::size_t count) noexcept;
    // Acquisition: readings are offsets against the nominal period.
    void acquire(double offset, std::int64_t frame) noexcept;
    // The envelope of the newest `count` readings when its four parts agree within the
    // tolerance.
    std::optional<double> agreeingEnvelope(std::size_t count) const noexcept;
    double envelope(const Readings& readings, std::size_t count) const noexcept;
    void lockOn(double offset, std::int64_t frame) noexcept;
    // Tracking: readings are host times; errors are taken against the current line.
    void track(double time, std::int64_t frame) noexcept;
    // The lower quartile of the errors of the newest readings spanning `frames` (at least
    // `minimum` readings); absent when there are fewer. `spread` receives the distance of
    // the quartile from the lowest error.
    std::optional<double> recentEnvelope(std::int64_t frames, std::size_t minimum,
                                         double* spread = nullptr) const noexcept;
    bool followJump(std::int64_t frame) noexcept;
    double lineAt(std::int64_t frame) const noexcept;

    // Fixed at construction.
    const double nanosPerFrame_;
    const Parameters parameters_;
    const std::int64_t agreementSpanFrames_;
    const std::int64_t settleFrames_;
    const std::int64_t jumpSpanFrames_;
    const std::int64_t jumpWaitFrames_;
    const std::int64_t envelopeFrames_;

    Readings window_;                    // acquisition: offsets against the nominal period
    Readings recent_;                    // tracking: the newest readings' host times
    std::unique_ptr<double[]> scratch_;  // quantile workspace, one value per kept reading

    // Times are in nanoseconds relative to base_, so that doubles keep sub-nanosecond
    // precision however long the host has been up.
    bool hasBase_ = false;
    HostTime base_ = 0;
    bool settled_ = false;
    double provisionalOffset_ = 0;  // while acquiring: host time of frame 0
    // The line: host time of `lineFrame_` and the period from there on.
    std::int64_t lineFrame_ = 0;
    double lineTime_ = 0;
    double period_ = 0;
    double rateDeviation_ = 0;  // the loop's integral: period = nominal × (1 + this)
    std::int64_t lockFrame_ = 0;
    std::int64_t lastUsedFrame_ = 0;
    double spreadNanos_ = 0;  // the readings' jitter around the line, a running estimate
    std::size_t readingsSinceAnchor_ = 0;
    std::uint64_t jumpCount_ = 0;
    // Where the recent readings began to stand away from the line by a jump's distance, and
    // on which side (1: late, -1: early); -1 while they do not.
    std::int64_t awaySinceFrame_ = -1;
    int awaySide_ = 0;
    double rateBeforeAway_ = 0;  // the loop's rate when they began to
    double worstErrorNanos_ = 0;
};

}  // namespace talmeric
