#include "Support/ToneWindows.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Support/DecodedAudio.hpp"

namespace talmeric::testing {

namespace {

constexpr int sampleRate = 48000;
constexpr std::int64_t windowFrames = sampleRate / 100;

}  // namespace

std::vector<float> sineTone(double frequency, double seconds, std::size_t channels,
                            float amplitude) {
    const auto frames = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(frames * channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const auto value =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                    static_cast<double>(frame) / sampleRate));
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(frame * channels), channels,
                    value);
    }
    return samples;
}

std::vector<bool> heardWindows(std::span<const float> channel, std::span<const double> frequencies,
                               double threshold, std::int64_t from) {
    std::vector<bool> heard;
    for (std::int64_t at = std::max<std::int64_t>(0, from);
         at + windowFrames <= static_cast<std::int64_t>(channel.size()); at += windowFrames) {
        const auto window = channel.subspan(static_cast<std::size_t>(at), windowFrames);
        heard.push_back(std::any_of(frequencies.begin(), frequencies.end(), [&](double frequency) {
            return toneAmplitude(window, sampleRate, frequency) > threshold;
        }));
    }
    return heard;
}

ToneStretch longestSilence(std::span<const float> channel, std::span<const double> frequencies,
                           double threshold, std::int64_t from, std::int64_t to) {
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(channel.size()));
    if (to <= from) return {};
    const auto heard =
        heardWindows(channel.first(static_cast<std::size_t>(to)), frequencies, threshold, from);
    ToneStretch longest;
    std::int64_t silentSince = -1;  // the window the silence under way began in
    bool begun = false;
    const auto count = static_cast<std::int64_t>(heard.size());
    for (std::int64_t window = 0; window <= count; ++window) {
        const bool isHeard = window == count || heard[static_cast<std::size_t>(window)];
        if (isHeard) {
            if (begun && silentSince >= 0) {
                const ToneStretch stretch{from + silentSince * windowFrames,
                                          from + window * windowFrames};
                if (stretch.frames() > longest.frames()) longest = stretch;
            }
            silentSince = -1;
            begun = begun || window < count;
        } else if (silentSince < 0) {
            silentSince = window;
        }
    }
    return longest;
}

}  // namespace talmeric::testing
