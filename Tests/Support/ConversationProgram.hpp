#pragma once

#include <filesystem>
#include <vector>

#include "Support/ConversationFixture.hpp"

namespace talmeric::testing {

// What the private sound server plays during a demonstration or a measurement: the far end
// (to the speakers) and the near end (to the microphone feed), 48 kHz mono float. The far
// end's echo is not part of it: the server's room (Tests/Support/conversation-topology.bash)
// makes it from what the speakers actually play, `echoDelaySeconds` later and `echoGain`
// quieter, and `echo` is what that room makes of the program. With a timecode, a click train
// (ClickTimecode) opens and closes the program on both channels and the conversation lies
// between them. The two channels' trains take turns, the microphone's first at the opening
// and last at the closing: an echo canceller that has not yet learnt the room would take
// bursts of the near end heard while the far end plays for echo, and remove them.
struct ConversationProgram {
    static constexpr int sampleRate = Conversation::sampleRate;

    double seconds = 0;
    bool timecode = false;
    double conversationStartSeconds = 0;  // where the conversation starts in the program
    Conversation conversation;
    std::vector<float> farEnd;      // played to the speakers
    std::vector<float> microphone;  // fed to the virtual microphone: the near end
    std::vector<float> echo;        // the far end as the room carries it to the microphone
    // Where the microphone hears the far end's echo and nothing else, on the program's
    // timeline: the conversation's far-end-only turns, from their echo's start to its end.
    std::vector<FrameRange> echoOnly;

    // The server's room: the latency of its loopback and its gain (-6 dB).
    static constexpr double echoDelaySeconds = 0.150;
    static constexpr float echoGain = 0.5f;

    // The far end's and the microphone's bursts are pitched apart.
    static constexpr double farEndClickFrequency = 2000;
    static constexpr double microphoneClickFrequency = 3000;

    // A program of `seconds`; with a timecode at least 20 s. The same on every call.
    static ConversationProgram make(double seconds, bool timecode);

    // Where a click train starts, in seconds of the program: the far end's or the
    // microphone's, the opening or the closing one.
    double timecodeSeconds(bool farEnd, bool closing) const;

    // Writes far-end.f32, microphone.f32 (raw float32 little-endian) and program.txt (what
    // `read` needs to make the same program again) into `directory`.
    void write(const std::filesystem::path& directory) const;
    // The program that `write` put into `directory`.
    static ConversationProgram read(const std::filesystem::path& directory);
};

}  // namespace talmeric::testing
