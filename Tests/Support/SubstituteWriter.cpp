/*
 * Records the calls made by a recording controller and answers them with scripted results. Most
 * operations append an entry to one ordered list before any scripted failure is thrown, so failed
 * attempts remain visible; health checks and queries leave no entry. Appends and timeline advances
 * also update counters and wake the waiting methods, which have no timeout. One mutex guards all
 * of this state, and the list accessors return copies that later calls do not change.
 */
#include "Support/SubstituteWriter.hpp"

namespace talmeric::testing {

// Stays in force once set, as do the finish, pause and reset failures; setting a new text replaces
// the old one.
void SubstituteWriter::failHealthCheck(const std::string& text) {
    std::lock_guard lock(mutex_);
    healthFailure_ = text;
}

void SubstituteWriter::setEchoCancellationFailure(const std::string& text) {
    std::lock_guard lock(mutex_);
    echoFailure_ = text;
}

void SubstituteWriter::failFinish(const std::string& text) {
    std::lock_guard lock(mutex_);
    finishFailure_ = text;
}

void SubstituteWriter::setReport(const WriterReport& report) {
    std::lock_guard lock(mutex_);
    report_ = report;
}

std::vector<SubstituteWriter::Call> SubstituteWriter::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SubstituteWriter::Operation> SubstituteWriter::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<Operation> operations;
    for (const auto& call : calls_) operations.push_back(call.operation);
    return operations;
}

std::int64_t SubstituteWriter::appendedFrames(bool left) const {
    std::lock_guard lock(mutex_);
    return left ? leftFrames_ : rightFrames_;
}

int SubstituteWriter::finishCount() const {
    std::lock_guard lock(mutex_);
    return finishCount_;
}

// Returns at once if the total is already reached. Stream resets do not lower the totals, so the
// target counts from construction.
void SubstituteWriter::waitForAppendedFrames(bool left, std::int64_t frames) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (left ? leftFrames_ : rightFrames_) >= frames; });
}

void SubstituteWriter::waitForTimeline(HostTime hostTime) const {
    std::unique_lock lock(mutex_);
    // The timeline is absent until the first advance, so even a target of 0 waits for one.
    changed_.wait(lock, [&] { return timeline_ && *timeline_ >= hostTime; });
}

std::optional<std::string> SubstituteWriter::echoCancellationFailure() const {
    std::lock_guard lock(mutex_);
    return echoFailure_;
}

void SubstituteWriter::failPause(const std::string& text) {
    std::lock_guard lock(mutex_);
    pauseFailure_ = text;
}

void SubstituteWriter::failReset(const std::string& text) {
    std::lock_guard lock(mutex_);
    resetFailure_ = text;
}

std::int64_t SubstituteWriter::advanceCount() const {
    std::lock_guard lock(mutex_);
    return advanceCount_;
}

void SubstituteWriter::waitForAdvanceCount(std::int64_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return advanceCount_ >= count; });
}

std::vector<SubstituteWriter::Call> SubstituteWriter::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> matching;
    for (const auto& call : calls_) {
        if (call.operation == operation) matching.push_back(call);
    }
    return matching;
}

// Positions are seconds of the host clock itself; pausing again keeps the first position.
double SubstituteWriter::pause(HostTime hostTime) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::pause, hostTime, 0, {}});
    if (pauseFailure_) throw SubstituteError(*pauseFailure_);
    // A host time equal to 2,500,000,000 ns gives 2.5 seconds. A second pause at 4 s still returns
    // 2.5.
    if (!pausedSeconds_) pausedSeconds_ = static_cast<double>(HostClock::toNanos(hostTime)) / 1e9;
    return *pausedSeconds_;
}

// Returns the position where the pause began, not the time of resuming: paused at 2.5 s and
// resumed at 4 s, it returns 2.5. Without a preceding pause it returns its own time, here 4. A
// scripted failure throws before the position is cleared, so the writer stays paused.
double SubstituteWriter::resume(HostTime hostTime) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::resume, hostTime, 0, {}});
    if (pauseFailure_) throw SubstituteError(*pauseFailure_);
    const double seconds =
        pausedSeconds_.value_or(static_cast<double>(HostClock::toNanos(hostTime)) / 1e9);
    // Cleared so that the next pause takes a new position.
    pausedSeconds_.reset();
    return seconds;
}

void SubstituteWriter::setLeftMuted(bool muted, HostTime hostTime) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::setLeftMuted, hostTime, 0, {}, muted});
}

// Shared by both channels; the operation selects which frame total grows. Only the buffer's first
// channel is read, and its samples are copied, so the record does not depend on the buffer
// afterwards.
void SubstituteWriter::append(Operation operation, const PCMBuffer& buffer, HostTime hostTime) {
    const float* samples = buffer.floatChannelData()[0];
    std::lock_guard lock(mutex_);
    calls_.push_back({operation, hostTime, buffer.format().sampleRate(),
                      std::vector<float>(samples, samples + buffer.frameLength())});
    (operation == Operation::appendLeft ? leftFrames_ : rightFrames_) += buffer.frameLength();
    // Notified after both the record and the total are updated, so a woken test finds the matching
    // call in the list.
    changed_.notify_all();
}

void SubstituteWriter::appendLeft(const PCMBuffer& buffer, HostTime hostTime) {
    append(Operation::appendLeft, buffer, hostTime);
}

void SubstituteWriter::appendRight(const PCMBuffer& buffer, HostTime hostTime) {
    append(Operation::appendRight, buffer, hostTime);
}

void SubstituteWriter::advanceTimeline(HostTime hostTime) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::advance, hostTime, 0, {}});
    // Holds the latest target, not the highest: an advance to an earlier time moves it back.
    timeline_ = hostTime;
    ++advanceCount_;
    changed_.notify_all();
}

void SubstituteWriter::resetLeftStream() {
    std::lock_guard lock(mutex_);
    // A reset has no host time or rate, so both are recorded as 0.
    calls_.push_back({Operation::resetLeft, 0, 0, {}});
    if (resetFailure_) throw SubstituteError(*resetFailure_);
}

void SubstituteWriter::resetRightStream() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::resetRight, 0, 0, {}});
    if (resetFailure_) throw SubstituteError(*resetFailure_);
}

// Not recorded, so tests comparing the operation list need not allow for health checks.
void SubstituteWriter::checkHealth() {
    std::lock_guard lock(mutex_);
    if (healthFailure_) throw SubstituteError(*healthFailure_);
}

WriterReport SubstituteWriter::finish(HostTime stopHostTime) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::finish, stopHostTime, 0, {}});
    // Counts attempts, including those that then throw the scripted failure. Repeated calls are
    // accepted and return the same report until setReport changes it.
    ++finishCount_;
    changed_.notify_all();
    if (finishFailure_) throw SubstituteError(*finishFailure_);
    return report_;
}

}  // namespace talmeric::testing
