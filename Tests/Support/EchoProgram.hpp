#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Support/ConversationFixture.hpp"

namespace talmeric::testing {

// How the far end reaches the microphone.
struct EchoPath {
    enum class Kind {
        none,      // a headset: no echo at all
        fixed,     // a copy of the far end, made beforehand and played with the near end
        loopback,  // module-loopback from the speakers' monitor into the microphone's sink
    };
    Kind kind = Kind::fixed;
    double delaySeconds = 0.040;
    double gainDecibels = -10;
    // A fixed path's copy plays this much fast from the far end's start on, as the echo of a
    // microphone whose device runs on another clock would: its delay shrinks steadily.
    double driftPPM = 0;

    double gain() const;
    // "fixed 40 ms -10 dB" and the like, for traces.
    std::string name() const;
};

// A call for measuring echo cancellation from its first seconds, 48 kHz mono: the far end
// talks without a break from `farEndStartSeconds` on, and the near end talks over it in short
// turns, the first half a second after the far end starts. Before the far end, both signals
// hold one click at `clickFrame()` (for EchoPathPlayer::alignForRecorder) and silence.
struct EchoProgram {
    static constexpr int sampleRate = Conversation::sampleRate;
    // `seconds` in frames at sampleRate, rounded.
    static std::int64_t framesOf(double seconds);
    static constexpr double clickSeconds = 0.25;
    static constexpr double farEndStartSeconds = 1.5;

    EchoPath path;
    double seconds = 0;
    std::vector<float> farEnd;      // played into the speakers
    std::vector<float> nearEnd;     // the user's voice at the microphone
    std::vector<float> echo;        // the far end as the microphone hears it
    std::vector<float> microphone;  // played into the microphone's sink: near end (+ echo)
    std::vector<FrameRange> nearEndTurns;

    // A program of `seconds` (at least 6) over `path`. Near-end turns of 1 to 1.5 s start
    // 0.5 s after the far end and every 3.5 s after that.
    static EchoProgram make(double seconds, EchoPath path);

    std::int64_t clickFrame() const;
    std::int64_t farEndStartFrame() const;
};

}  // namespace talmeric::testing
