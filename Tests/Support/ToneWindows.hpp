#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talmeric::testing {

// Steady tones for the end-to-end tests, and where a recorded file hears them, 10 ms at a
// time: what an ear notices as a drop-out is a few tens of milliseconds, which a half-second
// window averages away.

// A sine of `seconds` at 48 kHz in `channels` interleaved channels, all alike.
std::vector<float> sineTone(double frequency, double seconds, std::size_t channels,
                            float amplitude = 0.3f);

// A stretch of a channel, [first, end) in frames at 48 kHz.
struct ToneStretch {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::int64_t frames() const { return end - first; }
    double seconds() const { return static_cast<double>(frames()) / 48000; }
    double startSeconds() const { return static_cast<double>(first) / 48000; }
};

// For each 10 ms window of `channel` from `from`, whether any of `frequencies` stands above
// `threshold` (in the single-bin amplitude of DecodedAudio's toneAmplitude).
std::vector<bool> heardWindows(std::span<const float> channel, std::span<const double> frequencies,
                               double threshold, std::int64_t from = 0);

// The longest run of 10 ms windows in [from, to) frames where none of `frequencies` is heard
// above `threshold`, counted only after the first window that hears one (the file's opening,
// before the first sound arrived, is not a hole); empty when there is none.
ToneStretch longestSilence(std::span<const float> channel, std::span<const double> frequencies,
                           double threshold, std::int64_t from, std::int64_t to);

}  // namespace talmeric::testing
