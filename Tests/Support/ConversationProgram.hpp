#pragma once

#include <filesystem>
#include <vector>

#include "Support/ConversationFixture.hpp"

namespace talmeric::testing {

// What the private sound server plays during a demonstration or a measurement: the far end
// (to the speakers) and the microphone feed (near end plus the far end's echo through the
// simulated room), 48 kHz mono float. With a timecode, a click train (ClickTimecode) opens and
// closes the program on both channels and the conversation lies between them.
struct ConversationProgram {
    static constexpr int sampleRate = Conversation::sampleRate;

    double seconds = 0;
    bool timecode = false;
    double conversationStartSeconds = 0;  // where the conversation starts in the program
    Conversation conversation;
    std::vector<float> farEnd;      // played to the speakers
    std::vector<float> microphone;  // fed to the virtual microphone

    // The far end's and the microphone's bursts are pitched apart.
    static constexpr double farEndClickFrequency = 2000;
    static constexpr double microphoneClickFrequency = 3000;

    // A program of `seconds`; with a timecode at least 10 s. The same on every call.
    static ConversationProgram make(double seconds, bool timecode);

    // Where the closing click train starts, in seconds of the program.
    double closingTimecodeSeconds() const;

    // Writes far-end.f32, microphone.f32 (raw float32 little-endian) and program.txt (what
    // `read` needs to make the same program again) into `directory`.
    void write(const std::filesystem::path& directory) const;
    // The program that `write` put into `directory`.
    static ConversationProgram read(const std::filesystem::path& directory);
};

}  // namespace talmeric::testing
