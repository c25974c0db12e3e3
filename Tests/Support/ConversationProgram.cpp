#include "Support/ConversationProgram.hpp"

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

std::int64_t framesOf(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * ConversationProgram::sampleRate));
}

}  // namespace

ConversationProgram ConversationProgram::make(double seconds, bool timecode) {
    if (timecode && seconds < 10) throw std::invalid_argument("a timecoded program lasts >= 10 s");
    ConversationProgram program;
    program.seconds = seconds;
    program.timecode = timecode;
    program.conversationStartSeconds = timecode ? ClickTimecode::spanSeconds : 0;
    const double conversationSeconds = seconds - (timecode ? 2 * ClickTimecode::spanSeconds : 0);
    program.conversation = ConversationFixture::make(conversationSeconds);

    const auto total = static_cast<std::size_t>(framesOf(seconds));
    const auto offset = static_cast<std::size_t>(framesOf(program.conversationStartSeconds));
    program.farEnd.assign(total, 0.0f);
    program.microphone.assign(total, 0.0f);
    for (std::size_t t = 0; t < program.conversation.right.size() && offset + t < total; ++t) {
        program.farEnd[offset + t] = program.conversation.right[t];
        program.microphone[offset + t] = program.conversation.left[t];
    }
    if (timecode) {
        for (const double start : {0.0, program.closingTimecodeSeconds()}) {
            ClickTimecode::add(program.farEnd, framesOf(start), farEndClickFrequency);
            ClickTimecode::add(program.microphone, framesOf(start), microphoneClickFrequency);
        }
    }
    return program;
}

double ConversationProgram::closingTimecodeSeconds() const {
    return seconds - ClickTimecode::spanSeconds;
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
    description >> key >> seconds >> key >> timecode;
    if (!description) throw std::runtime_error("no program in " + directory.string());
    return make(seconds, timecode != 0);
}

}  // namespace talmeric::testing
