// The connection to the sound server: connecting, losing it, reconnecting, shutting down.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <cstdlib>

#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

namespace {

// Keeps one context to the sound server alive from the main loop. connect() starts an attempt, and
// contextStateCallback turns its outcome into either a subscription with a first refresh or a call
// to handleConnectionLost. A loss parks the dead context in failedContext_, publishes a
// disconnected state and arms a timer, whose callback runs connect() again. At most one context is
// current: callbacks compare theirs with context_, so late news from a replaced one is ignored.
// shutDown ends the cycle by setting shuttingDown_ under the main-loop lock.
constexpr pa_usec_t reconnectInterval = 500 * PA_USEC_PER_MSEC;

const Logger& logger() {
    static const Logger instance("talmeric", "sound-server");
    return instance;
}

// Detaches the callbacks before disconnecting, because pa_context_disconnect changes the state and
// would otherwise call back into contextStateCallback. Nulls the caller's pointer, so a second
// call does nothing.
void releaseContext(pa_context*& context) {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

}  // namespace

void PulseAudioHardware::connect() {
    // The context parked by the previous loss is freed here, outside its own callbacks.
    releaseContext(failedContext_);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "talmeric-capture");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "talmeric-capture");
    context_ = pa_context_new_with_proplist(api, "talmeric-capture", properties);
    pa_proplist_free(properties);
    if (!context_) {
        scheduleReconnect();
        return;
    }
    pa_context_set_state_callback(context_, contextStateCallback, this);
    // With a null address libpulse picks the server from its own configuration and environment.
    const char* server = serverAddress_ ? serverAddress_->c_str() : nullptr;
    pa_context* const attempt = context_;
    // A connection that fails at once may already have been handled by the state callback.
    if (pa_context_connect(attempt, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
        context_ == attempt) {
        // Must not run twice for one attempt: the second run would overwrite failedContext_ with
        // the already nulled context_, and the parked context would never be released.
        handleConnectionLost();
    }
}

void PulseAudioHardware::contextStateCallback(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (context != self->context_ || self->shuttingDown_) return;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            logger().notice(LogMessage(
                "sound server connected server=",
                pub(std::string(pa_context_get_server(context) ? pa_context_get_server(context)
                                                               : ""))));
            pa_context_set_subscribe_callback(
                context,
                [](pa_context* c, pa_subscription_event_type_t, std::uint32_t, void* data) {
                    auto* hardware = static_cast<PulseAudioHardware*>(data);
                    // The kind of event is ignored, since every refresh rereads everything; bursts
                    // are folded together by requestRefresh.
                    if (c == hardware->context_) hardware->requestRefresh();
                },
                self);
            // These six facilities match the six queries of a refresh round.
            const auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* operation = pa_context_subscribe(context, mask, nullptr, nullptr)) {
                pa_operation_unref(operation);
            }
            // Asked for after the subscription, so a change that comes too late for this first
            // round still raises an event.
            self->requestRefresh();
            self->tapsConnectionReady();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->handleConnectionLost();
            break;
        default:
            break;
    }
}

void PulseAudioHardware::handleConnectionLost() {
    // The context is released at the next attempt, not here: this may run inside one of
    // its own callbacks.
    // Logged once per loss, not for every attempt while no server answers.
    const int error = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    if (currentState().isConnected || !firstAttemptFinished()) {
        logger().notice(
            LogMessage("sound server unreachable error=", pub(std::string(pa_strerror(error)))));
    }
    {
        MutexLock guard(stateLock_);
        connectionError_ = error;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    }
    failedContext_ = context_;
    context_ = nullptr;
    // Operations of a failed context are cancelled without their callbacks.
    refresh_ = Refresh{};
    tapsConnectionLost();
    commit(PulseAudioServerState::disconnected(currentState()));
    scheduleReconnect();
}

std::string PulseAudioHardware::serverDescription() const {
    if (serverAddress_) return *serverAddress_;
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return server;
    // libpulse's own default: the native socket in the user's runtime directory.
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime) {
        return "unix:" + std::string(runtime) + "/native";
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return "unix:" + std::string(runtime) + "/pulse/native";
    }
    return "the default server";
}

std::optional<std::string> PulseAudioHardware::connectionProblem() const {
    MutexLock guard(stateLock_);
    if (state_.isConnected) return std::nullopt;
    const std::string lead = "cannot connect to the sound server (" + serverDescription() + "): ";
    if (!firstAttemptFinished_) return lead + "it does not answer";
    return lead + pa_strerror(connectionError_);
}

void PulseAudioHardware::scheduleReconnect() {
    if (shuttingDown_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), reconnectInterval);
    // One timer is reused, so repeated calls move its deadline instead of stacking attempts: a
    // call at 10.2 s fires at 10.7 s.
    if (reconnectTimer_) {
        api->time_restart(reconnectTimer_, &when);
    } else {
        reconnectTimer_ = api->time_new(api, &when, reconnectTimerCallback, this);
    }
}

void PulseAudioHardware::reconnectTimerCallback(pa_mainloop_api* api, pa_time_event* event,
                                                const timeval*, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    // One-shot: disarmed until the next loss restarts it.
    api->time_restart(event, nullptr);
    if (!self->shuttingDown_ && !self->context_) self->connect();
}

void PulseAudioHardware::shutDown() {
    MainLoopLock lock(mainloop_);
    // Set before the contexts are released, so that nothing can arm the timer again.
    shuttingDown_ = true;
    if (reconnectTimer_) {
        pa_threaded_mainloop_get_api(mainloop_)->time_free(reconnectTimer_);
        reconnectTimer_ = nullptr;
    }
    releaseContext(context_);
    releaseContext(failedContext_);
}

}  // namespace talmeric
