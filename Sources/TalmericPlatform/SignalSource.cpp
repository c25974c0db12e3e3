#include "TalmericPlatform/SignalSource.hpp"

#include <asio/signal_set.hpp>
#include <atomic>
#include <csignal>

#include "TalmericPlatform/Internal/SerialQueueImpl.hpp"

namespace talmeric {

namespace {

// Registers every signal a source ever handled, for the life of the process. Asio puts the
// default action back when the last registration of a signal goes; with this one left, a
// signal arriving while a source is cancelled (a second Ctrl-C during shutdown) is taken by
// asio's handler and dropped instead of ending the process. Touched only on the global
// queue; never destroyed, like that queue.
asio::signal_set& processWideRegistration() {
    static auto* const registration =
        new asio::signal_set(SerialQueue::global().implementation()->context);
    return *registration;
}

}  // namespace

struct SignalSource::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<SerialQueue::Impl> queue, std::function<void()> handler)
        : queue(std::move(queue)), signals(this->queue->context), handler(std::move(handler)) {}

    const std::shared_ptr<SerialQueue::Impl> queue;
    asio::signal_set signals;  // touched only on the global queue
    const std::function<void()> handler;
    std::atomic<bool> cancelled{false};

    void wait() {
        signals.async_wait([weak = weak_from_this()](const std::error_code& error, int) {
            if (error) return;
            auto self = weak.lock();
            if (!self || self->cancelled.load(std::memory_order_acquire)) return;
            SerialQueue::Impl::Running running(*self->queue);
            self->handler();
            self->wait();
        });
    }
};

SignalSource::SignalSource(int signalNumber, std::function<void()> handler) {
    auto& global = SerialQueue::global();
    state_ = std::make_shared<State>(global.implementation(), std::move(handler));
    global.syncOrInline([&] {
        processWideRegistration().add(signalNumber);
        state_->signals.add(signalNumber);
        state_->wait();
    });
}

SignalSource::~SignalSource() {
    cancel();
}

void SignalSource::cancel() {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    SerialQueue::global().syncOrInline([&] {
        state_->signals.cancel();
        state_->signals.clear();
    });
}

std::vector<std::unique_ptr<SignalSource>> SignalSource::forStopSignals(
    const std::function<void()>& handler) {
    std::vector<std::unique_ptr<SignalSource>> sources;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        sources.push_back(std::make_unique<SignalSource>(signalNumber, handler));
    }
    return sources;
}

}  // namespace talmeric
