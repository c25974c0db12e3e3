/*
 * Aligns a decoded stereo recording with the program that was played, then turns it into decibel
 * ratios per window. EchoWindows::of locates the program on the channels with offsetOf, which
 * follows a coarse search over loudness envelopes with a finer one over samples. It then walks the
 * program in half-second steps and files a step under near end, under erle or under neither.
 * Positions are program frames; a channel's offset is added only where the recording is read. The
 * remaining methods select from and summarise the resulting lists, and each has its own answer for
 * an empty one.
 */
#include "Support/EchoWindows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>

namespace talmeric::testing {

namespace {

constexpr std::int64_t hopFrames = EchoProgram::sampleRate / 250;  // 4 ms
// A window counts where the near end talks above this RMS, and where the echo alone reaches
// the microphone above the other.
constexpr double nearEndLevel = 0.01;  // -40 dBFS
constexpr double echoLevel = 0.0056;   // -45 dBFS
// A window of the echo alone keeps this far from the near end's turns.
constexpr double nearEndClearanceBeforeSeconds = 0.1;
constexpr double nearEndClearanceAfterSeconds = 0.05;

// RMS of each whole 4 ms hop. The division drops a trailing part of a hop, so no read runs past
// the end, and a signal shorter than one hop gives an empty envelope.
std::vector<double> envelope(std::span<const float> samples) {
    std::vector<double> result(samples.size() / hopFrames);
    for (std::size_t hop = 0; hop < result.size(); ++hop) {
        double energy = 0;
        for (std::int64_t i = 0; i < hopFrames; ++i) {
            const double sample = samples[hop * hopFrames + static_cast<std::size_t>(i)];
            energy += sample * sample;
        }
        result[hop] = std::sqrt(energy / hopFrames);
    }
    return result;
}

// Sum of squares, not a mean, so callers scale their thresholds by the window length. The range is
// clamped to the samples; one that lies wholly outside gives 0.
double energy(std::span<const float> samples, std::int64_t begin, std::int64_t end) {
    double sum = 0;
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min(end, static_cast<std::int64_t>(samples.size()));
    for (std::int64_t t = begin; t < end; ++t) {
        sum += static_cast<double>(samples[static_cast<std::size_t>(t)]) *
               samples[static_cast<std::size_t>(t)];
    }
    return sum;
}

// File frame minus program frame at which `channel` best carries `signal`: first on 4 ms
// envelopes over every plausible offset, then sample by sample around that, over `stretch`
// (program frames) of the signal. Absent when the signal is nowhere near.
std::optional<std::int64_t> offsetOf(std::span<const float> signal, std::span<const float> channel,
                                     std::int64_t stretchBegin, std::int64_t stretchEnd) {
    const auto programEnvelope = envelope(signal);
    const auto fileEnvelope = envelope(channel);
    const auto programHops = static_cast<std::int64_t>(programEnvelope.size());
    const auto fileHops = static_cast<std::int64_t>(fileEnvelope.size());
    double bestScore = 0.3;  // below: not found
    std::optional<std::int64_t> bestHop;
    // A negative lag means the file starts after the program did; up to half the program may be
    // missing at the front. Only the overlapping hops are compared.
    for (std::int64_t lag = -programHops / 2; lag < fileHops; ++lag) {
        double product = 0;
        double programEnergy = 0;
        double fileEnergy = 0;
        for (std::int64_t i = std::max<std::int64_t>(0, -lag);
             i < programHops && i + lag < fileHops; ++i) {
            const double p = programEnvelope[static_cast<std::size_t>(i)];
            const double f = fileEnvelope[static_cast<std::size_t>(i + lag)];
            product += p * f;
            programEnergy += p * p;
            fileEnergy += f * f;
        }
        if (programEnergy <= 0 || fileEnergy <= 0) continue;
        // Normalising by both energies makes the score independent of the recording's gain.
        // Envelopes are never negative, so it lies between 0 and 1, and silent overlaps were
        // skipped above to avoid dividing by zero.
        const double score = product / std::sqrt(programEnergy * fileEnergy);
        if (score > bestScore) {
            bestScore = score;
            bestHop = lag;
        }
    }
    if (!bestHop) return std::nullopt;
    const std::int64_t coarse = *bestHop * hopFrames;
    constexpr std::int64_t search = 2 * hopFrames;
    // The fine search reads 8 ms to either side of the coarse position, so the stretch is trimmed
    // until those margins lie inside the channel. With coarse = -48000, for example, begin is at
    // least 48384, which makes the first channel index read 0.
    const std::int64_t begin = std::max(stretchBegin, search - coarse);
    const std::int64_t end =
        std::min({stretchEnd, static_cast<std::int64_t>(signal.size()),
                  static_cast<std::int64_t>(channel.size()) - coarse - search});
    // No stretch is left to compare, so the answer stays at hop precision.
    if (end <= begin) return coarse;
    const auto reference =
        signal.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    const auto searched = channel.subspan(static_cast<std::size_t>(begin + coarse - search),
                                          static_cast<std::size_t>(end - begin + 2 * search));
    // searched[i + lag] ≈ reference[i]: channel[begin + coarse − search + i + lag] ≈ signal[begin +
    // i].
    return coarse - search + bestMatchingLag(reference, searched, 2 * search);
}

}  // namespace

EchoWindows EchoWindows::of(const DecodedAudio& audio, const EchoProgram& program) {
    if (audio.channels.size() != 2 || audio.sampleRate != EchoProgram::sampleRate) {
        throw std::runtime_error("echo windows: not a 48 kHz stereo file");
    }
    const std::span<const float> left = audio.channels[0];
    const std::span<const float> right = audio.channels[1];
    const std::int64_t farStart = program.farEndStartFrame();

    EchoWindows windows;
    // The stretch for the fine search runs from one to three seconds after the far end starts.
    // Without this offset nothing can be placed, hence the exception below, whereas a near end
    // that is not found only leaves leftOffsetSeconds absent.
    const auto rightOffset = offsetOf(program.farEnd, right, farStart + EchoProgram::framesOf(1),
                                      farStart + EchoProgram::framesOf(3));
    if (!rightOffset) throw std::runtime_error("echo windows: the far end is not on the right");
    std::optional<std::int64_t> leftOffset;
    if (!program.nearEndTurns.empty()) {
        const auto& turn = program.nearEndTurns.front();
        leftOffset = offsetOf(program.nearEnd, left, turn.begin, turn.end);
    }
    windows.rightOffsetSeconds = static_cast<double>(*rightOffset) / EchoProgram::sampleRate;
    if (leftOffset)
        windows.leftOffsetSeconds = static_cast<double>(*leftOffset) / EchoProgram::sampleRate;
    // Without a near end to locate on the left, both channels are taken to share the right one's
    // offset.
    const std::int64_t microphoneOffset = leftOffset.value_or(*rightOffset);

    const std::int64_t window = EchoProgram::framesOf(windowSeconds);
    const auto total = static_cast<std::int64_t>(program.farEnd.size());
    // Windows follow each other without overlap, and an incomplete one at the end of the program
    // is left out.
    for (std::int64_t begin = farStart; begin + window <= total; begin += window) {
        const std::int64_t end = begin + window;
        // The recording does not cover this window completely; a partial one would show too little
        // energy and look like suppression.
        if (end + microphoneOffset > static_cast<std::int64_t>(left.size()) ||
            begin + microphoneOffset < 0) {
            continue;
        }
        const double seconds = static_cast<double>(begin - farStart) / EchoProgram::sampleRate;
        const double recorded = energy(left, begin + microphoneOffset, end + microphoneOffset);
        const double nearEnd = energy(program.nearEnd, begin, end);
        // The level is an RMS, so its square times the frame count is the matching energy: 0.01
        // squared times 24000 frames is 2.4. A window that passes goes to nearEnd alone, never to
        // erle as well.
        if (nearEnd > nearEndLevel * nearEndLevel * static_cast<double>(window)) {
            windows.nearEnd.push_back(
                {seconds, 10 * std::log10(std::max(recorded, 1e-20) / nearEnd)});
            continue;
        }
        // The window widened by its clearances. Talk that ends less than 0.1 s before it or starts
        // less than 0.05 s after it rules the window out of erle.
        const double nearby =
            energy(program.nearEnd, begin - EchoProgram::framesOf(nearEndClearanceBeforeSeconds),
                   end + EchoProgram::framesOf(nearEndClearanceAfterSeconds));
        const double echo = energy(program.echo, begin, end);
        // The comparison is with exactly zero, so a single nonzero near-end sample is enough to
        // exclude the window. Near-end talk too quiet for the branch above therefore lands in
        // neither list.
        if (nearby == 0 && echo > echoLevel * echoLevel * static_cast<double>(window)) {
            // An echo of energy 1 recorded as 0.001 gives 30 dB. The floor of 1e-20 keeps a fully
            // silent recording finite.
            windows.erle.push_back({seconds, 10 * std::log10(echo / std::max(recorded, 1e-20))});
        }
    }
    return windows;
}

std::vector<EchoWindows::Window> EchoWindows::between(const std::vector<Window>& windows,
                                                      double fromSeconds, double toSeconds) {
    std::vector<Window> result;
    for (const auto& window : windows) {
        // The tolerance absorbs rounding in the limits while keeping the range half open: from 2
        // to 3 selects the windows at 2.0 and 2.5, not the one at 3.0.
        if (window.seconds >= fromSeconds - 1e-9 && window.seconds < toSeconds - 1e-9) {
            result.push_back(window);
        }
    }
    return result;
}

double EchoWindows::median(const std::vector<Window>& windows) {
    // NaN makes ordered comparisons false, so a check against a limit does not pass on an empty
    // list.
    if (windows.empty()) return NAN;
    std::vector<double> values;
    for (const auto& window : windows) values.push_back(window.decibels);
    // Only the middle element needs its sorted place. With an even count this is the upper of the
    // two middle values: the third smallest of four.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double EchoWindows::minimum(const std::vector<Window>& windows) {
    // An empty list gives infinity, which satisfies any finite lower limit; callers that need
    // windows must check for them separately. The same holds for maximum and upper limits.
    double result = INFINITY;
    for (const auto& window : windows) result = std::min(result, window.decibels);
    return result;
}

double EchoWindows::maximum(const std::vector<Window>& windows) {
    double result = -INFINITY;
    for (const auto& window : windows) result = std::max(result, window.decibels);
    return result;
}

std::string EchoWindows::describe(const std::vector<Window>& windows) {
    std::string text;
    for (const auto& window : windows) {
        char item[32];
        std::snprintf(item, sizeof item, " %.1f:%.0f", window.seconds, window.decibels);
        text += item;
    }
    // Both forms begin with a space, so the text can directly follow a label.
    return text.empty() ? " (none)" : text;
}

}  // namespace talmeric::testing
