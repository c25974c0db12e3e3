#pragma once

#include <memory>
#include <string>

#include "Support/EchoPathPlayer.hpp"
#include "Support/EchoProgram.hpp"
#include "Support/PulseAudioServer.hpp"

namespace talmeric::testing {

// A desk on a private daemon (one made without devices of its own) for measuring echo
// cancellation: virtual speakers (null sink "speakers", 48 kHz, the default output), a
// virtual microphone ("virtual-mic", the default input) that hears whatever is played into
// the sink "mic-feed", and spare headphones ("headphones", 44.1 kHz) to switch to. The
// far end's echo reaches the microphone the way `path` says: not at all, as a copy the
// player makes (exact, on the server's one clock), or through a module-loopback from the
// speakers' monitor (which trims its own rate to hold its latency). With `echoCanceller`,
// PulseAudio's own (module-echo-cancel, WebRTC) sits in front of the microphone, for
// comparing recorders: the far end is then played into its sink. With `Devices::oneHeadset`,
// the speakers and the microphone say what a USB headset's would: the same bus path, form
// factor "headset".
class EchoRoom {
  public:
    static constexpr const char* speakers = "speakers";
    static constexpr const char* headphones = "headphones";
    static constexpr const char* microphoneSink = "mic-feed";

    enum class Devices { separate, oneHeadset };

    EchoRoom(const PulseAudioServer& server, const EchoPath& path, bool echoCanceller = false,
             Devices devices = Devices::separate);

    // The source a recorder records as its microphone, and the default sink's monitor.
    const std::string& microphone() const noexcept { return microphone_; }
    std::string monitor() const;
    // Where the far end is played.
    const std::string& playbackSink() const noexcept { return playbackSink_; }

    // Starts playing `program`: the far end into the playback sink, the microphone's signal
    // into "mic-feed", lined up for a recorder when the path is a copy.
    std::unique_ptr<EchoPathPlayer> play(const EchoProgram& program) const;

  private:
    const PulseAudioServer& server_;
    const EchoPath path_;
    std::string microphone_;
    std::string playbackSink_;
};

}  // namespace talmeric::testing
