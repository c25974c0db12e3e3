#include "TalmericPlatform/SerialQueue.hpp"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <semaphore>

#include "TalmericPlatform/Internal/SerialQueueImpl.hpp"

namespace talmeric {

namespace {

// The innermost task the calling thread runs; syncs run inline nest inside it.
thread_local const SerialQueue::Impl::Running* innermostTask = nullptr;

void nameThread(const std::string& label) {
    // Linux limits thread names to 15 bytes; the tail of a label tells queues apart best.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {
    // The thread owns the implementation too, so a queue released from one of its own
    // tasks can detach and let the thread unwind without a dangling io_context.
    impl_->thread = std::thread([impl = impl_] {
        nameThread(impl->label);
        impl->context.run();
    });
}

SerialQueue::~SerialQueue() {
    // Work submitted before this point still runs: the stop is queued behind it. Delayed
    // tasks that are not yet due would keep run() alive, so stop() drops them.
    impl_->work.reset();
    asio::post(impl_->context, [impl = impl_.get()] { impl->context.stop(); });
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

const std::string& SerialQueue::label() const noexcept {
    return impl_->label;
}

SerialQueue::Impl::Running::Running(Impl& impl)
    : lock_(impl.running), impl_(impl), outer_(innermostTask) {
    innermostTask = this;
}

SerialQueue::Impl::Running::Running(Impl& impl, std::adopt_lock_t)
    : lock_(impl.running, std::adopt_lock), impl_(impl), outer_(innermostTask) {
    innermostTask = this;
}

SerialQueue::Impl::Running::~Running() {
    innermostTask = outer_;
}

void SerialQueue::async(std::function<void()> work) {
    impl_->post(std::move(work));
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    if (delay.count() <= 0) return async(std::move(work));
    asyncAt(HostClock::now() + HostClock::fromNanos(static_cast<std::uint64_t>(delay.count())),
            std::move(work));
}

void SerialQueue::asyncAt(HostTime deadline, std::function<void()> work) {
    auto timer =
        std::make_shared<asio::steady_timer>(impl_->context, HostClock::toSteadyClock(deadline));
    timer->async_wait(
        [impl = impl_.get(), timer, work = std::move(work)](const std::error_code& error) {
            if (error) return;
            Impl::Running running(*impl);
            work();
        });
}

bool SerialQueue::isCurrent() const noexcept {
    return isCurrentQueue(impl_.get());
}

bool isCurrentQueue(const SerialQueue::Impl* impl) noexcept {
    for (auto* task = innermostTask; task; task = task->outer()) {
        if (&task->queue() == impl) return true;
    }
    return false;
}

void SerialQueue::runAndWait(const std::function<void()>& work) {
    if (impl_->runInlineIfIdle(work)) return;
    std::binary_semaphore done(0);
    impl_->post([&] {
        work();
        done.release();
    });
    done.acquire();
}

SerialQueue& SerialQueue::global() {
    // Never destroyed: signal handlers may still be installed while static destructors run.
    static SerialQueue* const queue = new SerialQueue("talmeric.global");
    return *queue;
}

}  // namespace talmeric
