/*
 * Sets up virtual audio devices by loading PulseAudio modules, then plays programs into them. The
 * constructor loads the modules in order of dependence, because later ones name the sinks and
 * sources of earlier ones, and finally sets the defaults. The names it settles on decide where
 * play() sends the far end and which monitor it aligns against. The server is kept by reference
 * and must outlive the room.
 */
#include "Support/EchoRoom.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace talmeric::testing {

namespace {

// The sink input a module made (from `pactl list sink-inputs`).
std::string sinkInputOf(const PulseAudioServer& server, std::uint32_t module) {
    // The listing gives a sink input's number before its owner module, so the last number seen
    // belongs to the owner line that matches. It stays text because it goes straight back to
    // pactl.
    std::istringstream lines(server.pactl({"list", "sink-inputs"}));
    std::string index;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
        const auto owner = line.find("Owner Module: ");
        if (owner != std::string::npos && std::stoul(line.substr(owner + 14)) == module) {
            return index;
        }
    }
    throw std::runtime_error("echo room: the loopback has no sink input");
}

}  // namespace

EchoRoom::EchoRoom(const PulseAudioServer& server, const EchoPath& path, bool echoCanceller,
                   Devices devices)
    : server_(server), path_(path), microphone_("virtual-mic"), playbackSink_(speakers) {
    // Begins with a space because it is appended inside the quoted property list, after the
    // description.
    const std::string hardware =
        devices == Devices::oneHeadset
            ? " device.bus=usb device.bus_path=pci-0000:00:14.0-usb-0:3:1.0"
              " device.form_factor=headset"
            : "";
    server.loadModule("module-null-sink",
                      std::string("sink_name=") + speakers +
                          " rate=48000 channels=2 format=float32le"
                          " sink_properties='device.description=\"Virtual Speakers\"" +
                          hardware + "'");
    server.loadModule("module-null-sink",
                      std::string("sink_name=") + headphones +
                          " rate=44100 channels=2 format=float32le"
                          " sink_properties='device.description=\"Virtual Headphones\"'");
    server.loadModule("module-null-sink", std::string("sink_name=") + microphoneSink +
                                              " rate=48000 channels=1 format=float32le");
    // Exposes the monitor of the "mic-feed" sink as a source, so whatever is played into that sink
    // is what the microphone records.
    server.loadModule("module-remap-source",
                      std::string("source_name=virtual-mic master=") + microphoneSink +
                          ".monitor channels=1"
                          " source_properties='device.description=\"Virtual Microphone\"" +
                          hardware + "'");
    if (path.kind == EchoPath::Kind::loopback) {
        // A delay of 0.040 s becomes latency_msec=40. The dont_move options keep both ends in
        // place when the default devices change.
        const auto module = server.loadModule(
            "module-loopback",
            std::string("source=") + speakers + ".monitor sink=" + microphoneSink +
                " latency_msec=" + std::to_string(std::lround(path.delaySeconds * 1000)) +
                " channels=1 source_dont_move=true sink_dont_move=true");
        // Sets the echo's level on the loopback's own sink input, which leaves the near end played
        // into the same sink untouched.
        server.pactl({"set-sink-input-volume", sinkInputOf(server, module),
                      std::to_string(path.gainDecibels) + "dB"});
    }
    if (echoCanceller) {
        // Its gain controls off: they would move the microphone's level and hide the echo's.
        server.loadModule("module-echo-cancel",
                          "aec_method=webrtc source_master=virtual-mic sink_master=speakers "
                          "source_name=virtual-mic-aec sink_name=speakers-aec "
                          "aec_args='analog_gain_control=0 digital_gain_control=0'");
        // From here on the defaults, monitor() and play() go through the canceller, which needs
        // the far end played into its own sink as the reference.
        microphone_ = "virtual-mic-aec";
        playbackSink_ = "speakers-aec";
    }
    server.setDefaultSink(playbackSink_);
    server.setDefaultSource(microphone_);
}

std::string EchoRoom::monitor() const {
    return playbackSink_ + ".monitor";
}

// Alignment listens to "virtual-mic" even with the canceller loaded, so the canceller's processing
// does not enter the microphone's timing. It starts the streams itself, hence the separate start()
// for the other paths, which hold no prepared echo to line up. Destroying the returned player ends
// the playback.
std::unique_ptr<EchoPathPlayer> EchoRoom::play(const EchoProgram& program) const {
    auto player = std::make_unique<EchoPathPlayer>(
        server_, EchoPathPlayer::Stream{playbackSink_, program.farEnd},
        EchoPathPlayer::Stream{microphoneSink, program.microphone});
    if (path_.kind == EchoPath::Kind::fixed) {
        player->alignForRecorder("virtual-mic", monitor(), program.clickFrame());
    } else {
        player->start();
    }
    return player;
}

}  // namespace talmeric::testing
