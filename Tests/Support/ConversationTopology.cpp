/*
 * Drives the topology's bash script from C++, against the server whose environment each shell is
 * given. Creating the topology runs to completion and returns device names read from the shell's
 * output; playing starts a second shell with those names and returns while it runs.
 */
#include "Support/ConversationTopology.hpp"

#include <sstream>
#include <stdexcept>

namespace talmeric::testing {

namespace {

Subprocess::Options optionsFor(const PulseAudioServer& server) {
    Subprocess::Options options;
    options.environment = server.environment();
    return options;
}

}  // namespace

std::filesystem::path ConversationTopology::script() {
    namespace fs = std::filesystem;
    const fs::path script = fs::path(__FILE__).parent_path() / "conversation-topology.bash";
    if (script.is_absolute()) return script;
    // Builds through ccache with a base directory name sources relative to the build
    // directory, which is an ancestor of the running program.
    std::error_code error;
    // The walk starts at the executable's directory and climbs towards the root, taking the first
    // ancestor below which the relative path exists. If the link cannot be read, the loop is
    // skipped and the path is resolved against the current directory.
    for (fs::path directory = fs::read_symlink("/proc/self/exe", error).parent_path();
         !error && directory.has_relative_path(); directory = directory.parent_path()) {
        if (fs::exists(directory / script)) return fs::weakly_canonical(directory / script);
    }
    return fs::absolute(script);
}

ConversationTopology::Devices ConversationTopology::create(const PulseAudioServer& server,
                                                           bool echoCancellation) {
    // Sourcing the script keeps its variables readable by the printf in the same shell, and &&
    // lets a failure reach the exit status. The first three output lines are taken as the names,
    // so nothing may be printed ahead of them.
    const std::string command =
        "source '" + script().string() + "' && topology_create" +
        (echoCancellation ? " --echo-cancel" : "") +
        " && printf '%s\\n%s\\n%s\\n' \"$TOPOLOGY_MICROPHONE\" \"$TOPOLOGY_PLAYBACK_SINK\" "
        "\"$TOPOLOGY_MONITOR\"";
    const auto result = runToCompletion(findProgram("bash"), {"-c", command}, optionsFor(server));
    Devices devices;
    std::istringstream lines(result.standardOutput);
    std::getline(lines, devices.microphone);
    std::getline(lines, devices.playbackSink);
    std::getline(lines, devices.monitor);
    // The monitor is the last line printed, so an empty one also reveals output that stopped
    // early.
    if (result.status != 0 || devices.monitor.empty()) {
        throw std::runtime_error("conversation topology failed (" + std::to_string(result.status) +
                                 "): " + result.standardError + result.standardOutput);
    }
    return devices;
}

std::unique_ptr<Subprocess> ConversationTopology::play(
    const PulseAudioServer& server, const Devices& devices,
    const std::filesystem::path& programDirectory) {
    auto options = optionsFor(server);
    // The shell that created the devices has ended and its variables with it, so the sink's name
    // is handed over through the environment.
    options.environment["TOPOLOGY_PLAYBACK_SINK"] = devices.playbackSink;
    options.environment["TOPOLOGY_SERVER_DIR"] = server.directory().string();
    return std::make_unique<Subprocess>(
        findProgram("bash"),
        std::vector<std::string>{script().string(), "topology_play_and_wait",
                                 programDirectory.string()},
        std::move(options));
}

}  // namespace talmeric::testing
