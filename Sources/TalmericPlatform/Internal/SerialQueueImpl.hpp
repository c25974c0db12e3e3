#pragma once

// The Asio side of SerialQueue, shared with the timer and signal classes that schedule
// on a queue's io_context. Not part of the public interface.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>

#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

struct SerialQueue::Impl {
    explicit Impl(std::string label) : label(std::move(label)), work(context.get_executor()) {}

    const std::string label;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

// Whether the calling thread runs a task of the queue behind `impl`.
bool isCurrentQueue(const SerialQueue::Impl* impl) noexcept;

}  // namespace talmeric
