/*
 * Builds the signals of a test call in memory, in an order that matters: far end, near-end turns,
 * echo derived from the far end, then the microphone's mix. The clicks go in after mixing, so
 * neither the echo nor the near-end signal contains one. A last pass checks the peaks of the two
 * signals that are meant to be played.
 */
#include "Support/EchoProgram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "TalmericPlatform/SampleRateConverter.hpp"

namespace talmeric::testing {

namespace {

constexpr float clickAmplitude = 0.5f;
constexpr double nearEndFirstTurnSeconds = 0.5;  // after the far end starts
constexpr double nearEndTurnIntervalSeconds = 3.5;
constexpr double fadeSeconds = 0.01;

}  // namespace

std::int64_t EchoProgram::framesOf(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
}

// Amplitude, not power, hence the division by 20: -10 dB gives about 0.316.
double EchoPath::gain() const {
    return std::pow(10.0, gainDecibels / 20);
}

std::string EchoPath::name() const {
    if (kind == Kind::none) return "no echo path";
    char text[96];
    std::snprintf(text, sizeof text, "%s %.0f ms %.0f dB",
                  kind == Kind::fixed ? "fixed" : "loopback", delaySeconds * 1000, gainDecibels);
    std::string result = text;
    if (driftPPM != 0) result += " drifting " + std::to_string(std::lround(driftPPM)) + " ppm";
    return result;
}

EchoProgram EchoProgram::make(double seconds, EchoPath path) {
    // Written as a negation so that NaN is refused too.
    if (!(seconds >= 6)) throw std::invalid_argument("an echo program lasts at least 6 s");
    EchoProgram program;
    program.path = path;
    program.seconds = seconds;
    const auto total = static_cast<std::size_t>(framesOf(seconds));
    program.farEnd.assign(total, 0.0f);
    program.nearEnd.assign(total, 0.0f);

    // The far end talks to the end, leaving half a second for the echo to die away.
    const std::int64_t farStart = program.farEndStartFrame();
    // A frame position, unlike the member of the same name. For 6 s it is 288000 - 24000 = 264000,
    // with the far end starting at frame 72000.
    const std::int64_t farEnd = static_cast<std::int64_t>(total) - framesOf(0.5);
    std::size_t farCursor = 0;
    const std::int64_t fade = framesOf(fadeSeconds);
    ConversationFixture::speak(ConversationFixture::farEndSpeech(), farCursor, program.farEnd,
                               farStart, farEnd - farStart, fade);
    std::size_t nearCursor = 0;
    for (double turn = nearEndFirstTurnSeconds;; turn += nearEndTurnIntervalSeconds) {
        const std::int64_t begin = farStart + framesOf(turn);
        // Turns of 1.5 s and 1 s alternate.
        const std::int64_t length = framesOf(program.nearEndTurns.size() % 2 == 0 ? 1.5 : 1.0);
        // A turn that would outlast the far end is dropped whole, not shortened. A 10 s program
        // gets turns at frames 96000 to 168000 and 264000 to 312000; the third would end at
        // 504000, past 456000.
        if (begin + length > farEnd) break;
        ConversationFixture::speak(ConversationFixture::nearEndSpeech(), nearCursor,
                                   program.nearEnd, begin, length, fade);
        program.nearEndTurns.push_back({begin, begin + length});
    }

    program.echo.assign(total, 0.0f);
    if (path.kind != EchoPath::Kind::none) {
        // The far end as it played, or played fast from its start on.
        std::vector<float> source(program.farEnd.begin() + farStart, program.farEnd.end());
        // Treating the samples as slightly faster than 48 kHz shortens them on conversion. At 100
        // ppm the input rate is 48004.8 Hz, and after 10 s the echo's delay has shrunk by 1 ms.
        if (path.driftPPM != 0) {
            std::vector<float> faster;
            const auto converter =
                SampleRateConverter::make(sampleRate * (1 + path.driftPPM * 1e-6), sampleRate);
            if (!converter || !converter->convert(source, faster)) {
                throw std::runtime_error("echo program: cannot resample the echo");
            }
            source = std::move(faster);
        }
        const std::int64_t delay = framesOf(path.delaySeconds);
        const auto gain = static_cast<float>(path.gain());
        // Echo that would fall past the program's end is cut off; frames that the source does not
        // reach stay silent.
        for (std::size_t i = 0; i < source.size(); ++i) {
            const auto t = static_cast<std::size_t>(farStart + delay) + i;
            if (t >= total) break;
            program.echo[t] = gain * source[i];
        }
    }
    program.microphone = program.nearEnd;
    // For a loopback path the echo is computed but not mixed in, because the sound server adds it
    // during playback and it would be heard twice.
    if (path.kind == EchoPath::Kind::fixed) {
        for (std::size_t t = 0; t < total; ++t) program.microphone[t] += program.echo[t];
    }
    // Overwrites the sample at frame 12000 in both signals, well before the far end starts at
    // 72000.
    const auto click = static_cast<std::size_t>(program.clickFrame());
    program.farEnd[click] = clickAmplitude;
    program.microphone[click] = clickAmplitude;
    for (std::size_t t = 0; t < total; ++t) {
        if (std::abs(program.microphone[t]) > 1.0f || std::abs(program.farEnd[t]) > 1.0f) {
            throw std::logic_error("echo program clips; lower the voices' levels");
        }
    }
    return program;
}

std::int64_t EchoProgram::clickFrame() const {
    return framesOf(clickSeconds);
}

std::int64_t EchoProgram::farEndStartFrame() const {
    return framesOf(farEndStartSeconds);
}

}  // namespace talmeric::testing
