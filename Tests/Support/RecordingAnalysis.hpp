#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <vector>

#include "Support/ConversationProgram.hpp"
#include "Support/EchoWindows.hpp"

namespace talmeric::testing {

// What a recorder made of a played conversation program: how much of the file decodes, how
// well its channels line up, how much it lost at its start, and how much of the far end's
// echo is left on the microphone channel. Left = microphone, right = system audio.
struct RecordingAnalysis {
    double decodableSeconds = 0;
    // Microphone minus system audio, for bursts played at the same moment: positive when
    // the microphone channel carries them later. Needs a timecoded program.
    std::optional<double> alignmentStartMs;
    std::optional<double> alignmentEndMs;
    // The far end's bursts on the microphone channel (their echo) minus the same bursts on
    // the system audio: the room's delay where the echo is left in, absent where a canceller
    // removed it. Needs a timecoded program.
    std::optional<double> echoDelayStartMs;
    std::optional<double> echoDelayEndMs;
    // Program audio played after the recorder was launched that is not in the file, per
    // channel (negative: the file holds audio from before the launch).
    std::optional<double> missingStartLeftMs;
    std::optional<double> missingStartRightMs;
    // Echo return loss enhancement on the microphone channel over the far-end-only parts, in
    // the conversation's first 10 s and after them.
    std::optional<double> erleFirstDb;
    std::optional<double> erleLaterDb;
    // Level of the microphone channel against the near end alone: in double talk (0 dB: the
    // near end kept and the echo gone; above: echo left; below: near end suppressed) and
    // where only the near end speaks (the recorder's own gain).
    std::optional<double> doubleTalkNearEndChangeDb;
    std::optional<double> nearEndOnlyChangeDb;
    // The ERLE and the near end's change in double talk over the conversation's first 10 s,
    // in the echo tests' half-second windows, where a canceller still learning the room lets
    // echo through or takes the user's words for echo. `seconds`: the window's start, from
    // the conversation's start.
    using Window = EchoWindows::Window;
    std::vector<Window> erleStartWindows;
    std::vector<Window> doubleTalkStartWindows;

    // `launchSeconds`: when the recorder was launched, in seconds of the program. A file that
    // cannot be decoded gives 0 decodable seconds and nothing else.
    static RecordingAnalysis of(const std::filesystem::path& recording,
                                const ConversationProgram& program, double launchSeconds);

    // One "name value" line per figure; "n/a" where a figure could not be measured. A list of
    // windows is one value: "seconds:dB" pairs joined by commas.
    void print(std::ostream& stream) const;
};

}  // namespace talmeric::testing
