#include "TalmericPlatform/PulseAudioCaptureStream.hpp"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/PulseAudioServerState.hpp"
#include "TalmericPlatform/RealTimeScope.hpp"

namespace talmeric {

namespace {

// A fresh connection that neither becomes ready nor fails within this time counts as failed.
constexpr pa_usec_t connectTimeout = 5 * PA_USEC_PER_SEC;
// Readings further than this from "now" are garbage (a latency computed from wrapped
// counters), not timing.
constexpr pa_usec_t maximumPlausibleLatency = 10 * PA_USEC_PER_SEC;
// How often the server is asked for its timing when no post asked for it meanwhile (a
// source that posts seconds at once, or none): often while the timeline acquires the
// stream's clock, so that it locks within half a second; less often once it follows it.
constexpr pa_usec_t acquiringTimingInterval = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t followingTimingInterval = 50 * PA_USEC_PER_MSEC;
// Every post asks for timing until the timeline has followed the stream for
// `denseTimingSeconds` of audio (its loop is wide then, taking the card's true rate); after
// that, posts ask once per `sparseTimingSeconds` of audio on average. Each report costs the
// main loop a wake-up for its reply, and a narrowed loop gains nothing from more of them, as
// long as they do not all fall on one beat of the server (see `requestTiming`).
constexpr double denseTimingSeconds = 2.0;
constexpr double sparseTimingSeconds = 0.04;
// The backlog holds about this much audio while the timeline settles: about two hundred
// readings, one per fragment of a block, once timing is known. Some sources (virtual
// ones, idle null sinks' monitors) deliver up to 2 s at once, the first of it before the
// server has sent any timing.
constexpr double backlogSeconds = 4.0;
// A block waits for the timeline to settle at most this long after it was read (a source that
// posts seconds at once delivers blocks that are old on arrival; waiting on them no longer
// than this is what counts). A recording places what arrives within its holdback of two
// seconds and counts the rest as late: on a loaded machine the first readings of a fresh
// connection come slowly, and a timeline that took over a second to settle cost the first
// blocks of every stream. Past this wait the timeline locks on the readings it has.
constexpr double maximumSettlingWaitSeconds = 1.0;
// A post holding more audio than this marks a source that delivers in bursts (a virtual
// source, an idle null sink's monitor) rather than as it captures.
constexpr double burstSeconds = 0.25;

class Lock {
  public:
    explicit Lock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pa_threaded_mainloop* const mainloop_;
};

std::uint32_t fragmentFrames(const PulseAudioCaptureStream::Configuration& configuration) {
    return configuration.fragmentFrames != 0 ? configuration.fragmentFrames
                                             : configuration.blockFrames;
}

std::size_t backlogSlots(const PulseAudioCaptureStream::Configuration& configuration) {
    if (configuration.discardsAudio) return 1;
    const double blocks = std::ceil(backlogSeconds * configuration.sampleRate /
                                    std::max<std::uint32_t>(1, configuration.blockFrames));
    return static_cast<std::size_t>(std::max(2.0, blocks)) + 1;
}

std::int64_t nanosOf(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

PulseAudioCaptureStream::PulseAudioCaptureStream(pa_threaded_mainloop* mainloop,
                                                 Configuration configuration,
                                                 EventHandler eventHandler)
    : mainloop_(mainloop),
      configuration_(std::move(configuration)),
      eventHandler_(std::move(eventHandler)),
      frameFloats_(configuration_.channels),
      slotCount_(backlogSlots(configuration_)),
      slots_(new float[slotCount_ * configuration_.blockFrames * frameFloats_]()),
      slotFirstFrames_(new std::int64_t[slotCount_]()),
      slotCompletedAt_(new HostTime[slotCount_]()),
      timeline_(configuration_.sampleRate) {}

PulseAudioCaptureStream::~PulseAudioCaptureStream() {
    Statistics ended;
    {
        Lock lock(mainloop_);
        release();
        ended = statisticsLocked();
    }
    // How the timing held up: a stream whose timeline jumped or restarted placed some of its
    // audio anew, and a recording that lost frames is explained here. The loop's figures say
    // how far the stream's clock ran from its nominal rate and how far the server's reports
    // strayed from the line.
    static const Logger logger("talmeric", "capture-stream");
    logger.info(LogMessage(
        "capture stream ended name=", pub(configuration_.streamName), " blocks=", pub(ended.blocks),
        " provisionalBlocks=", pub(ended.provisionalBlocks), " droppedBlocks=",
        pub(ended.droppedBlocks), " discontinuities=", pub(ended.discontinuities),
        " overlappedFrames=", pub(ended.overlappedFrames), " timingJumps=", pub(ended.timingJumps),
        " timingReadings=", pub(ended.timingReadings), " periodErrorPPM=",
        pub(ended.periodErrorPPM), " worstReadingErrorMs=", pub(ended.worstReadingErrorMs),
        " worstPostGapMs=", pub(ended.worstPostGapMs)));
}

void PulseAudioCaptureStream::release() noexcept {
    if (timingTimer_) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        api->time_free(timingTimer_);
        timingTimer_ = nullptr;
    }
    timingRequested_ = false;
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    running_ = false;
}

int PulseAudioCaptureStream::connect(pa_context* context) {
    pa_sample_spec sampleSpec;
    sampleSpec.format = PA_SAMPLE_FLOAT32NE;
    sampleSpec.rate = static_cast<std::uint32_t>(std::lround(configuration_.sampleRate));
    sampleSpec.channels = static_cast<std::uint8_t>(configuration_.channels);
    if (!pa_sample_spec_valid(&sampleSpec) || configuration_.blockFrames == 0)
        return PA_ERR_INVALID;

    pa_proplist* properties = pa_proplist_new();
    for (const auto& [key, value] : configuration_.properties) {
        pa_proplist_sets(properties, key.c_str(), value.c_str());
    }
    stream_ = pa_stream_new_with_proplist(context, configuration_.streamName.c_str(), &sampleSpec,
                                          nullptr, properties);
    pa_proplist_free(properties);
    if (!stream_) return pa_context_errno(context);

    pa_stream_set_state_callback(stream_, stateCallback, this);
    pa_stream_set_read_callback(stream_, readCallback, this);
    pa_stream_set_moved_callback(stream_, movedCallback, this);
    pa_stream_set_suspended_callback(stream_, suspendedCallback, this);
    pa_stream_set_latency_update_callback(stream_, latencyUpdateCallback, this);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = fragmentFrames(configuration_) * configuration_.channels *
                          static_cast<std::uint32_t>(sizeof(float));
    // No interpolated timing: the timeline reads the server's reports as they are, each one
    // consistent in itself, and asks for them itself (requestTiming).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (!configuration_.allowsMoves) {
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    const char* device =
        configuration_.sourceName.empty() ? nullptr : configuration_.sourceName.c_str();
    if (pa_stream_connect_record(stream_, device, &attributes, flags) < 0) {
        const int error = pa_context_errno(context);
        release();
        return error == 0 ? PA_ERR_UNKNOWN : error;
    }

    // Wait for the server's answer; the state callback and the timer wake the wait.
    struct Timeout {
        pa_threaded_mainloop* mainloop;
        bool passed = false;
    } timeout{mainloop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    timeval deadline;
    pa_timeval_add(pa_gettimeofday(&deadline), connectTimeout);
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* state = static_cast<Timeout*>(userdata);
            state->passed = true;
            pa_threaded_mainloop_signal(state->mainloop, 0);
        },
        &timeout);
    connecting_ = true;
    while (pa_stream_get_state(stream_) == PA_STREAM_CREATING && !timeout.passed) {
        pa_threaded_mainloop_wait(mainloop_);
    }
    connecting_ = false;
    api->time_free(timer);
    const bool timedOut = timeout.passed;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        const int error = timedOut ? PA_ERR_TIMEOUT : pa_context_errno(context);
        release();
        return error == 0 ? PA_ERR_UNKNOWN : error;
    }
    return 0;
}

void PulseAudioCaptureStream::setBlock(AudioHardware::IOBlock block) {
    Lock lock(mainloop_);
    setBlockLocked(std::move(block));
}

void PulseAudioCaptureStream::setBlockLocked(AudioHardware::IOBlock block) {
    block_ = std::move(block);
}

int PulseAudioCaptureStream::start() {
    Lock lock(mainloop_);
    return startLocked();
}

int PulseAudioCaptureStream::stop() {
    Lock lock(mainloop_);
    return stopLocked();
}

int PulseAudioCaptureStream::startLocked() {
    if (!stream_ || failed_) return PA_ERR_BADSTATE;
    if (running_) return 0;
    completedSlots_ = 0;
    fillingFrames_ = 0;
    framesRead_ = 0;
    deliveredEnd_.reset();
    runBegins_.reset();
    postsInBursts_ = false;
    timeline_.reset();
    pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (!operation) return pa_context_errno(pa_stream_get_context(stream_));
    pa_operation_unref(operation);
    running_ = true;
    // Asked after the uncork, so that every report describes the running stream.
    if (!timingTimer_ && !configuration_.discardsAudio) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        timeval now;
        timingTimer_ = api->time_new(api, pa_gettimeofday(&now), timingTimerCallback, this);
    }
    return 0;
}

int PulseAudioCaptureStream::stopLocked() {
    if (!stream_ || !running_) return 0;
    running_ = false;
    lastPost_ = 0;
    if (failed_) return 0;
    pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr);
    if (!operation) return pa_context_errno(pa_stream_get_context(stream_));
    pa_operation_unref(operation);
    // Whatever arrives until the server has corked is dropped unread.
    pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr);
    if (flush) pa_operation_unref(flush);
    return 0;
}

std::optional<std::uint32_t> PulseAudioCaptureStream::sourceIndex() const {
    Lock lock(mainloop_);
    if (!stream_ || failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
    return pa_stream_get_device_index(stream_);
}

std::optional<AudioObjectID> PulseAudioCaptureStream::sourceID() const {
    const auto index = sourceIndex();
    if (!index) return std::nullopt;
    return PulseAudioServerState::sourceID(*index);
}

std::optional<std::string> PulseAudioCaptureStream::sourceName() const {
    Lock lock(mainloop_);
    if (!stream_ || failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
    const char* name = pa_stream_get_device_name(stream_);
    return name ? std::optional<std::string>(name) : std::nullopt;
}

bool PulseAudioCaptureStream::hasFailed() const {
    Lock lock(mainloop_);
    return failed_ || !stream_;
}

bool PulseAudioCaptureStream::isRunning() const {
    Lock lock(mainloop_);
    return running_;
}

PulseAudioCaptureStream::Statistics PulseAudioCaptureStream::statistics() const {
    Lock lock(mainloop_);
    return statisticsLocked();
}

PulseAudioCaptureStream::Statistics PulseAudioCaptureStream::statisticsLocked() const noexcept {
    Statistics statistics = statistics_;
    statistics.timingJumps = timeline_.jumpCount();
    statistics.periodErrorPPM = timeline_.periodErrorPPM();
    statistics.worstReadingErrorMs = timeline_.worstReadingErrorSeconds() * 1e3;
    statistics.worstPostGapMs = static_cast<double>(HostClock::toNanos(worstPostGap_)) / 1e6;
    return statistics;
}

// --- Main-loop thread --------------------------------------------------------------------

void PulseAudioCaptureStream::stateCallback(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseAudioCaptureStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->connecting_) pa_threaded_mainloop_signal(self->mainloop_, 0);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->connecting_ &&
        !self->failed_) {
        self->failed_ = true;
        self->running_ = false;
        if (self->eventHandler_) self->eventHandler_(Event::failed);
    }
}

void PulseAudioCaptureStream::movedCallback(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseAudioCaptureStream*>(userdata);
    self->discontinuity();
    if (self->eventHandler_) self->eventHandler_(Event::moved);
}

void PulseAudioCaptureStream::suspendedCallback(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseAudioCaptureStream*>(userdata);
    self->discontinuity();
    if (self->eventHandler_) {
        self->eventHandler_(pa_stream_is_suspended(stream) == 1 ? Event::suspended
                                                                : Event::resumed);
    }
}

void PulseAudioCaptureStream::readCallback(pa_stream*, std::size_t, void* userdata) {
    auto* self = static_cast<PulseAudioCaptureStream*>(userdata);
    {
        RealTimeScope scope;
        self->read();
    }
    // Right after the server posted audio is when its report lies closest to the truth:
    // nothing captured waits unposted. So posts ask, and the timer, which asks at any phase
    // of the server's cycle, is put off while they do: each of its requests woke this thread
    // twice.
    if (self->configuration_.discardsAudio) return;
    if (self->postWantsTiming()) self->requestTiming();
    self->rescheduleTimingTimer(true);
}

bool PulseAudioCaptureStream::postWantsTiming() const noexcept {
    const auto settled = timeline_.settledFrame();
    return !settled ||
           framesRead_ < *settled + static_cast<std::int64_t>(denseTimingSeconds *
                                                              configuration_.sampleRate) ||
           framesRead_ >= nextTimingRequestFrame_;
}

void PulseAudioCaptureStream::read() noexcept {
    const std::size_t frameBytes = frameFloats_ * sizeof(float);
    if (running_) {
        const HostTime now = HostClock::now();
        if (lastPost_ != 0 && now > lastPost_) {
            worstPostGap_ = std::max(worstPostGap_, now - lastPost_);
        }
        lastPost_ = now;
    }
    // Peeked until the queue is empty, without asking for its size first: every libpulse
    // call costs a system call (its fork check), and this runs for every post.
    const std::int64_t framesBefore = framesRead_;
    while (stream_) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
        if (!data) {
            // A hole: frames the server lost. The frame count no longer matches the timing.
            pa_stream_drop(stream_);
            discontinuity();
            continue;
        }
        if (running_ && !configuration_.discardsAudio) {
            append(static_cast<const float*>(data), static_cast<std::int64_t>(bytes / frameBytes));
            deliverReady(HostClock::now());
        }
        pa_stream_drop(stream_);
    }
    if (framesRead_ - framesBefore >
        static_cast<std::int64_t>(burstSeconds * configuration_.sampleRate)) {
        postsInBursts_ = true;
    }
}

void PulseAudioCaptureStream::timingTimerCallback(pa_mainloop_api*, pa_time_event*,
                                                  const struct timeval*, void* userdata) {
    auto* self = static_cast<PulseAudioCaptureStream*>(userdata);
    self->requestTiming();
    self->rescheduleTimingTimer();
}

void PulseAudioCaptureStream::rescheduleTimingTimer(bool lazily) noexcept {
    if (!timingTimer_) return;
    const pa_usec_t interval =
        timeline_.isSettled() ? followingTimingInterval : acquiringTimingInterval;
    const HostTime now = HostClock::now();
    const auto intervalNanos = static_cast<std::int64_t>(interval) * 1000;
    // Every restart wakes the main loop through its pipe (two system calls).
    if (lazily && timingTimerDue_ > now &&
        HostClock::toNanos(timingTimerDue_ - now) > static_cast<std::uint64_t>(intervalNanos / 2)) {
        return;
    }
    timeval next;
    pa_gettimeofday(&next);
    pa_timeval_add(&next, interval);
    pa_threaded_mainloop_get_api(mainloop_)->time_restart(timingTimer_, &next);
    timingTimerDue_ = now + HostClock::fromNanos(static_cast<std::uint64_t>(intervalNanos));
}

// Outside any real-time scope: the request allocates its message.
void PulseAudioCaptureStream::requestTiming() noexcept {
    if (!stream_ || failed_ || !running_ || timingRequested_) return;
    // Running and not failed is a ready stream: its state is not asked again.
    if (pa_operation* operation = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
        pa_operation_unref(operation);
        timingRequested_ = true;
        // The next request waits half to one and a half spacings, at random: a server posts
        // in a rhythm of its own, and reports taken in step with it can all fall on its late
        // beat (some reports of a monitor stand 3.7 ms late, after the same posts each time,
        // for seconds). The envelope needs a few on time.
        timingDither_ ^= timingDither_ << 13;
        timingDither_ ^= timingDither_ >> 17;
        timingDither_ ^= timingDither_ << 5;
        const double spacing = sparseTimingSeconds * (0.5 + timingDither_ / 4294967296.0);
        nextTimingRequestFrame_ =
            framesRead_ + static_cast<std::int64_t>(spacing * configuration_.sampleRate);
    }
}

void PulseAudioCaptureStream::latencyUpdateCallback(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseAudioCaptureStream*>(userdata);
    self->timingRequested_ = false;
    RealTimeScope scope;
    self->observeTiming();
}

// One report: when the server made it, the newest frame it had queued (write index) was
// captured the source's latency earlier; a monitor's frames are heard the sink's latency
// later than they were captured. The read index says which of our frames that is: every
// frame before it has been read, or waits unread on this side.
void PulseAudioCaptureStream::observeTiming() noexcept {
    if (!stream_ || !running_) return;
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info || info->read_index_corrupt || info->write_index_corrupt || !info->playing) return;
    const std::int64_t frameBytes = frameFloats_ * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t queuedBytes = info->write_index - info->read_index;
    if (queuedBytes < 0) return;
    const std::int64_t frame = framesRead_ + queuedBytes / frameBytes;

    // The report's time stamp is the server's wall-clock time; the wall clock and the host
    // clock differ by an offset read now (both are slewed alike, only steps tell them apart).
    const std::int64_t wallClockAhead = nanosOf(CLOCK_REALTIME) - nanosOf(CLOCK_MONOTONIC);
    const std::int64_t reported =
        static_cast<std::int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
        static_cast<std::int64_t>(info->timestamp.tv_usec) * 1000;
    const std::int64_t captured = reported - wallClockAhead -
                                  static_cast<std::int64_t>(info->source_usec) * 1000 +
                                  static_cast<std::int64_t>(info->sink_usec) * 1000;
    const auto now = static_cast<std::int64_t>(HostClock::now());
    if (captured <= 0 ||
        std::abs(captured - now) > static_cast<std::int64_t>(maximumPlausibleLatency) * 1000) {
        return;
    }
    timeline_.observe(frame, static_cast<HostTime>(captured));
    ++statistics_.timingReadings;
    deliverReady(static_cast<HostTime>(now));
}

void PulseAudioCaptureStream::append(const float* samples, std::int64_t frames) noexcept {
    const std::int64_t blockFrames = configuration_.blockFrames;
    while (frames > 0) {
        const std::size_t filling = (oldestSlot_ + completedSlots_) % slotCount_;
        if (fillingFrames_ == 0) slotFirstFrames_[filling] = framesRead_;
        const std::int64_t taken = std::min(frames, blockFrames - fillingFrames_);
        float* destination = slots_.get() + (filling * blockFrames + fillingFrames_) * frameFloats_;
        std::memcpy(destination, samples,
                    static_cast<std::size_t>(taken) * frameFloats_ * sizeof(float));
        samples += taken * frameFloats_;
        frames -= taken;
        fillingFrames_ += taken;
        framesRead_ += taken;
        if (fillingFrames_ == blockFrames) {
            fillingFrames_ = 0;
            slotCompletedAt_[filling] = HostClock::now();
            ++completedSlots_;
            // No slot left to fill: the oldest block leaves now, settled or not.
            if (completedSlots_ == slotCount_) deliverOldest(HostClock::now());
        }
    }
}

void PulseAudioCaptureStream::deliverReady(HostTime now) noexcept {
    const HostTime maximumWait = HostClock::fromSeconds(maximumSettlingWaitSeconds);
    const auto waitedTooLong = [&] {
        return completedSlots_ > 0 && now > slotCompletedAt_[oldestSlot_] &&
               now - slotCompletedAt_[oldestSlot_] > maximumWait;
    };
    // The line is then taken from the readings there are, so that every block is placed by
    // the one line the timeline goes on from (a provisional time and a later line disagree by
    // milliseconds, which the recording would see as a cut).
    // Not for a source that posts in bursts: its blocks are old on arrival anyway, and a line
    // taken from one burst's readings bends by frames once the next one comes.
    if (!timeline_.isSettled() && !postsInBursts_ && waitedTooLong()) {
        timeline_.settleOnReadingsSoFar();
    }
    if (timeline_.isSettled()) {
        while (completedSlots_ > 0) deliverOldest(now);
        return;
    }
    while (waitedTooLong()) deliverOldest(now);
}

void PulseAudioCaptureStream::deliverOldest(HostTime now) noexcept {
    const std::int64_t blockFrames = configuration_.blockFrames;
    const std::int64_t firstFrame = slotFirstFrames_[oldestSlot_];
    HostTime hostTime = 0;
    if (const auto estimated = timeline_.hostTime(firstFrame)) {
        hostTime = *estimated;
    } else {
        // No reading at all yet: the block ended no later than now.
        const double age =
            static_cast<double>(framesRead_ - firstFrame) / configuration_.sampleRate;
        hostTime = now - std::min<HostTime>(now, HostClock::fromSeconds(age));
    }
    if (!timeline_.isSettled()) ++statistics_.provisionalBlocks;

    // A new run's frames were captured after the old run's: those its timeline places before
    // the old run's end stand for time the old source covered already, and are left out.
    std::int64_t skipped = 0;
    if (runBegins_ && hostTime < *runBegins_) {
        const double overlapFrames =
            static_cast<double>(HostClock::toNanos(*runBegins_ - hostTime)) *
            configuration_.sampleRate / 1e9;
        skipped = std::min<std::int64_t>(blockFrames, std::llround(overlapFrames));
        hostTime += HostClock::fromNanos(static_cast<std::uint64_t>(
            std::llround(static_cast<double>(skipped) / configuration_.sampleRate * 1e9)));
        statistics_.overlappedFrames += static_cast<std::uint64_t>(skipped);
    }
    const std::int64_t frames = blockFrames - skipped;
    if (frames > 0) {
        runBegins_.reset();
        AudioTimeStamp time;
        time.sampleTime = static_cast<double>(firstFrame + skipped);
        time.hostTime = hostTime;
        time.flags = AudioTimeStampFlags::sampleTimeValid | AudioTimeStampFlags::hostTimeValid;
        const AudioBuffer buffer{
            frameFloats_, static_cast<std::uint32_t>(frames * frameFloats_ * sizeof(float)),
            slots_.get() + (oldestSlot_ * blockFrames + skipped) * frameFloats_};
        if (block_) {
            // Blocks also leave from the move and suspend callbacks, not only from reads.
            RealTimeScope scope;
            block_(AudioBufferList{std::span<const AudioBuffer>(&buffer, 1)}, time);
            ++statistics_.blocks;
        } else {
            ++statistics_.droppedBlocks;
        }
        deliveredEnd_ =
            hostTime + HostClock::fromNanos(static_cast<std::uint64_t>(std::llround(
                           static_cast<double>(frames) / configuration_.sampleRate * 1e9)));
    }
    oldestSlot_ = (oldestSlot_ + 1) % slotCount_;
    --completedSlots_;
}

void PulseAudioCaptureStream::discontinuity() noexcept {
    // Completed blocks keep the timing they were captured with; the partial one cannot.
    deliverReady(HostClock::now());
    while (completedSlots_ > 0) deliverOldest(HostClock::now());
    if (fillingFrames_ > 0) ++statistics_.droppedBlocks;
    fillingFrames_ = 0;
    ++statistics_.discontinuities;
    runBegins_ = deliveredEnd_;
    lastPost_ = 0;
    timeline_.reset();
}

}  // namespace talmeric
