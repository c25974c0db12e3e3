// talmeric-conversation: the demonstration's and the recipe measurement's helper.
//
//   talmeric-conversation synthesize <directory> <seconds> [--timecode]
//       Writes the conversation program (far-end.f32, microphone.f32: 48 kHz mono float32,
//       program.txt) into <directory>. With --timecode, click trains open and close it.
//   talmeric-conversation analyze <recording.m4a> <program-directory> [<launch-seconds>]
//       Prints what a recorder made of the program (Tests/Support/RecordingAnalysis);
//       <launch-seconds> is when the recorder was launched, in seconds after the playback started.
//   talmeric-conversation measure <result-file> -- <command> [<argument>...]
//       Runs the command and writes its status, CPU time and peak memory (MeasuredRun).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "MeasuredRun.hpp"
#include "Support/ConversationProgram.hpp"
#include "Support/RecordingAnalysis.hpp"

namespace {

using namespace talmeric::bench;
using namespace talmeric::testing;

int usage() {
    std::cerr << "usage: talmeric-conversation synthesize <directory> <seconds> [--timecode]\n"
                 "       talmeric-conversation analyze <recording> <program-directory> "
                 "[<launch-seconds>]\n"
                 "       talmeric-conversation measure <result-file> -- <command> [...]\n";
    return 64;
}

int run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return usage();
    const auto& mode = arguments[0];
    if (mode == "synthesize" && (arguments.size() == 3 || arguments.size() == 4)) {
        const bool timecode = arguments.size() == 4;
        if (timecode && arguments[3] != "--timecode") return usage();
        ConversationProgram::make(std::stod(arguments[2]), timecode).write(arguments[1]);
        return 0;
    }
    if (mode == "analyze" && (arguments.size() == 3 || arguments.size() == 4)) {
        const auto program = ConversationProgram::read(arguments[2]);
        const double launch = arguments.size() == 4 ? std::stod(arguments[3]) : 0.0;
        RecordingAnalysis::of(arguments[1], program, launch).print(std::cout);
        return 0;
    }
    if (mode == "measure" && arguments.size() >= 4 && arguments[2] == "--") {
        return runMeasured(arguments[1], {arguments.begin() + 3, arguments.end()});
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "talmeric-conversation: " << error.what() << '\n';
        return 1;
    }
}
