#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "TalmericCapture/Vocabulary/CaptureSource.hpp"

namespace talmeric::testing {

// The error a substitute source or writer throws when a test scripts a failure.
class SubstituteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A capture source driven by its test: the test hands it chunks with chosen host times and
// rates, scripts how `prepare`, `start` and `stopCapture` behave (succeed, throw, or hold until
// released), and reports unexpected stops. Chunks wait in a bounded queue; a chunk that does
// not fit, or is longer than the frame capacity, is dropped and counted as an overflow, as a
// real-time ring would. Any thread may
// script it while the controller's queues use it.
class SubstituteCaptureSource : public CaptureSource {
  public:
    // `frameCapacity`: the capacity reported once prepared; `queueCapacity`: chunks that may
    // wait before the next one overflows.
    explicit SubstituteCaptureSource(std::int64_t frameCapacity = 4096,
                                     std::size_t queueCapacity = 4096);

    // Scripting.
    void failPrepare(std::exception_ptr error);
    void failPrepare(const std::string& text) {
        failPrepare(std::make_exception_ptr(SubstituteError(text)));
    }
    void failStart(const std::string& text);
    void failStop(const std::string& text);
    // `stopCapture` succeeds again.
    void clearStopFailure();
    // `prepare` blocks until `releasePrepare`.
    void holdPrepare();
    void releasePrepare();
    // Runs inside `start`, after it succeeded (for example, to report a stop at once).
    void setStartHook(std::function<void()> hook);
    // The capacity reported from now on, once prepared.
    void setFrameCapacity(std::int64_t frameCapacity);

    // Production.
    void deliver(HostTime hostTime, double sampleRate, std::span<const float> samples);
    void addOverflows(std::int64_t count);
    // Calls the installed unexpected-stop handler, if any, on the calling thread.
    void reportUnexpectedStop(std::exception_ptr error);
    void reportUnexpectedStop(const std::string& text) {
        reportUnexpectedStop(std::make_exception_ptr(SubstituteError(text)));
    }
    // The last handler ever installed, even after it was cleared: a report that raced with
    // the clearing.
    UnexpectedStopHandler lastInstalledHandler() const;

    // Observation.
    void waitUntilPrepareEntered();
    void waitUntilStopped();
    // Waits until `stopCapture` was called `count` times in all.
    void waitUntilStopCount(int count);
    // Waits until every delivered chunk has been read.
    void waitUntilDrained();
    bool isPrepared() const;
    bool isStarted() const;
    int stopCount() const;
    // Calls of `read` made after the last `stopCapture`.
    int readCallsAfterStop() const;
    bool hasHandler() const;

    // CaptureSource
    std::int64_t frameCapacity() const override;
    std::int64_t overflowCount() const override;
    void setUnexpectedStopHandler(UnexpectedStopHandler handler) override;
    void prepare() override;
    void start() override;
    void stopCapture() override;
    std::optional<Chunk> read(std::span<float> destination) override;

  private:
    struct Pending {
        HostTime hostTime;
        double sampleRate;
        std::vector<float> samples;
    };

    const std::size_t queueCapacity_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t frameCapacity_;         // guarded by mutex_
    std::exception_ptr prepareError_;    // guarded by mutex_
    std::exception_ptr startError_;      // guarded by mutex_
    std::exception_ptr stopError_;       // guarded by mutex_
    bool prepareHeld_ = false;           // guarded by mutex_
    bool prepareEntered_ = false;        // guarded by mutex_
    std::function<void()> startHook_;    // guarded by mutex_
    bool prepared_ = false;              // guarded by mutex_
    bool started_ = false;               // guarded by mutex_
    int stopCount_ = 0;                  // guarded by mutex_
    int readCallsAfterStop_ = 0;         // guarded by mutex_
    std::int64_t overflows_ = 0;         // guarded by mutex_
    std::deque<Pending> pending_;        // guarded by mutex_
    UnexpectedStopHandler handler_;      // guarded by mutex_
    UnexpectedStopHandler lastHandler_;  // guarded by mutex_
};

}  // namespace talmeric::testing
