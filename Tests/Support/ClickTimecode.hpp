#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talmeric::testing {

// A train of short tone bursts whose gaps grow by 4 ms from one burst to the next (100 ms,
// 104 ms, 108 ms, …), so that any two neighbouring bursts found in a recording tell which
// bursts of the train they are, and therefore which moment of the played program a moment of
// the recording holds. Played on both channels at once (at different pitches, so that an echo
// canceller never takes one for the echo of the other), it measures how well a recorder lines
// its channels up and how much audio it lost at its start.
namespace ClickTimecode {

inline constexpr int sampleRate = 48000;
inline constexpr int clickCount = 26;
// The train fits in this many seconds, the last burst ending some 0.2 s before.
inline constexpr double spanSeconds = 4.0;
inline constexpr float amplitude = 0.5f;  // −6 dBFS, far above speech in the bursts' band

// Where burst `index` is centred, in seconds from the train's start.
double clickSeconds(int index);

// Adds the train to `signal` from `startFrame` on, with bursts at `frequency` Hz.
void add(std::vector<float>& signal, std::int64_t startFrame, double frequency);

// A burst found in a recording and recognised.
struct Match {
    int index;       // which burst of a train
    double seconds;  // its centre in the recording
};

// Finds the bursts at `frequency` in 48 kHz `samples` and names those whose gap to a neighbour
// identifies them. Bursts of several trains come back in recording order; a caller tells the
// trains apart by where they lie.
std::vector<Match> find(std::span<const float> samples, double frequency);

}  // namespace ClickTimecode
}  // namespace talmeric::testing
