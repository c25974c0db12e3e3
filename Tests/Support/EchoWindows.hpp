#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Support/DecodedAudio.hpp"
#include "Support/EchoProgram.hpp"

namespace talmeric::testing {

// What a recorder made of an EchoProgram, half a second at a time, judged from its decoded
// file as a listener hears it (left = microphone, right = system audio):
//   ERLE — in every window where the microphone heard the far end's echo and nothing else,
//     the echo's energy over the left channel's (higher is better; 0 dB: the echo is all
//     there);
//   near end — in every window where the user talks, the left channel's energy over the
//     near end's as played (0 dB: kept; below: suppressed; above: echo left in).
// Where the program lies in the file is found from the file itself: the far end on the right
// channel, the near end on the left.
struct EchoWindows {
    static constexpr double windowSeconds = 0.5;

    struct Window {
        double seconds = 0;  // where the window starts, from the far end's start
        double decibels = 0;
    };
    std::vector<Window> erle;
    std::vector<Window> nearEnd;
    // File time minus program time of each channel, in seconds; absent when the program
    // was not found on that channel.
    std::optional<double> rightOffsetSeconds;
    std::optional<double> leftOffsetSeconds;

    // Throws std::runtime_error when the far end cannot be found on the right channel.
    static EchoWindows of(const DecodedAudio& audio, const EchoProgram& program);

    // The windows from `fromSeconds` (after the far end's start) up to `toSeconds`.
    static std::vector<Window> between(const std::vector<Window>& windows, double fromSeconds,
                                       double toSeconds = 1e9);
    static double median(const std::vector<Window>& windows);
    static double minimum(const std::vector<Window>& windows);
    static double maximum(const std::vector<Window>& windows);
    // "2.0:31 2.5:28 …", for failure messages.
    static std::string describe(const std::vector<Window>& windows);
};

}  // namespace talmeric::testing
