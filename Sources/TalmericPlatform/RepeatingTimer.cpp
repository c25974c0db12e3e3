#include "TalmericPlatform/RepeatingTimer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "TalmericPlatform/Internal/SerialQueueImpl.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {

namespace {

int makeTimerDescriptor() {
    const int descriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (descriptor < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
    return descriptor;
}

timespec timespecOf(std::uint64_t nanos) noexcept {
    return timespec{static_cast<time_t>(nanos / 1'000'000'000),
                    static_cast<long>(nanos % 1'000'000'000)};
}

}  // namespace

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<SerialQueue::Impl> queue, std::function<void()> handler)
        : queue(std::move(queue)),
          descriptor(this->queue->context, makeTimerDescriptor()),
          handler(std::make_shared<std::function<void()>>(std::move(handler))) {}

    // Fixed at construction: the io_context must outlive the descriptor below.
    const std::shared_ptr<SerialQueue::Impl> queue;

    // A timerfd, which the kernel keeps on the grid by itself: a firing costs one read, where
    // a timer re-armed after every firing costs two more system calls per tick (and, on a
    // virtual machine, a reprogrammed clock event each). Touched only on the queue's thread,
    // apart from the constructor and destructor.
    asio::posix::stream_descriptor descriptor;

    std::atomic<bool> cancelled{false};

    // The handler is swapped as a whole so that a firing can run it without holding the lock.
    Mutex handlerLock;
    std::shared_ptr<std::function<void()>> handler TALMERIC_GUARDED_BY(handlerLock);

    void start(HostTime firstFiring, std::chrono::nanoseconds interval) {
        itimerspec grid{};
        // Zero would disarm the timer: a first firing at time zero is one long past.
        grid.it_value = timespecOf(std::max<std::uint64_t>(1, HostClock::toNanos(firstFiring)));
        grid.it_interval = timespecOf(static_cast<std::uint64_t>(interval.count()));
        timerfd_settime(descriptor.native_handle(), TFD_TIMER_ABSTIME, &grid, nullptr);
        arm();
    }

    void arm() {
        // Handlers hold the state weakly: a timer that is gone must not be kept alive by its
        // own pending wait.
        descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [weak = weak_from_this()](const std::error_code& error) {
                                  if (error) return;
                                  if (auto self = weak.lock()) {
                                      SerialQueue::Impl::Running running(*self->queue);
                                      self->fire();
                                  }
                              });
    }

    void fire() {
        if (cancelled.load(std::memory_order_acquire)) return;
        // How many grid points passed since the last read; those the queue was too late for
        // are not made up.
        std::uint64_t expirations = 0;
        if (::read(descriptor.native_handle(), &expirations, sizeof expirations) ==
            static_cast<ssize_t>(sizeof expirations)) {
            std::shared_ptr<std::function<void()>> current;
            {
                MutexLock lock(handlerLock);
                current = handler;
            }
            if (*current) (*current)();
        }
        if (cancelled.load(std::memory_order_acquire)) return;
        arm();
    }

    void stop() {
        descriptor.cancel();
        const itimerspec disarmed{};
        timerfd_settime(descriptor.native_handle(), 0, &disarmed, nullptr);
    }
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::function<void()> handler)
    : state_(std::make_shared<State>(queue.implementation(), std::move(handler))) {}

RepeatingTimer::~RepeatingTimer() {
    cancel();
}

void RepeatingTimer::schedule(HostTime firstFiring, std::chrono::nanoseconds interval) {
    TALMERIC_ASSERT(interval.count() > 0, "a repeating timer needs a positive interval");
    state_->queue->post([weak = std::weak_ptr(state_), firstFiring, interval] {
        auto self = weak.lock();
        if (!self || self->cancelled.load(std::memory_order_acquire)) return;
        self->start(firstFiring, interval);
    });
}

void RepeatingTimer::setHandler(std::function<void()> handler) {
    auto replacement = std::make_shared<std::function<void()>>(std::move(handler));
    MutexLock lock(state_->handlerLock);
    state_->handler = std::move(replacement);
}

void RepeatingTimer::cancel() {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // The descriptor may only be touched inside a task of the queue.
    if (isCurrentQueue(state_->queue.get())) {
        state_->stop();
    } else {
        state_->queue->post([weak = std::weak_ptr(state_)] {
            if (auto self = weak.lock()) self->stop();
        });
    }
}

bool RepeatingTimer::isCancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

}  // namespace talmeric
