#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/CaptureTimeline.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace talmeric {

// One float32 recording stream on the sound server, delivering fixed-size blocks of
// interleaved frames with the host time of each block's first frame.
//
// The server hands out fragments of any size; the stream regroups them into blocks of
// `blockFrames` frames and stamps each block from a `CaptureTimeline`: the host time of a
// block's first frame comes from the stream's timing, never from when the callback ran.
// The timeline is fed with the server's timing reports, asked for after reads (when the
// report lies closest to the truth: nothing captured waits unposted), after every read
// until the timeline has followed the stream for a while and every few tens of milliseconds
// of audio after that, and by a timer while no read asks. Each report is one consistent
// snapshot (the server's time, the index of the newest frame it queued, the latency of the
// source and, for a monitor, of its sink), which says when one frame of the stream was
// captured — for a monitor, when it was heard.
// Blocks wait in a preallocated backlog (about four seconds) until the timeline has locked
// (about half a second of audio after the first report), so that no block carries the
// garbage timing of a fresh connection; a block that has waited a second, or that a full
// backlog pushes out, leaves with a provisional time. A move to another source, a suspend or
// resume, a hole in the data and a restart are discontinuities: the timeline starts over and the
// block being filled is dropped.
//
// Threads: made and driven by `PulseAudioHardware` (`openCaptureStream`), whose main-loop
// thread runs every callback. The block runs there, inside a `RealTimeScope`: it must not
// allocate, lock, log, throw, or call back into the stream or the hardware layer. The event
// handler runs there too, with the main loop locked: it must only hand the event on (post
// it to a queue). Every other member may be called from any thread but the main loop's;
// the hardware layer must outlive the stream.
class PulseAudioCaptureStream {
  public:
    struct Configuration {
        // The source to record; empty: the server's default source.
        std::string sourceName;
        // Whether the server may move the stream to another source (it then follows the
        // default, or is rescued elsewhere when its source goes); otherwise the stream fails
        // with its source.
        bool allowsMoves = false;
        double sampleRate = 48000;
        std::uint32_t channels = 2;
        std::uint32_t blockFrames = 1024;
        // The fragment the server is asked for; every fragment read is one timing reading,
        // and one wake-up of the client. 0: a block.
        std::uint32_t fragmentFrames = 0;
        std::string streamName = "Talmeric";
        // Added to the stream's property list (for example filter.suppress).
        std::map<std::string, std::string> properties;
        // A stream kept only for what it asks of its source: the latency its fragments set
        // (a monitor's sink then never renders further ahead). Its audio is dropped as it
        // arrives, no timing is asked for and no block is delivered.
        bool discardsAudio = false;
    };

    enum class Event { moved, suspended, resumed, failed };
    using EventHandler = std::function<void(Event)>;

    // Statistics of the delivery, for diagnostics and tests.
    struct Statistics {
        std::uint64_t blocks = 0;             // blocks handed to the block
        std::uint64_t provisionalBlocks = 0;  // of them, stamped before the timeline settled
        std::uint64_t droppedBlocks = 0;      // delivered without a block set, or lost to a restart
        std::uint64_t discontinuities = 0;    // restarts of the timeline
        // Frames of a run after a discontinuity that the new timeline placed before the end of
        // what was already delivered (a move onto a source whose audio reaches back further),
        // left out so that the stream's time never goes back.
        std::uint64_t overlappedFrames = 0;
        std::uint64_t timingJumps = 0;     // unannounced jumps the timeline re-anchored on
        std::uint64_t timingReadings = 0;  // timing reports the timeline was fed
        double periodErrorPPM = 0;         // the stream's clock against its nominal rate
        double worstReadingErrorMs = 0;    // the reports' envelope at its furthest from the line
        // The longest wait between two posts of the server while the stream ran, apart from
        // waits across a discontinuity (a move, a suspend): how late audio reached us.
        double worstPostGapMs = 0;
    };

    ~PulseAudioCaptureStream();
    PulseAudioCaptureStream(const PulseAudioCaptureStream&) = delete;
    PulseAudioCaptureStream& operator=(const PulseAudioCaptureStream&) = delete;

    // The block that receives every completed block; empty: blocks are dropped.
    void setBlock(AudioHardware::IOBlock block);
    // Uncorks the stream (a fresh timeline, an empty backlog) or corks it. 0 or a libpulse
    // error code.
    int start();
    int stop();

    const Configuration& configuration() const noexcept { return configuration_; }
    // The source the stream is connected to now, as the server reports it (moves change it);
    // absent once the stream has failed.
    std::optional<std::uint32_t> sourceIndex() const;
    std::optional<std::string> sourceName() const;
    // The same source as an audio object ID of the hardware layer
    // (PulseAudioServerState::sourceID; monitors included).
    std::optional<AudioObjectID> sourceID() const;
    bool hasFailed() const;
    bool isRunning() const;
    Statistics statistics() const;

  private:
    friend class PulseAudioHardware;

    PulseAudioCaptureStream(pa_threaded_mainloop* mainloop, Configuration configuration,
                            EventHandler eventHandler);
    // Creates and connects the stream (corked) on `context` and waits until it is ready or
    // has failed; the caller holds the main-loop lock. 0 or a libpulse error code.
    int connect(pa_context* context);

    // The same operations for a caller that holds the main-loop lock (the hardware layer).
    void setBlockLocked(AudioHardware::IOBlock block);
    int startLocked();
    int stopLocked();
    pa_stream* handleLocked() const noexcept { return failed_ ? nullptr : stream_; }

    // Main-loop thread.
    static void stateCallback(pa_stream* stream, void* userdata);
    static void readCallback(pa_stream* stream, std::size_t bytes, void* userdata);
    static void movedCallback(pa_stream* stream, void* userdata);
    static void suspendedCallback(pa_stream* stream, void* userdata);
    static void latencyUpdateCallback(pa_stream* stream, void* userdata);
    static void timingTimerCallback(pa_mainloop_api* api, pa_time_event* event,
                                    const struct timeval* time, void* userdata);
    void read() noexcept;
    // Whether the post just read asks for timing: all of them while the timeline acquires
    // and for a while after, then a few a second.
    bool postWantsTiming() const noexcept;
    void requestTiming() noexcept;
    // Sets the timing timer to fire one interval from now; `lazily`: only when it would
    // fire within half an interval.
    void rescheduleTimingTimer(bool lazily = false) noexcept;
    void observeTiming() noexcept;
    Statistics statisticsLocked() const noexcept;
    void append(const float* samples, std::int64_t frames) noexcept;
    void deliverReady(HostTime now) noexcept;
    void deliverOldest(HostTime now) noexcept;
    void discontinuity() noexcept;
    void release() noexcept;

    // Fixed at construction.
    pa_threaded_mainloop* const mainloop_;
    const Configuration configuration_;
    const EventHandler eventHandler_;
    const std::uint32_t frameFloats_;  // floats per frame
    const std::size_t slotCount_;      // backlog blocks plus the block being filled
    const std::unique_ptr<float[]> slots_;
    const std::unique_ptr<std::int64_t[]> slotFirstFrames_;
    const std::unique_ptr<HostTime[]> slotCompletedAt_;  // when each block was read whole

    // Main-loop thread, or another thread holding the main-loop lock:
    pa_stream* stream_ = nullptr;
    pa_time_event* timingTimer_ = nullptr;     // asks for timing while no post does
    bool timingRequested_ = false;             // a request is on its way
    HostTime timingTimerDue_ = 0;              // when the timer fires next
    std::int64_t nextTimingRequestFrame_ = 0;  // posts ask for timing again from this frame
    std::uint32_t timingDither_ = 0x9E3779B9;  // xorshift state: when they ask
    HostTime lastPost_ = 0;                    // when the server last posted audio; 0: not yet
    HostTime worstPostGap_ = 0;
    AudioHardware::IOBlock block_;
    CaptureTimeline timeline_;
    bool failed_ = false;
    bool running_ = false;
    bool connecting_ = false;
    std::int64_t framesRead_ = 0;     // frames taken from the server since the start
    std::size_t oldestSlot_ = 0;      // the oldest completed block
    std::size_t completedSlots_ = 0;  // the block being filled follows them
    std::int64_t fillingFrames_ = 0;  // frames in the block being filled
    bool postsInBursts_ = false;      // a post since the start held a quarter second or more
    // Where the last delivered block ended; after a discontinuity, the time before which
    // the new run's frames are left out, until one of its blocks reaches past it.
    std::optional<HostTime> deliveredEnd_;
    std::optional<HostTime> runBegins_;
    Statistics statistics_;
};

}  // namespace talmeric
