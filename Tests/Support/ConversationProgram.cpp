/*
 * Lays out in time what both channels of a test program play, and stores just enough to build it
 * again. Making a program copies a conversation into the channels, adds the click trains where the
 * timecode positions say, and only then derives the echo from the finished far end. Writing saves
 * the samples and a short description; reading uses the description alone and makes the program
 * anew, so it relies on the making being repeatable.
 */
#include "Support/ConversationProgram.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Support/ClickTimecode.hpp"

namespace talmeric::testing {

namespace {

void writeFloats(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Rounds to the nearest frame, since a product such as 0.150 * 48000 may land just off 7200 in
// binary and truncation could then lose a frame.
std::int64_t framesOf(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * ConversationProgram::sampleRate));
}

}  // namespace

ConversationProgram ConversationProgram::make(double seconds, bool timecode) {
    if (timecode && seconds < 20) throw std::invalid_argument("a timecoded program lasts >= 20 s");
    ConversationProgram program;
    program.seconds = seconds;
    program.timecode = timecode;
    // Two trains in turn open the program and two close it, so the conversation starts two spans
    // in and is four spans shorter than the program.
    program.conversationStartSeconds = timecode ? 2 * ClickTimecode::spanSeconds : 0;
    const double conversationSeconds = seconds - (timecode ? 4 * ClickTimecode::spanSeconds : 0);
    program.conversation = ConversationFixture::make(conversationSeconds);

    const auto total = static_cast<std::size_t>(framesOf(seconds));
    const auto offset = static_cast<std::size_t>(framesOf(program.conversationStartSeconds));
    program.farEnd.assign(total, 0.0f);
    program.microphone.assign(total, 0.0f);
    // The bound keeps the copy inside the program if the conversation is longer than the room
    // left; frames it does not reach stay silent. One index serves both signals because they have
    // equal length.
    for (std::size_t t = 0; t < program.conversation.right.size() && offset + t < total; ++t) {
        program.farEnd[offset + t] = program.conversation.right[t];
        program.microphone[offset + t] = program.conversation.nearEnd[t];
    }
    if (timecode) {
        for (const bool closing : {false, true}) {
            ClickTimecode::add(program.farEnd, framesOf(program.timecodeSeconds(true, closing)),
                               farEndClickFrequency);
            ClickTimecode::add(program.microphone,
                               framesOf(program.timecodeSeconds(false, closing)),
                               microphoneClickFrequency);
        }
    }
    const auto delay = static_cast<std::size_t>(framesOf(echoDelaySeconds));
    program.echo.assign(total, 0.0f);
    // The far end already holds its clicks here, so the echo carries them too. The first 7200
    // frames stay silent.
    for (std::size_t t = delay; t < total; ++t)
        program.echo[t] = echoGain * program.farEnd[t - delay];
    // The conversation's ranges allow for its own simulated room; the turns themselves lie
    // inside them.
    const auto start = static_cast<std::int64_t>(offset);
    for (const auto& range : program.conversation.farEndOnly) {
        const auto turnBegin = range.begin - ConversationFixture::echoDelayFrames;
        const auto turnEnd =
            range.end - ConversationFixture::echoDelayFrames - ConversationFixture::echoTailFrames;
        // Takes the conversation's own room out and puts the server's delay in. With no timecode,
        // a range beginning at frame 1920 has its turn at 0 and its echo at 7200; a range's end
        // moves by -6240 + 7200 = +960 frames, clamped to the program.
        program.echoOnly.push_back({start + turnBegin + framesOf(echoDelaySeconds),
                                    std::min(start + turnEnd + framesOf(echoDelaySeconds),
                                             static_cast<std::int64_t>(total))});
    }
    return program;
}

double ConversationProgram::timecodeSeconds(bool farEnd, bool closing) const {
    const double span = ClickTimecode::spanSeconds;
    if (closing) return seconds - (farEnd ? 2 * span : span);
    return farEnd ? span : 0;
}

void ConversationProgram::write(const std::filesystem::path& directory) const {
    std::filesystem::create_directories(directory);
    writeFloats(directory / "far-end.f32", farEnd);
    writeFloats(directory / "microphone.f32", microphone);
    std::ofstream description(directory / "program.txt", std::ios::trunc);
    description << "seconds " << seconds << "\ntimecode " << (timecode ? 1 : 0) << "\n";
    if (!description) throw std::runtime_error("cannot write the program's description");
}

ConversationProgram ConversationProgram::read(const std::filesystem::path& directory) {
    std::ifstream description(directory / "program.txt");
    std::string key;
    double seconds = 0;
    int timecode = 0;
    // The labels are read into the same string and dropped, so the values count by position and
    // must keep the order in which they are written.
    description >> key >> seconds >> key >> timecode;
    if (!description) throw std::runtime_error("no program in " + directory.string());
    return make(seconds, timecode != 0);
}

}  // namespace talmeric::testing
