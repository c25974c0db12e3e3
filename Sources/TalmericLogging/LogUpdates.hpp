#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace talmeric {

class RotatingLogStore;

// A subscription to a rotating log store's change notifications, made by
// `RotatingLogStore::updates()`. A notification carries nothing: it says that new lines or a
// new file state may be read. Only the newest undelivered notification is kept, so a slow
// reader sees one notification for many changes.
//
// The stream finishes when the store is destroyed; destroying the subscription (or moving
// out of it) unsubscribes. Meant for one consumer at a time; the store may notify from any
// thread.
class LogUpdates {
  public:
    // The notification buffer shared between the store and the subscription.
    class Channel {
      public:
        void send();
        void finish();
        bool next();
        bool next(std::chrono::nanoseconds timeout);
        bool poll();
        bool isFinished() const;

      private:
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        bool pending_ = false;   // guarded by mutex_
        bool finished_ = false;  // guarded by mutex_
    };

    ~LogUpdates();
    LogUpdates(LogUpdates&& other) noexcept;
    LogUpdates& operator=(LogUpdates&& other) noexcept;
    LogUpdates(const LogUpdates&) = delete;
    LogUpdates& operator=(const LogUpdates&) = delete;

    // Waits for the next notification: true when one was taken, false when the stream has
    // finished (a notification sent before the end is still delivered first).
    bool next();
    // The same, waiting at most `timeout`; false also when it passed without a notification.
    bool next(std::chrono::nanoseconds timeout);
    // Takes a waiting notification without blocking; false when there is none.
    bool poll();
    // Whether the stream has finished and holds no notification.
    bool isFinished() const;

  private:
    friend class RotatingLogStore;
    LogUpdates(std::shared_ptr<Channel> channel, std::weak_ptr<RotatingLogStore> store,
               std::uint64_t key);

    void unsubscribe() noexcept;

    std::shared_ptr<Channel> channel_;
    std::weak_ptr<RotatingLogStore> store_;
    std::uint64_t key_ = 0;
};

}  // namespace talmeric
