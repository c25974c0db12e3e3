/*
 * Carries change signals from a sender to a waiting reader through two mutex-guarded flags,
 * pending and finished. send() raises pending, next() and poll() take it, and finish() ends all
 * further waiting. LogUpdates is the reader's movable handle, which on destruction or reassignment
 * leaves the store and finishes its channel.
 */
#include "TalmericLogging/LogUpdates.hpp"

#include <utility>

#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {

void LogUpdates::Channel::send() {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        // A flag, not a count: three sends before one next() yield a single true.
        pending_ = true;
    }
    changed_.notify_all();
}

void LogUpdates::Channel::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

bool LogUpdates::Channel::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ || finished_; });
    // A signal still pending at finish() is delivered first: this returns true once, then false
    // without waiting.
    return std::exchange(pending_, false);
}

bool LogUpdates::Channel::next(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return pending_ || finished_; });
    // False means timed out or finished; isFinished() tells which.
    return std::exchange(pending_, false);
}

bool LogUpdates::Channel::poll() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
}

bool LogUpdates::Channel::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_ && !pending_;
}

LogUpdates::LogUpdates(std::shared_ptr<Channel> channel, std::weak_ptr<RotatingLogStore> store,
                       std::uint64_t key)
    : channel_(std::move(channel)), store_(std::move(store)), key_(key) {}

LogUpdates::~LogUpdates() {
    unsubscribe();
}

// The moved-from handle is left with a null channel, so its destructor's unsubscribe() returns at
// once and the subscription stays with the new owner.
LogUpdates::LogUpdates(LogUpdates&& other) noexcept
    : channel_(std::move(other.channel_)), store_(std::move(other.store_)), key_(other.key_) {}

LogUpdates& LogUpdates::operator=(LogUpdates&& other) noexcept {
    if (this != &other) {
        unsubscribe();
        channel_ = std::move(other.channel_);
        store_ = std::move(other.store_);
        key_ = other.key_;
    }
    return *this;
}

bool LogUpdates::next() {
    return channel_ != nullptr && channel_->next();
}

bool LogUpdates::next(std::chrono::nanoseconds timeout) {
    return channel_ != nullptr && channel_->next(timeout);
}

bool LogUpdates::poll() {
    return channel_ != nullptr && channel_->poll();
}

bool LogUpdates::isFinished() const {
    return channel_ == nullptr || channel_->isFinished();
}

void LogUpdates::unsubscribe() noexcept {
    if (channel_ == nullptr) return;
    // The store is held weakly: a subscription that outlives it has nothing to leave.
    if (auto store = store_.lock()) store->removeSubscriber(key_);
    channel_->finish();
    channel_.reset();
    store_.reset();
}

}  // namespace talmeric
