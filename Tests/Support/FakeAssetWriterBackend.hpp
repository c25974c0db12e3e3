#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TalmericCapture/Writing/AssetWriterBackend.hpp"
#include "TalmericPlatform/MediaTime.hpp"

namespace talmeric::testing {

// The error the fake reports from `checkStatus` and `finish`.
class FakeBackendError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file writer that keeps what it is given and whose readiness, append result, status and
// finish are scripted by the test. Any thread may script it while the writer's queue calls it.
class FakeAssetWriterBackend final : public AssetWriterBackend {
  public:
    enum class FinishMode {
        succeed,  // completes with success on a thread of its own
        fail,     // completes with FakeBackendError(finishFailure) on a thread of its own
        never,    // keeps the completion and never calls it
    };

    struct Appended {
        MediaTime presentationTime;
        MediaTime duration;
        std::int64_t sampleCount = 0;
        std::vector<float> samples;  // interleaved left/right
    };

    FakeAssetWriterBackend() = default;
    ~FakeAssetWriterBackend() override;  // joins the completion thread

    void setReady(bool ready);
    // Answers for the next readiness queries, one each, before `setReady`'s value applies
    // again: a file writer whose queue is emptied by a thread of its own flips at any time.
    void setReadinessScript(std::vector<bool> answers);
    // Whether `append` accepts buffers; a refusal may also turn the status bad.
    void setAppendResult(bool accepted, std::optional<std::string> statusErrorOnRefusal = {});
    // A status error thrown by every later `checkStatus`; absent clears it.
    void setStatusError(std::optional<std::string> message);
    void setFinishMode(FinishMode mode, std::string failure = "finish failed");

    bool isReadyForMoreMediaData() const override;
    bool append(const SampleBuffer& sampleBuffer) override;
    void checkStatus() const override;
    void finish(std::function<void(std::exception_ptr error)> completion) override;

    std::vector<Appended> appended() const;
    // The samples of one channel (0 = left, 1 = right) over every accepted buffer, in order.
    std::vector<float> channel(int index) const;
    std::int64_t appendedFrameCount() const;
    int finishCallCount() const;
    // How often the writer asked whether the input is ready.
    std::int64_t readinessQueryCount() const;

  private:
    mutable std::mutex mutex_;
    bool ready_ = true;                                       // guarded by mutex_
    mutable std::deque<bool> readinessScript_;                // guarded by mutex_
    bool appendResult_ = true;                                // guarded by mutex_
    std::optional<std::string> statusError_;                  // guarded by mutex_
    std::optional<std::string> statusErrorOnRefusal_;         // guarded by mutex_
    FinishMode finishMode_ = FinishMode::succeed;             // guarded by mutex_
    std::string finishFailure_;                               // guarded by mutex_
    std::vector<Appended> appended_;                          // guarded by mutex_
    int finishCalls_ = 0;                                     // guarded by mutex_
    mutable std::int64_t readinessQueries_ = 0;               // guarded by mutex_
    std::function<void(std::exception_ptr)> heldCompletion_;  // guarded by mutex_
    std::thread completionThread_;
};

}  // namespace talmeric::testing
