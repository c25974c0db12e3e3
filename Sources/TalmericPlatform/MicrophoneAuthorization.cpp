#include "TalmericPlatform/MicrophoneAuthorization.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric::MicrophoneAuthorization {

namespace {

// A short-lived private connection on a plain main loop, iterated on the calling thread;
// it does not touch the shared connection that capture uses.
class Probe {
  public:
    explicit Probe(std::chrono::milliseconds timeout)
        : deadline_(HostClock::now() + HostClock::fromNanos(static_cast<std::uint64_t>(
                                           std::chrono::nanoseconds(timeout).count()))) {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "talmeric-capture");
    }
    ~Probe() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    Status run() {
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return deniedIf(pa_context_errno(context_));
        }
        while (true) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return deniedIf(pa_context_errno(context_));
            if (!iterate()) return Status::authorized;
        }
        return probeRecording();
    }

  private:
    static Status deniedIf(int error) {
        return error == PA_ERR_ACCESS ? Status::denied : Status::authorized;
    }

    // A corked recording stream on the default source: a server or sandbox that forbids
    // recording refuses it as not authorized, while the microphone itself stays closed.
    Status probeRecording() {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        stream_ = pa_stream_new(context_, "talmeric-capture microphone access", &spec, nullptr);
        if (!stream_) return deniedIf(pa_context_errno(context_));
        if (pa_stream_connect_record(stream_, nullptr, nullptr, PA_STREAM_START_CORKED) < 0) {
            return deniedIf(pa_context_errno(context_));
        }
        while (true) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return Status::authorized;
            if (!PA_STREAM_IS_GOOD(state)) return deniedIf(pa_context_errno(context_));
            if (!iterate()) return Status::authorized;
        }
    }

    // One blocking round of the loop, bounded by the deadline; false once it has passed.
    bool iterate() {
        const HostTime now = HostClock::now();
        if (now >= deadline_) return false;
        const auto remainingMicros = static_cast<int>(
            std::min<std::uint64_t>(HostClock::toNanos(deadline_ - now) / 1000 + 1, 100'000));
        if (pa_mainloop_prepare(loop_, remainingMicros) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    const HostTime deadline_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace

Status status(std::chrono::milliseconds timeout) {
    return Probe(timeout).run();
}

}  // namespace talmeric::MicrophoneAuthorization
