#include "Support/SubstituteWriter.hpp"

namespace talmeric::testing {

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

void SubstituteWriter::waitForAppendedFrames(bool left, std::int64_t frames) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (left ? leftFrames_ : rightFrames_) >= frames; });
}

void SubstituteWriter::waitForTimeline(HostTime hostTime) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return timeline_ && *timeline_ >= hostTime; });
}

std::optional<std::string> SubstituteWriter::echoCancellationFailure() const {
    std::lock_guard lock(mutex_);
    return echoFailure_;
}

double SubstituteWriter::pause(HostTime) {
    return 0;
}
double SubstituteWriter::resume(HostTime) {
    return 0;
}
void SubstituteWriter::setLeftMuted(bool, HostTime) {}

void SubstituteWriter::append(Operation operation, const PCMBuffer& buffer, HostTime hostTime) {
    const float* samples = buffer.floatChannelData()[0];
    std::lock_guard lock(mutex_);
    calls_.push_back({operation, hostTime, buffer.format().sampleRate(),
                      std::vector<float>(samples, samples + buffer.frameLength())});
    (operation == Operation::appendLeft ? leftFrames_ : rightFrames_) += buffer.frameLength();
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
    timeline_ = hostTime;
    changed_.notify_all();
}

void SubstituteWriter::resetLeftStream() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::resetLeft, 0, 0, {}});
}

void SubstituteWriter::resetRightStream() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::resetRight, 0, 0, {}});
}

void SubstituteWriter::checkHealth() {
    std::lock_guard lock(mutex_);
    if (healthFailure_) throw SubstituteError(*healthFailure_);
}

WriterReport SubstituteWriter::finish(HostTime stopHostTime) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Operation::finish, stopHostTime, 0, {}});
    ++finishCount_;
    changed_.notify_all();
    if (finishFailure_) throw SubstituteError(*finishFailure_);
    return report_;
}

}  // namespace talmeric::testing
