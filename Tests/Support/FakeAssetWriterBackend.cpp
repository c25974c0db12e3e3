/*
 * Answers a writer's calls from values the test has set, and records the buffers and call counts
 * for later inspection. Setters, writer calls and queries meet under one mutex, and the queries
 * return copies, so a test can look while the writer is still running. A finish that completes
 * does so on a separate thread that does not hold the mutex, so the completion may call back into
 * this object.
 */
#include "Support/FakeAssetWriterBackend.hpp"

#include <utility>

namespace talmeric::testing {

FakeAssetWriterBackend::~FakeAssetWriterBackend() {
    // Destroying a joinable std::thread would end the process. The completion must not destroy
    // this object itself, since the thread would then be joining itself.
    if (completionThread_.joinable()) completionThread_.join();
}

void FakeAssetWriterBackend::setReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
}

void FakeAssetWriterBackend::setAppendResult(bool accepted,
                                             std::optional<std::string> statusErrorOnRefusal) {
    std::lock_guard lock(mutex_);
    appendResult_ = accepted;
    // Takes effect only at the next refused append, not here.
    statusErrorOnRefusal_ = std::move(statusErrorOnRefusal);
}

void FakeAssetWriterBackend::setStatusError(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    statusError_ = std::move(message);
}

void FakeAssetWriterBackend::setFinishMode(FinishMode mode, std::string failure) {
    std::lock_guard lock(mutex_);
    finishMode_ = mode;
    finishFailure_ = std::move(failure);
}

void FakeAssetWriterBackend::setReadinessScript(std::vector<bool> answers) {
    std::lock_guard lock(mutex_);
    // Replaces any answers left from an earlier script. After {false, true} the next query says
    // no, the one after says yes, and later ones return ready_.
    readinessScript_.assign(answers.begin(), answers.end());
}

bool FakeAssetWriterBackend::isReadyForMoreMediaData() const {
    std::lock_guard lock(mutex_);
    ++readinessQueries_;
    if (!readinessScript_.empty()) {
        const bool answer = readinessScript_.front();
        readinessScript_.pop_front();
        return answer;
    }
    return ready_;
}

bool FakeAssetWriterBackend::append(const SampleBuffer& sampleBuffer) {
    std::lock_guard lock(mutex_);
    if (!appendResult_) {
        // Without a scripted error the present status stays as it is. One set here persists until
        // setStatusError changes it, even if appends are accepted again.
        if (statusErrorOnRefusal_) statusError_ = statusErrorOnRefusal_;
        return false;
    }
    const auto samples = sampleBuffer.samples();
    // The samples are copied, so the record does not depend on the lifetime of the caller's
    // buffer. Refused buffers never get here.
    appended_.push_back(Appended{sampleBuffer.presentationTime(), sampleBuffer.duration(),
                                 sampleBuffer.sampleCount(),
                                 std::vector<float>(samples.begin(), samples.end())});
    return true;
}

void FakeAssetWriterBackend::checkStatus() const {
    std::lock_guard lock(mutex_);
    if (statusError_) throw FakeBackendError(*statusError_);
}

void FakeAssetWriterBackend::finish(std::function<void(std::exception_ptr error)> completion) {
    std::lock_guard lock(mutex_);
    ++finishCalls_;
    switch (finishMode_) {
        case FinishMode::never:
            // Holding the completion also keeps alive whatever it captured.
            heldCompletion_ = std::move(completion);
            return;
        case FinishMode::succeed:
            // An empty exception_ptr means success. In this mode and in fail, finish may be called
            // only once per object: assigning to a thread that is still joinable ends the process.
            completionThread_ =
                std::thread([completion = std::move(completion)] { completion({}); });
            return;
        case FinishMode::fail:
            // The message is copied into the thread, which can then read it without the mutex.
            completionThread_ =
                std::thread([completion = std::move(completion), failure = finishFailure_] {
                    completion(std::make_exception_ptr(FakeBackendError(failure)));
                });
            return;
    }
}

std::vector<FakeAssetWriterBackend::Appended> FakeAssetWriterBackend::appended() const {
    std::lock_guard lock(mutex_);
    return appended_;
}

std::vector<float> FakeAssetWriterBackend::channel(int index) const {
    std::lock_guard lock(mutex_);
    std::vector<float> result;
    for (const Appended& buffer : appended_) {
        // Samples alternate left and right, so index 1 over L0 R0 L1 R1 yields R0 R1. The index
        // must be 0 or 1.
        for (std::size_t i = static_cast<std::size_t>(index); i < buffer.samples.size(); i += 2) {
            result.push_back(buffer.samples[i]);
        }
    }
    return result;
}

std::int64_t FakeAssetWriterBackend::appendedFrameCount() const {
    std::lock_guard lock(mutex_);
    std::int64_t frames = 0;
    for (const Appended& buffer : appended_) frames += buffer.sampleCount;
    return frames;
}

int FakeAssetWriterBackend::finishCallCount() const {
    std::lock_guard lock(mutex_);
    return finishCalls_;
}

std::int64_t FakeAssetWriterBackend::readinessQueryCount() const {
    std::lock_guard lock(mutex_);
    return readinessQueries_;
}

}  // namespace talmeric::testing
