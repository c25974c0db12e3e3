#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/SubstituteCaptureSource.hpp"
#include "TalmericCapture/Vocabulary/CaptureWriting.hpp"

namespace talmeric::testing {

// A stereo writer that keeps what it is given, in order, and whose health, echo canceller
// and finish a test scripts. Scripted failures throw `SubstituteError`. Any thread may script
// and observe it while the controller's queue calls it.
class SubstituteWriter final : public CaptureWriting {
  public:
    enum class Operation {
        appendLeft,
        appendRight,
        resetLeft,
        resetRight,
        advance,
        finish,
        pause,
        resume,
        setLeftMuted,
    };

    struct Call {
        Operation operation;
        HostTime hostTime = 0;       // of the buffer, the timeline target, the stop or the change
        double sampleRate = 0;       // appends only
        std::vector<float> samples;  // appends only
        bool muted = false;          // setLeftMuted only
    };

    // `checkHealth` (and every later one) throws `text`.
    void failHealthCheck(const std::string& text);
    // The echo canceller has failed with `text`.
    void setEchoCancellationFailure(const std::string& text);
    void failFinish(const std::string& text);
    // `pause` and `resume` throw `text`.
    void failPause(const std::string& text);
    // `resetLeftStream` and `resetRightStream` throw `text`.
    void failReset(const std::string& text);
    // The report `finish` returns.
    void setReport(const WriterReport& report);

    std::vector<Call> calls() const;
    std::vector<Operation> operations() const;
    // Frames appended to the left (microphone) or right channel so far.
    std::int64_t appendedFrames(bool left) const;
    int finishCount() const;
    // Waits until at least `frames` were appended to that channel.
    void waitForAppendedFrames(bool left, std::int64_t frames) const;
    // Waits until the timeline was advanced to `hostTime` or later.
    void waitForTimeline(HostTime hostTime) const;
    // How often the timeline was advanced: once per drain tick that is not paused.
    std::int64_t advanceCount() const;
    // Waits until the timeline was advanced `count` times in all.
    void waitForAdvanceCount(std::int64_t count) const;
    // The calls of one operation, in order.
    std::vector<Call> calls(Operation operation) const;

    // CaptureWriting
    std::optional<std::string> echoCancellationFailure() const override;
    double pause(HostTime hostTime) override;
    double resume(HostTime hostTime) override;
    void setLeftMuted(bool muted, HostTime hostTime) override;
    void appendLeft(const PCMBuffer& buffer, HostTime hostTime) override;
    void appendRight(const PCMBuffer& buffer, HostTime hostTime) override;
    void advanceTimeline(HostTime hostTime) override;
    void resetLeftStream() override;
    void resetRightStream() override;
    void checkHealth() override;
    WriterReport finish(HostTime stopHostTime) override;

  private:
    void append(Operation operation, const PCMBuffer& buffer, HostTime hostTime);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;                   // guarded by mutex_
    std::optional<std::string> healthFailure_;  // guarded by mutex_
    std::optional<std::string> echoFailure_;    // guarded by mutex_
    std::optional<std::string> finishFailure_;  // guarded by mutex_
    std::optional<std::string> pauseFailure_;   // guarded by mutex_
    std::optional<std::string> resetFailure_;   // guarded by mutex_
    // Pause position in seconds of the host clock while paused (guarded by mutex_).
    std::optional<double> pausedSeconds_;
    std::int64_t advanceCount_ = 0;     // guarded by mutex_
    WriterReport report_;               // guarded by mutex_
    std::int64_t leftFrames_ = 0;       // guarded by mutex_
    std::int64_t rightFrames_ = 0;      // guarded by mutex_
    std::optional<HostTime> timeline_;  // guarded by mutex_
    int finishCount_ = 0;               // guarded by mutex_
};

}  // namespace talmeric::testing
