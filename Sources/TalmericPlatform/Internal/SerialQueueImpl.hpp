#pragma once

// The Asio side of SerialQueue, shared with the timer, signal and listener classes that
// schedule on a queue's io_context. Not part of the public interface.
//
// A queue's tasks run one at a time, but not always on its thread: a `sync` that finds the
// queue idle runs its task on the caller's thread, as libdispatch does, which spares two
// thread switches per call. Every handler that runs on the io_context therefore enters the
// queue through `Impl::Running`, and immediate work is posted through `Impl::post` so that
// the queue knows it is not idle.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

struct SerialQueue::Impl {
    explicit Impl(std::string label) : label(std::move(label)), work(context.get_executor()) {}

    const std::string label;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;

    // Held by whichever thread runs one of the queue's tasks.
    std::mutex running;
    // Work posted for immediate execution that has not finished yet.
    std::atomic<std::size_t> pending{0};

    // Marks the calling thread as running a task of `impl` for its lifetime, holding the
    // queue against every other task.
    class Running {
      public:
        explicit Running(Impl& impl);
        // For a caller that already holds `impl.running`.
        Running(Impl& impl, std::adopt_lock_t);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        const Impl& queue() const noexcept { return impl_; }
        // The task this one runs inside, on the same thread, if any.
        const Running* outer() const noexcept { return outer_; }

      private:
        std::lock_guard<std::mutex> lock_;
        const Impl& impl_;
        const Running* const outer_;
    };

    // Posts `task` to run on the queue's thread as soon as the tasks before it have.
    template <typename Task>
    void post(Task task) {
        pending.fetch_add(1, std::memory_order_acq_rel);
        asio::post(context, [this, task = std::move(task)]() mutable {
            struct Finished {
                std::atomic<std::size_t>& pending;
                ~Finished() { pending.fetch_sub(1, std::memory_order_acq_rel); }
            };
            Running running(*this);
            Finished finished{pending};
            task();
        });
    }

    // Runs `task` on the calling thread when the queue is idle, and says whether it did.
    template <typename Task>
    bool runInlineIfIdle(Task& task) {
        if (pending.load(std::memory_order_acquire) != 0 || !running.try_lock()) return false;
        if (pending.load(std::memory_order_acquire) != 0) {
            running.unlock();
            return false;
        }
        // A task posted from now on waits for this one, which was asked for first.
        Running entered(*this, std::adopt_lock);
        task();
        return true;
    }
};

// Whether the calling thread runs a task of the queue behind `impl`.
bool isCurrentQueue(const SerialQueue::Impl* impl) noexcept;

}  // namespace talmeric
