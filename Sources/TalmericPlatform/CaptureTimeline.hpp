#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// The host time of every frame of one capture stream: host time of frame n = anchor +
// n / sampleRate, with the anchor estimated from many readings of the stream's timing.
//
// Each reading says when one frame was captured ("now − latency" just before that frame is
// read). Single readings are poor: right after a stream (re)connects they can be garbage,
// later they jitter by milliseconds, and the sound card's clock drifts against the host
// clock. So the anchor is the median of a window of readings (each reading minus
// n / sampleRate) of the last few seconds of audio.
//
// It settles once the readings of a whole second of audio agree closely. A short run of
// agreeing readings proves nothing: readings taken from one stale timing report agree
// perfectly, and a fresh connection's first reports can be hundreds of milliseconds off
// for half a second. Readings that never agree that closely settle it after two seconds of
// audio, on the median of the newer second. Afterwards the anchor follows the window's
// median slowly (a dead band, then a bounded slew planned per frame), so that consecutive
// chunks stay contiguous to a fraction of a frame however far apart readings are. A jump
// of the recent readings as a whole away from the anchor, well beyond their jitter (frames
// lost without notice), re-anchors at once on the readings after the jump and settles anew. The
// stream announces the discontinuities it knows of (a hole, a suspend, a move, a restart) with
// `reset`.
//
// Not thread-safe: one capture thread owns it. `observe`, `reset` and `hostTime` are
// real-time safe (all storage is allocated by the constructor).
class CaptureTimeline {
  public:
    struct Parameters {
        std::size_t windowSize = 256;       // readings in the anchor's median, at most
        double windowSeconds = 3;           // and the audio they span, at most
        std::size_t recentSize = 32;        // readings in the median that finds jumps, at most
        std::size_t agreementCount = 8;     // readings at least, in a row, that settle early
        double agreementSpanSeconds = 0.6;  // the audio those readings must span
        double agreementSeconds = 0.0005;   // how closely they must agree
        double settleSeconds = 1.5;         // the audio that settles disagreeing readings
        double deadbandSeconds = 0.0002;    // the anchor stays while the median is this close
        double maximumSlewRate = 500e-6;    // correction, seconds per second of audio
        double jumpSeconds = 0.015;         // the least distance of a jump: beyond the
                                            // excursions of one stream's timing (up to 10 ms)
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

    // Whether the anchor rests on agreeing readings.
    bool isSettled() const noexcept { return settled_; }
    // The host time of `frame`: from the anchor once settled; before that from the median of
    // the readings so far (a provisional answer); absent without any reading since the last
    // reset.
    std::optional<HostTime> hostTime(std::int64_t frame) const noexcept;
    // How often recent readings jumped away and the anchor followed at once.
    std::uint64_t jumpCount() const noexcept { return jumpCount_; }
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
    // The spread of the window around the anchor (a robust standard deviation).
    double windowSpread() const noexcept;
    bool newestAgree() const noexcept;
    void settleOn(std::size_t newestCount) noexcept;
    bool followJump() noexcept;
    void follow(std::int64_t frame) noexcept;
    // The anchor as planned for `frame`: on its way to the target while correcting.
    double offsetAt(std::int64_t frame) const noexcept;

    // Fixed at construction.
    const double nanosPerFrame_;
    const Parameters parameters_;
    const std::int64_t agreementSpanFrames_;
    const std::int64_t settleFrames_;
    const std::int64_t windowFrames_;
    const std::int64_t jumpSpanFrames_;

    Readings window_;  // readings since the anchor was placed (or since the reset)
    Readings recent_;  // the newest readings, across re-anchoring
    std::unique_ptr<double[]> scratch_;             // median workspace, windowSize values
    std::unique_ptr<std::int64_t[]> frameScratch_;  // and for the readings' frames

    // Offsets are in nanoseconds relative to base_, so that doubles keep sub-nanosecond
    // precision however long the host has been up.
    bool hasBase_ = false;
    HostTime base_ = 0;
    bool settled_ = false;
    bool correcting_ = false;
    double anchor_ = 0;  // host time of frame 0, relative to base_, as of planFrame_
    double target_ = 0;  // where a correction leads the anchor
    std::int64_t planFrame_ = 0;
    std::size_t readingsSinceAnchor_ = 0;
    std::uint64_t jumpCount_ = 0;
};

}  // namespace talmeric
