/*
 * Writes a train of tone bursts into a signal and later finds them in a recording, telling from
 * the gaps which burst is which. add() places windowed sines at the times clickSeconds() gives.
 * find() goes the other way: bandEnvelope() isolates the pitch, burstCentres() turns its peaks
 * into times, and the gaps between neighbouring centres become indices. Both directions rest on
 * the same timing constants, so a recording can only be read with the values its train was made
 * with.
 */
#include "Support/ClickTimecode.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace talmeric::testing::ClickTimecode {

namespace {

constexpr double firstClickSeconds = 0.1;
constexpr double firstGapSeconds = 0.100;
// Must stay more than twice the tolerance below, or one gap could fit two neighbouring indices.
constexpr double gapGrowthSeconds = 0.004;
constexpr double burstSeconds = 0.004;
// A gap is recognised when it lies this close to one of the train's gaps.
constexpr double gapToleranceSeconds = 0.0012;
// Half the window of the band-limited envelope; it matches the burst's length.
constexpr int envelopeHalfWindow = 96;

}  // namespace

double clickSeconds(int index) {
    const double k = index;
    // The last term sums the growth of all earlier gaps: bursts 0 to 3 lie at 0.1, 0.2, 0.304 and
    // 0.412 s, and burst 25 at 3.8 s.
    return firstClickSeconds + firstGapSeconds * k + gapGrowthSeconds * k * (k - 1) / 2;
}

void add(std::vector<float>& signal, std::int64_t startFrame, double frequency) {
    const auto burstFrames = static_cast<std::int64_t>(burstSeconds * sampleRate);
    for (int index = 0; index < clickCount; ++index) {
        const auto centre =
            startFrame + static_cast<std::int64_t>(std::llround(clickSeconds(index) * sampleRate));
        for (std::int64_t i = 0; i < burstFrames; ++i) {
            const auto frame = centre - burstFrames / 2 + i;
            // Frames outside the signal are skipped, so a train may start before it or run past
            // its end.
            if (frame < 0 || frame >= static_cast<std::int64_t>(signal.size())) continue;
            const double phase = static_cast<double>(i) / static_cast<double>(burstFrames);
            // A Hann window rises from 0 to 1 at the burst's centre and falls again, which keeps
            // the burst's energy near its pitch.
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * phase);
            const double carrier =
                std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate);
            signal[static_cast<std::size_t>(frame)] +=
                static_cast<float>(amplitude * window * carrier);
        }
    }
}

namespace {

// The signal's level in a narrow band around `frequency`: a sliding single-bin DFT.
std::vector<double> bandEnvelope(std::span<const float> samples, double frequency) {
    // Running sums of the signal times a cosine and a sine let each window be had by one
    // subtraction, so the cost grows with the length alone and not with the window size.
    const std::size_t count = samples.size();
    std::vector<double> real(count + 1, 0.0);
    std::vector<double> imaginary(count + 1, 0.0);
    const double step = 2 * std::numbers::pi * frequency / sampleRate;
    for (std::size_t t = 0; t < count; ++t) {
        real[t + 1] = real[t] + samples[t] * std::cos(step * static_cast<double>(t));
        imaginary[t + 1] = imaginary[t] + samples[t] * std::sin(step * static_cast<double>(t));
    }
    std::vector<double> envelope(count, 0.0);
    for (std::size_t t = 0; t < count; ++t) {
        // Windows are cut short at both ends of the recording while the divisor stays the same, so
        // the level reads lower there.
        const std::size_t begin = t >= envelopeHalfWindow ? t - envelopeHalfWindow : 0;
        const std::size_t end = std::min(count, t + envelopeHalfWindow);
        const double re = real[end] - real[begin];
        const double im = imaginary[end] - imaginary[begin];
        envelope[t] = std::sqrt(re * re + im * im) / (2.0 * envelopeHalfWindow);
    }
    return envelope;
}

// Centres of the bursts: where the envelope stays above the threshold, the energy centroid of
// the samples themselves (the envelope's own smoothing would bias the two pitches differently).
std::vector<double> burstCentres(std::span<const float> samples, double frequency) {
    const auto envelope = bandEnvelope(samples, frequency);
    const double peak = envelope.empty() ? 0 : *std::max_element(envelope.begin(), envelope.end());
    std::vector<double> centres;
    // Near silence has no bursts; without this limit the relative threshold would pick peaks out
    // of noise.
    if (peak <= 1e-4) return centres;
    const double threshold = 0.3 * peak;
    const auto count = static_cast<std::int64_t>(samples.size());
    for (std::int64_t t = 0; t < count; ++t) {
        if (envelope[static_cast<std::size_t>(t)] < threshold) continue;
        // The run of loud samples is [t, end). It is widened by 48 frames on each side so that the
        // centroid takes in the burst's faint edges.
        std::int64_t end = t;
        while (end < count && envelope[static_cast<std::size_t>(end)] >= threshold) ++end;
        // A burst cut by the recording's start or end has no true centre.
        const std::int64_t from = t - envelopeHalfWindow / 2;
        const std::int64_t to = end + envelopeHalfWindow / 2;
        if (t > 0 && end < count && from >= 0 && to <= count) {
            double energy = 0;
            double moment = 0;
            for (std::int64_t i = from; i < to; ++i) {
                const double value = samples[static_cast<std::size_t>(i)];
                energy += value * value;
                moment += value * value * static_cast<double>(i);
            }
            if (energy > 0) centres.push_back(moment / energy / sampleRate);
        }
        // The loop's own increment then skips end, which is already known to lie below the
        // threshold.
        t = end;
    }
    return centres;
}

}  // namespace

std::vector<Match> find(std::span<const float> samples, double frequency) {
    const auto centres = burstCentres(samples, frequency);
    // Every recognised gap names both of its ends; a burst named twice differently is dropped.
    std::map<std::size_t, int> names;
    std::map<std::size_t, bool> conflicting;
    const auto name = [&](std::size_t burst, int index) {
        const auto [entry, inserted] = names.emplace(burst, index);
        if (!inserted && entry->second != index) conflicting[burst] = true;
    };
    for (std::size_t i = 0; i + 1 < centres.size(); ++i) {
        const double gap = centres[i + 1] - centres[i];
        // A gap of 0.108 s gives index 2, so its ends are bursts 2 and 3. If a burst was missed,
        // the gap spans two steps and is at least 0.204 s, beyond the train's longest of 0.196 s,
        // and is skipped.
        const auto index =
            static_cast<int>(std::lround((gap - firstGapSeconds) / gapGrowthSeconds));
        if (index < 0 || index + 1 >= clickCount) continue;
        const double expected = firstGapSeconds + gapGrowthSeconds * index;
        // Rounding finds the nearest index for any gap; this rejects poor fits, such as 0.1095 s,
        // which is 1.5 ms away from 0.108.
        if (std::abs(gap - expected) > gapToleranceSeconds) continue;
        name(i, index);
        name(i + 1, index + 1);
    }
    std::vector<Match> matches;
    // The map is ordered by burst position, which yields recording order. Bursts without a
    // recognised gap on either side never got a name and are left out.
    for (const auto& [burst, index] : names) {
        if (!conflicting.contains(burst)) matches.push_back({index, centres[burst]});
    }
    return matches;
}

}  // namespace talmeric::testing::ClickTimecode
