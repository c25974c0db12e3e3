#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Support/PulseAudioServer.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric::testing {

// The demonstration's topology on a test's private daemon: virtual speakers (the default
// sink), a virtual microphone (the default source) that hears whatever is played into the
// "mic-feed" sink and, through the room (a loopback in the server), what the speakers play,
// ConversationProgram::echoDelaySeconds later and ConversationProgram::echoGain quieter; and,
// when asked, PulseAudio's WebRTC echo canceller in front of the microphone. It is the C++ face of
// Tests/Support/conversation-topology.bash, which scripts/demo and scripts/bench-recipe use, so
// tests, demonstration and measurements share one set-up. Pair it with ConversationProgram (what to
// play) and RecordingAnalysis (what a recorder made of it):
//
//   PulseAudioServer server(PulseAudioServer::Configuration{});  // no devices of its own
//   const auto devices = ConversationTopology::create(server);
//   ConversationProgram::make(30, true).write(directory);
//   auto players = ConversationTopology::play(server, devices, directory);
//   ... record ...; players->wait();
//   RecordingAnalysis::of(file, ConversationProgram::read(directory), launchSeconds);
class ConversationTopology {
  public:
    // The names a recorder and the players need.
    struct Devices {
        std::string microphone;    // the source to record ("virtual-mic" or "virtual-mic-aec")
        std::string playbackSink;  // where the far end is played
        std::string monitor;       // the default sink's monitor
    };

    // Loads the topology into `server` and makes its devices the defaults. Throws
    // std::runtime_error with the script's output when a module cannot be loaded.
    static Devices create(const PulseAudioServer& server, bool echoCancellation = false);

    // Starts playing `programDirectory`'s far end into the playback sink and its near end
    // into the microphone. The process ends when both have been played (wait on it);
    // SIGTERM ends it and both players. Destroying it kills only the shell: players still
    // running then end with their program or with the server.
    static std::unique_ptr<Subprocess> play(const PulseAudioServer& server, const Devices& devices,
                                            const std::filesystem::path& programDirectory);

    // Tests/Support/conversation-topology.bash.
    static std::filesystem::path script();
};

}  // namespace talmeric::testing
