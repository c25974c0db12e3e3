#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Support/PulseAudioServer.hpp"

namespace talmeric::testing {

// Plays two 48 kHz mono signals from one client of a private daemon, one stream each: the
// far end into the speakers and what the microphone hears (the near end and, for a fixed
// echo path, the far end's echo made beforehand) into the sink the virtual microphone
// records. The two streams run on the server's one clock, so once they are lined up they
// stay lined up, sample for sample: an echo made `D` frames after the far end in the
// signals stays exactly `D` frames behind it for the whole run.
//
// Lining up is measured, not assumed: the streams start a few milliseconds apart, and a
// virtual microphone hears what is played into its sink when the sink renders it, ahead of
// when the speakers' monitor says the far end is heard. `alignForRecorder` plays a click at
// the same frame of both signals, stamps it the way a recorder does (a capture stream of the
// microphone and one of the speakers' monitor) and moves the microphone's signal by the
// difference, before the signals' own sound begins.
//
// Threads: one main-loop thread of its own writes the streams; the calls below come from
// one other thread.
class EchoPathPlayer {
  public:
    struct Stream {
        std::string sink;
        std::vector<float> samples;  // 48 kHz mono
    };

    EchoPathPlayer(const PulseAudioServer& server, Stream farEnd, Stream microphone);
    ~EchoPathPlayer();  // ends both streams
    EchoPathPlayer(const EchoPathPlayer&) = delete;
    EchoPathPlayer& operator=(const EchoPathPlayer&) = delete;

    // Starts both streams; throws std::runtime_error when the server refuses them.
    void start();

    // Starts both streams and lines them up as a recorder's microphone and system audio see
    // them: both signals must hold a click (above 0.3) at `clickFrame`, and silence from there
    // until the correction takes effect (some 0.5 s later). `microphoneSource` is the source
    // a recorder records as its microphone, `monitorSource` the speakers' monitor. Returns how
    // much later the microphone's click arrived than the far end's before the correction, in
    // seconds. Throws std::runtime_error when the clicks are not heard within 20 s.
    double alignForRecorder(const std::string& microphoneSource, const std::string& monitorSource,
                            std::int64_t clickFrame);

    // Plays the microphone's signal `frames` further on (negative: later) from the next frame
    // written; silence fills what a move backwards opens.
    void advanceMicrophone(std::int64_t frames);

    // The far-end stream's index on the server (for `pactl move-sink-input`).
    std::uint32_t farEndSinkInput() const;
    // How much of the far end's signal has been written, in seconds.
    double farEndWrittenSeconds() const;

    // Where either stream ran dry before its signal ended, in seconds of the signal written:
    // the server played silence there and the rest of that signal later than planned. Only a
    // test process starved of the processor lets that happen.
    std::vector<double> underflowSeconds() const;

    // Waits until both signals have been played out; false on timeout.
    bool waitUntilPlayed(std::chrono::milliseconds timeout);

  private:
    struct Client;
    std::unique_ptr<Client> client_;
};

}  // namespace talmeric::testing
