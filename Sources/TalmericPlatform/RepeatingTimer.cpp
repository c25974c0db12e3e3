#include "TalmericPlatform/RepeatingTimer.hpp"

#include <asio/steady_timer.hpp>
#include <atomic>

#include "TalmericPlatform/Internal/SerialQueueImpl.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<SerialQueue::Impl> queue, std::function<void()> handler)
        : queue(std::move(queue)),
          timer(this->queue->context),
          handler(std::make_shared<std::function<void()>>(std::move(handler))) {}

    // Fixed at construction: the io_context must outlive the asio timer below.
    const std::shared_ptr<SerialQueue::Impl> queue;

    // Touched only on the queue's thread, apart from the constructor and destructor.
    asio::steady_timer timer;
    HostTime nextFiring = 0;
    std::chrono::nanoseconds interval{0};

    std::atomic<bool> cancelled{false};

    // The handler is swapped as a whole so that a firing can run it without holding the lock.
    Mutex handlerLock;
    std::shared_ptr<std::function<void()>> handler TALMERIC_GUARDED_BY(handlerLock);

    void arm() {
        timer.expires_at(HostClock::toSteadyClock(nextFiring));
        // Handlers hold the state weakly: a timer that is gone must not be kept alive by
        // its own pending wait.
        timer.async_wait([weak = weak_from_this()](const std::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) {
                SerialQueue::Impl::Running running(*self->queue);
                self->fire();
            }
        });
    }

    void fire() {
        if (cancelled.load(std::memory_order_acquire)) return;
        std::shared_ptr<std::function<void()>> current;
        {
            MutexLock lock(handlerLock);
            current = handler;
        }
        if (*current) (*current)();
        if (cancelled.load(std::memory_order_acquire)) return;
        const HostTime now = HostClock::now();
        const auto step = HostClock::fromNanos(static_cast<std::uint64_t>(interval.count()));
        nextFiring += step;
        if (nextFiring <= now) nextFiring += ((now - nextFiring) / step + 1) * step;
        arm();
    }
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::function<void()> handler)
    : state_(std::make_shared<State>(queue.implementation(), std::move(handler))) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::schedule(HostTime firstFiring, std::chrono::nanoseconds interval) {
    TALMERIC_ASSERT(interval.count() > 0, "a repeating timer needs a positive interval");
    state_->queue->post([weak = std::weak_ptr(state_), firstFiring, interval] {
        auto self = weak.lock();
        if (!self || self->cancelled.load(std::memory_order_acquire)) return;
        self->nextFiring = firstFiring;
        self->interval = interval;
        self->arm();
    });
}

void RepeatingTimer::setHandler(std::function<void()> handler) {
    auto replacement = std::make_shared<std::function<void()>>(std::move(handler));
    MutexLock lock(state_->handlerLock);
    state_->handler = std::move(replacement);
}

void RepeatingTimer::cancel() {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // The asio timer may only be touched inside a task of the queue.
    if (isCurrentQueue(state_->queue.get())) {
        state_->timer.cancel();
    } else {
        state_->queue->post([weak = std::weak_ptr(state_)] {
            if (auto self = weak.lock()) self->timer.cancel();
        });
    }
}

bool RepeatingTimer::isCancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

}  // namespace talmeric
