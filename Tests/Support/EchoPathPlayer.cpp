#include "Support/EchoPathPlayer.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "Support/CaptureProbe.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"
#include "TalmericPlatform/RealTimeScheduling.hpp"

namespace talmeric::testing {

namespace {

constexpr std::uint32_t sampleRate = 48000;
// Each stream keeps this much written ahead of what the server has played, as a call's
// playback does (a sink a stream moves to renders about that far ahead before a recorder's
// stream arrives there). The main loop runs real-time where granted, so that a loaded machine
// does not run the streams dry all the same.
constexpr double bufferSeconds = 0.2;

// Holds the main-loop lock for a scope, so an exception thrown while connecting releases it before
// ~Client stops the thread. Stopping with the lock held would deadlock, as the main-loop thread
// needs it to finish.
class MainLoopLock {
  public:
    explicit MainLoopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~MainLoopLock() { pa_threaded_mainloop_unlock(mainloop_); }
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

  private:
    pa_threaded_mainloop* const mainloop_;
};

}  // namespace

struct EchoPathPlayer::Client {
    // One playback stream and the signal it plays. `nextFrame` is the frame of the signal the
    // next write starts at; `advanced` moves it.
    struct Playback {
        Client* client = nullptr;
        std::vector<float> samples;
        std::string sink;
        pa_stream* stream = nullptr;
        std::int64_t nextFrame = 0;
        // Counts silence too and is not changed by a shift of `nextFrame`: this is the position in
        // the stream, the other the position in the signal.
        std::int64_t written = 0;  // frames handed to the server
        bool drained = false;
        bool finished = false;  // the signal ran out and a drain was asked for
        // Seconds of the signal written when the server found nothing more to play.
        std::vector<double> underflows;
    };

    const PulseAudioServer& server;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    Playback farEnd;
    Playback microphone;

    explicit Client(const PulseAudioServer& server) : server(server) {}

    ~Client() {
        if (!mainloop) return;
        // With the thread stopped first, no callback can run during the teardown, which therefore
        // needs no lock. Streams go before their context, and the context before the main loop
        // whose API it uses.
        pa_threaded_mainloop_stop(mainloop);
        for (Playback* playback : {&farEnd, &microphone}) {
            if (!playback->stream) continue;
            pa_stream_set_write_callback(playback->stream, nullptr, nullptr);
            pa_stream_disconnect(playback->stream);
            pa_stream_unref(playback->stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(mainloop);
    }

    void connect() {
        mainloop = pa_threaded_mainloop_new();
        context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Talmeric echo path");
        pa_context_set_state_callback(
            context,
            [](pa_context*, void* userdata) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
            },
            mainloop);
        if (pa_context_connect(context, server.address().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
                0 ||
            pa_threaded_mainloop_start(mainloop) < 0) {
            throw std::runtime_error("echo path player: cannot reach the sound server");
        }
        {
            // Its thread writes both streams: real-time where granted, as a call's audio
            // thread is on a desktop, so that a loaded machine does not run them dry.
            MainLoopLock lock(mainloop);
            pa_mainloop_api_once(
                pa_threaded_mainloop_get_api(mainloop),
                [](pa_mainloop_api*, void*) { requestRealTimeScheduling(2); }, nullptr);
        }
        MainLoopLock lock(mainloop);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                throw std::runtime_error("echo path player: connection failed: " +
                                         std::string(pa_strerror(pa_context_errno(context))));
            }
            pa_threaded_mainloop_wait(mainloop);
        }
        for (Playback* playback : {&farEnd, &microphone}) open(*playback);
    }

    // Main-loop lock held.
    void open(Playback& playback) {
        playback.client = this;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, 1};
        playback.stream = pa_stream_new(context, "Talmeric echo path", &spec, nullptr);
        if (!playback.stream) throw std::runtime_error("echo path player: no stream");
        pa_stream_set_write_callback(
            playback.stream,
            [](pa_stream*, std::size_t bytes, void* userdata) {
                static_cast<Playback*>(userdata)->client->write(*static_cast<Playback*>(userdata),
                                                                bytes);
            },
            &playback);
        pa_stream_set_underflow_callback(
            playback.stream,
            [](pa_stream* stream, void* userdata) {
                auto& ran = *static_cast<Playback*>(userdata);
                // A stream whose signal has run out goes dry as a matter of course, so that is not
                // recorded. The index is in bytes: 192000 / 4 = 48000 frames, or 1.0 s. Without a
                // known index, the frames written so far stand in.
                if (ran.finished) return;
                const std::int64_t index = pa_stream_get_underflow_index(stream);
                const std::int64_t frame =
                    index >= 0 ? index / static_cast<std::int64_t>(sizeof(float)) : ran.written;
                ran.underflows.push_back(static_cast<double>(frame) / sampleRate);
            },
            &playback);
        pa_stream_set_state_callback(
            playback.stream,
            [](pa_stream*, void* userdata) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
            },
            mainloop);
        // The target is 0.2 times 48000 = 9600 frames, or 38400 bytes. With prebuf equal to it,
        // playing waits for a full buffer, at the start and again after an underrun. A value of -1
        // leaves the choice to the server.
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(bufferSeconds * sampleRate) * sizeof(float);
        attributes.prebuf = attributes.tlength;
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // The far end may be moved to another sink, as a call's playback follows the default
        // output; what the microphone hears stays where it is.
        auto flags = PA_STREAM_START_CORKED;
        if (&playback == &microphone) {
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        }
        // Connecting corked lets the buffer fill before start() and keeps the first stream silent
        // while the second is still being opened.
        if (pa_stream_connect_playback(playback.stream, playback.sink.c_str(), &attributes, flags,
                                       nullptr, nullptr) < 0) {
            throw std::runtime_error("echo path player: cannot play into " + playback.sink);
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(playback.stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                throw std::runtime_error("echo path player: stream into " + playback.sink +
                                         " failed");
            }
            pa_threaded_mainloop_wait(mainloop);
        }
    }

    // Main-loop thread.
    void write(Playback& playback, std::size_t bytes) {
        if (playback.finished) return;
        const auto total = static_cast<std::int64_t>(playback.samples.size());
        std::vector<float> chunk(bytes / sizeof(float), 0.0f);
        // Frames outside the signal become silence, before its start as well as past its end. With
        // 10 samples, `nextFrame` at 8 and a chunk of 4, samples 8 and 9 are followed by two zeros
        // and `nextFrame` ends at 12.
        for (float& sample : chunk) {
            const std::int64_t frame = playback.nextFrame++;
            sample = frame >= 0 && frame < total ? playback.samples[static_cast<std::size_t>(frame)]
                                                 : 0.0f;
        }
        // Without a free callback libpulse copies the data, so the local chunk may go away
        // afterwards.
        pa_stream_write(playback.stream, chunk.data(), chunk.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE);
        playback.written += static_cast<std::int64_t>(chunk.size());
        // Nothing clears `finished` again, so moving `nextFrame` back after this point no longer
        // has an effect.
        if (playback.nextFrame >= total) {
            playback.finished = true;
            pa_operation* drain = pa_stream_drain(
                playback.stream,
                [](pa_stream*, int, void* userdata) {
                    auto* done = static_cast<Playback*>(userdata);
                    done->drained = true;
                    pa_threaded_mainloop_signal(done->client->mainloop, 0);
                },
                &playback);
            if (drain) pa_operation_unref(drain);
        }
    }
};

// Sinks and signals must be in place before connect(): writes can be asked for as soon as a stream
// is ready, and an empty signal would count as finished at the first one.
EchoPathPlayer::EchoPathPlayer(const PulseAudioServer& server, Stream farEnd, Stream microphone)
    : client_(std::make_unique<Client>(server)) {
    client_->farEnd.sink = std::move(farEnd.sink);
    client_->farEnd.samples = std::move(farEnd.samples);
    client_->microphone.sink = std::move(microphone.sink);
    client_->microphone.samples = std::move(microphone.samples);
    client_->connect();
}

EchoPathPlayer::~EchoPathPlayer() = default;

// Uncorks both streams within one hold of the lock, so no callback runs between the two requests.
// It does not wait for the server to carry them out.
void EchoPathPlayer::start() {
    MainLoopLock lock(client_->mainloop);
    for (auto* playback : {&client_->farEnd, &client_->microphone}) {
        if (pa_operation* operation = pa_stream_cork(playback->stream, 0, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
    }
}

// What is already written, about 0.2 s, plays unchanged; the shift shows from the next write on.
// At 48 kHz, 480 skips 10 ms of the signal, and -480 goes back to read from 10 ms earlier.
void EchoPathPlayer::advanceMicrophone(std::int64_t frames) {
    MainLoopLock lock(client_->mainloop);
    client_->microphone.nextFrame += frames;
}

std::uint32_t EchoPathPlayer::farEndSinkInput() const {
    MainLoopLock lock(client_->mainloop);
    return pa_stream_get_index(client_->farEnd.stream);
}

double EchoPathPlayer::farEndWrittenSeconds() const {
    MainLoopLock lock(client_->mainloop);
    return static_cast<double>(client_->farEnd.written) / sampleRate;
}

// Merges copies of both lists in order of time, so an entry does not tell which stream ran dry.
std::vector<double> EchoPathPlayer::underflowSeconds() const {
    MainLoopLock lock(client_->mainloop);
    std::vector<double> seconds = client_->farEnd.underflows;
    seconds.insert(seconds.end(), client_->microphone.underflows.begin(),
                   client_->microphone.underflows.end());
    std::sort(seconds.begin(), seconds.end());
    return seconds;
}

// Polls because the main loop's own wait has no timeout. The lock is released before each sleep so
// that writing goes on, and the flags are checked before the deadline, so a zero timeout can still
// return true.
bool EchoPathPlayer::waitUntilPlayed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            MainLoopLock lock(client_->mainloop);
            if (client_->farEnd.drained && client_->microphone.drained) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Calls start() itself, so the streams must still be corked on entry. The lock is not held while
// waiting for blocks and clicks, because the main-loop thread needs it to write the very sound
// that is awaited.
double EchoPathPlayer::alignForRecorder(const std::string& microphoneSource,
                                        const std::string& monitorSource, std::int64_t clickFrame) {
    // Capture streams made as the recorder makes its own: the microphone in 1024-frame blocks,
    // the speakers' monitor in 512-frame blocks and fragments.
    const auto hardware = PulseAudioHardware::makeForTesting(client_->server.address());
    CaptureProbe microphoneProbe(sampleRate, 1, 30);
    CaptureProbe monitorProbe(sampleRate, 2, 30);
    PulseAudioCaptureStream::Configuration microphoneConfiguration;
    microphoneConfiguration.sourceName = microphoneSource;
    microphoneConfiguration.channels = 1;
    microphoneConfiguration.blockFrames = 1024;
    PulseAudioCaptureStream::Configuration monitorConfiguration;
    monitorConfiguration.sourceName = monitorSource;
    monitorConfiguration.channels = 2;
    monitorConfiguration.blockFrames = 512;
    monitorConfiguration.fragmentFrames = 512;
    auto microphone = hardware->openCaptureStream(microphoneConfiguration, {});
    auto monitor = hardware->openCaptureStream(monitorConfiguration, {});
    if (!microphone.stream || !monitor.stream) {
        throw std::runtime_error("echo path player: cannot record " + microphoneSource + " and " +
                                 monitorSource + ": " + microphone.error + monitor.error);
    }
    microphone.stream->setBlock(microphoneProbe.block());
    monitor.stream->setBlock(monitorProbe.block());
    microphone.stream->start();
    monitor.stream->start();
    // Both stamp with locked timelines before the click comes.
    if (!CaptureProbe::waitUntil(
            [&] { return microphoneProbe.blocks() > 0 && monitorProbe.blocks() > 0; },
            std::chrono::seconds(20))) {
        throw std::runtime_error("echo path player: the capture streams deliver nothing");
    }
    // These counts are also the indices of the first clicks heard after start(), so anything
    // detected earlier is left out.
    const std::int64_t microphoneBefore = microphoneProbe.clicks().size();
    const std::int64_t monitorBefore = monitorProbe.clicks().size();
    start();
    if (!CaptureProbe::waitUntil(
            [&] {
                return static_cast<std::int64_t>(microphoneProbe.clicks().size()) >
                           microphoneBefore &&
                       static_cast<std::int64_t>(monitorProbe.clicks().size()) > monitorBefore;
            },
            std::chrono::seconds(20))) {
        throw std::runtime_error("echo path player: the alignment clicks were not heard");
    }
    // Positive when the microphone's click came later. A value of 0.020 s skips 960 frames, which
    // brings the microphone's signal forward; -0.020 s holds it back by as much.
    const double late =
        (microphoneProbe.clicks()[static_cast<std::size_t>(microphoneBefore)].hostTimeNanos -
         monitorProbe.clicks()[static_cast<std::size_t>(monitorBefore)].hostTimeNanos) /
        1e9;
    {
        MainLoopLock lock(client_->mainloop);
        // Check and shift share one hold of the lock, so no write comes between them. For a click
        // at frame 12000 the limit is frame 60000; later than that, the correction could cut into
        // the signal's own sound.
        if (client_->microphone.nextFrame > clickFrame + sampleRate) {
            throw std::runtime_error("echo path player: the alignment came too late");
        }
        client_->microphone.nextFrame += std::llround(late * sampleRate);
    }
    microphone.stream->stop();
    monitor.stream->stop();
    return late;
}

}  // namespace talmeric::testing
