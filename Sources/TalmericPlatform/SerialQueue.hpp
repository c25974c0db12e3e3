#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "TalmericPlatform/Assert.hpp"
#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

// A serial task queue: the queue's tasks run one at a time, in the order in which they were
// submitted. Every object confined to a queue keeps its state there and is entered through
// `sync` or `async`.
//
// Tasks run on the queue's own thread, except that a `sync` which finds the queue idle runs
// its task on the calling thread, holding the queue as its thread would. A 5 ms drain loop
// that calls into another queue a few times per tick saves two thread switches per call
// that way. `isCurrent` is true inside such a task too.
//
// Any thread may submit work. `sync` blocks its caller until the task has run, so calling
// it from a task of the same queue is a programming error (it would wait on itself); it is
// asserted in builds with assertions and runs the task inline otherwise. Where an operation
// is meant to work from inside the queue too, it uses `syncOrInline`.
//
// Destruction runs every task already submitted, drops delayed tasks not yet due and joins
// the thread. A queue destroyed from one of its own tasks lets its thread finish on its own.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept;

    void async(std::function<void()> work);
    // Runs `work` once `delay` has passed (at the earliest); a delay ≤ 0 behaves as `async`.
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    void asyncAt(HostTime deadline, std::function<void()> work);

    // Runs `work` on the queue and returns its result; an exception thrown by `work` is
    // rethrown to the caller.
    template <typename Work>
    std::invoke_result_t<Work> sync(Work&& work) {
        TALMERIC_ASSERT(!isCurrent(), "sync called from its own queue");
        if (isCurrent()) return work();
        return syncOnQueue(std::forward<Work>(work));
    }

    // The same as `sync`, but runs `work` directly when the caller already runs on the queue.
    template <typename Work>
    std::invoke_result_t<Work> syncOrInline(Work&& work) {
        if (isCurrent()) return work();
        return syncOnQueue(std::forward<Work>(work));
    }

    // Whether the calling code runs in a task of this queue.
    bool isCurrent() const noexcept;
    // Checks, in builds with assertions, that the caller runs on this queue.
    void assertCurrent() const noexcept {
        TALMERIC_ASSERT(isCurrent(), "not on the expected queue");
    }

    // The process-wide queue on which signal handlers and other global work run.
    static SerialQueue& global();

    struct Impl;  // Asio underneath; see SerialQueue.cpp
    const std::shared_ptr<Impl>& implementation() const noexcept { return impl_; }

  private:
    void runAndWait(const std::function<void()>& work);

    template <typename Work>
    std::invoke_result_t<Work> syncOnQueue(Work&& work) {
        using Result = std::invoke_result_t<Work>;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            runAndWait([&] {
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<Result> result;
            runAndWait([&] {
                try {
                    result.emplace(work());
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

    std::shared_ptr<Impl> impl_;
};

}  // namespace talmeric
