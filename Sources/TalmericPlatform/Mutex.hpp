#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TalmericPlatform/ThreadSafety.hpp"

namespace talmeric {

// A std::mutex that clang's thread-safety analysis understands (libstdc++'s carries no
// annotations), so that members marked TALMERIC_GUARDED_BY(it) are checked wherever they are
// used. Not recursive. Held for a scope with MutexLock.
class TALMERIC_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TALMERIC_ACQUIRE() { mutex_.lock(); }
    void unlock() TALMERIC_RELEASE() { mutex_.unlock(); }

  private:
    friend class ConditionVariable;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, like std::lock_guard; `unlock` lets go
// early (and `lock` takes it again) within the scope.
class TALMERIC_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) TALMERIC_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TALMERIC_RELEASE() {
        if (isLocked_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() TALMERIC_ACQUIRE() {
        mutex_.lock();
        isLocked_ = true;
    }
    void unlock() TALMERIC_RELEASE() {
        mutex_.unlock();
        isLocked_ = false;
    }

  private:
    Mutex& mutex_;
    bool isLocked_ = true;
};

// A condition variable over a Mutex. The caller holds the mutex and tests its condition in a
// loop around the wait, in its own body, where the analysis sees the mutex held (it cannot
// follow a predicate passed as a lambda):
//
//     MutexLock lock(mutex_);
//     while (!ready_) changed_.wait(mutex_);
class ConditionVariable {
  public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Releases the mutex while waiting, and holds it again on return. May wake spuriously.
    void wait(Mutex& mutex) TALMERIC_REQUIRES(mutex) {
        std::unique_lock lock(mutex.mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();
    }
    // The same, until `deadline` at the latest; false once it has passed.
    template <typename Clock, typename Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        TALMERIC_REQUIRES(mutex) {
        std::unique_lock lock(mutex.mutex_, std::adopt_lock);
        const bool inTime = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return inTime;
    }

    void notifyOne() noexcept { changed_.notify_one(); }
    void notifyAll() noexcept { changed_.notify_all(); }

  private:
    std::condition_variable changed_;
};

}  // namespace talmeric
