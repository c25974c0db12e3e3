#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talmeric::testing {

// A half-open range of frames [begin, end) on a 48 kHz timeline.
struct FrameRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t frameCount() const noexcept { return end - begin; }
    bool operator==(const FrameRange&) const = default;
};

// A call recorded at a desk: the far end (the other party, played by the computer) and the
// near end (the user) take turns, sometimes talk at once, and the far end's voice reaches the
// microphone again through the room. 48 kHz mono float signals of equal length.
struct Conversation {
    static constexpr int sampleRate = 48000;

    std::vector<float> left;     // the microphone: echo + nearEnd
    std::vector<float> right;    // the system audio: the far end as played
    std::vector<float> nearEnd;  // the user's voice at the microphone, without echo
    std::vector<float> echo;     // the far end through the room, as the microphone hears it

    // Microphone-side segments, ascending and disjoint; silence separates them. A far-end
    // range covers the echo including its delay and reverberant tail.
    std::vector<FrameRange> farEndOnly;   // the microphone hears only echo
    std::vector<FrameRange> nearEndOnly;  // the microphone hears only the user
    std::vector<FrameRange> doubleTalk;   // both at once
};

// Builds conversations from two synthetic voices (espeak-ng, resampled to 48 kHz by sox,
// generated once per machine into a cache below the temporary directory and once per process
// in memory). Throws std::runtime_error when the tools are missing or fail.
//
// The room: the far end arrives 40 ms late at -6 dB, followed by a reverberant tail of
// decaying reflections over 90 ms whose energy is 20 dB below the direct sound. Segments
// alternate far end only, near end only and double talk, and the conversation opens with a
// 3 s far-end segment, so that a canceller has converged once the first 2 s are excluded.
class ConversationFixture {
  public:
    static constexpr std::int64_t echoDelayFrames = 1920;  // 40 ms
    static constexpr float echoGain = 0.5f;                // -6 dB
    static constexpr std::int64_t echoTailFrames = 4320;   // 90 ms after the direct sound

    // A conversation of `seconds` (at least 1 s) of audio, the same on every call.
    static Conversation make(double seconds);

    // The simulated room's impulse response from loudspeaker to microphone.
    static const std::vector<float>& roomImpulseResponse();
    // The two voices at 48 kHz, each long enough for a 30 s conversation.
    static const std::vector<float>& farEndSpeech();
    static const std::vector<float>& nearEndSpeech();
    // Adds `count` samples of `speech` from `cursor` on (wrapping around at its end) to `into`
    // at `begin`, faded in and out over `fadeFrames` at each end (none by default).
    static void speak(const std::vector<float>& speech, std::size_t& cursor,
                      std::vector<float>& into, std::int64_t begin, std::int64_t count,
                      std::int64_t fadeFrames = 0);
};

// The level of `output` relative to `input`, in dB, over `ranges` of the input's timeline:
// output frame t + outputDelayFrames is compared with input frame t, and only input frames at
// or after `fromFrame` count. Energy-weighted over all ranges together. The echo return loss
// enhancement of a canceller is minus this over far-end-only ranges.
double levelChangeDecibels(std::span<const float> input, std::span<const float> output,
                           const std::vector<FrameRange>& ranges,
                           std::int64_t outputDelayFrames = 0, std::int64_t fromFrame = 0);

}  // namespace talmeric::testing
