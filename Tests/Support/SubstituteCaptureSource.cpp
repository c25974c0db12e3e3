/*
 * Plays scripted audio chunks to a consumer and fails or blocks on demand. Chunks pass from
 * deliver through a bounded first-in, first-out queue to read, which hands out one per call.
 * Scripted errors are stored and rethrown by prepare, start and stopCapture on each later call.
 * One mutex guards the mutable state, and one condition variable wakes the waiting methods, which
 * have no timeout and so block until their condition holds.
 */
#include "Support/SubstituteCaptureSource.hpp"

#include <algorithm>
#include <utility>

namespace talmeric::testing {

SubstituteCaptureSource::SubstituteCaptureSource(std::int64_t frameCapacity,
                                                 std::size_t queueCapacity)
    : queueCapacity_(queueCapacity), frameCapacity_(frameCapacity) {}

void SubstituteCaptureSource::failPrepare(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    prepareError_ = std::move(error);
}

void SubstituteCaptureSource::failStart(const std::string& text) {
    std::lock_guard lock(mutex_);
    startError_ = std::make_exception_ptr(SubstituteError(text));
}

void SubstituteCaptureSource::failStop(const std::string& text) {
    std::lock_guard lock(mutex_);
    stopError_ = std::make_exception_ptr(SubstituteError(text));
}

void SubstituteCaptureSource::clearStopFailure() {
    std::lock_guard lock(mutex_);
    stopError_ = nullptr;
}

void SubstituteCaptureSource::waitUntilStopCount(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopCount_ >= count; });
}

void SubstituteCaptureSource::holdPrepare() {
    std::lock_guard lock(mutex_);
    prepareHeld_ = true;
}

void SubstituteCaptureSource::releasePrepare() {
    {
        std::lock_guard lock(mutex_);
        prepareHeld_ = false;
    }
    // A held prepare sleeps on this condition variable, so without the notification it would stay
    // blocked although the flag is clear.
    changed_.notify_all();
}

void SubstituteCaptureSource::setStartHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    startHook_ = std::move(hook);
}

void SubstituteCaptureSource::setFrameCapacity(std::int64_t frameCapacity) {
    std::lock_guard lock(mutex_);
    frameCapacity_ = frameCapacity;
}

// Works in any state, prepared or not, and checks the stored capacity rather than the reported
// one. With a frame capacity of 4096, a chunk of 4096 samples is queued and one of 4097 only
// raises the overflow count.
void SubstituteCaptureSource::deliver(HostTime hostTime, double sampleRate,
                                      std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    // Refused like a ring refuses it: too long for a slot, or no slot free.
    if (static_cast<std::int64_t>(samples.size()) > frameCapacity_ ||
        pending_.size() >= queueCapacity_) {
        ++overflows_;
        return;
    }
    pending_.push_back({hostTime, sampleRate, std::vector<float>(samples.begin(), samples.end())});
}

void SubstituteCaptureSource::addOverflows(std::int64_t count) {
    std::lock_guard lock(mutex_);
    overflows_ += count;
}

void SubstituteCaptureSource::reportUnexpectedStop(std::exception_ptr error) {
    UnexpectedStopHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // Called on a copy with the mutex released, because a handler that calls back into this source
    // would otherwise deadlock. A handler cleared after the copy was taken still runs.
    if (handler) handler(std::move(error));
}

CaptureSource::UnexpectedStopHandler SubstituteCaptureSource::lastInstalledHandler() const {
    std::lock_guard lock(mutex_);
    return lastHandler_;
}

void SubstituteCaptureSource::waitUntilPrepareEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return prepareEntered_; });
}

void SubstituteCaptureSource::waitUntilStopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopCount_ > 0; });
}

// Returns at once if nothing is queued. An empty queue means the last chunk was handed out, not
// that the consumer has finished with it.
void SubstituteCaptureSource::waitUntilDrained() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_.empty(); });
}

bool SubstituteCaptureSource::isPrepared() const {
    std::lock_guard lock(mutex_);
    return prepared_;
}

bool SubstituteCaptureSource::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int SubstituteCaptureSource::stopCount() const {
    std::lock_guard lock(mutex_);
    return stopCount_;
}

int SubstituteCaptureSource::readCallsAfterStop() const {
    std::lock_guard lock(mutex_);
    return readCallsAfterStop_;
}

bool SubstituteCaptureSource::hasHandler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
}

std::int64_t SubstituteCaptureSource::frameCapacity() const {
    std::lock_guard lock(mutex_);
    return prepared_ || started_ ? frameCapacity_ : 0;
}

std::int64_t SubstituteCaptureSource::overflowCount() const {
    std::lock_guard lock(mutex_);
    return overflows_;
}

void SubstituteCaptureSource::setUnexpectedStopHandler(UnexpectedStopHandler handler) {
    std::lock_guard lock(mutex_);
    // Clearing passes an empty handler, which must not overwrite the remembered one.
    if (handler) lastHandler_ = handler;
    handler_ = std::move(handler);
}

void SubstituteCaptureSource::prepare() {
    std::unique_lock lock(mutex_);
    // Never reset, so waitUntilPrepareEntered returns at once after the first prepare.
    prepareEntered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !prepareHeld_; });
    // Checked after the hold, so an error scripted while prepare is blocked still takes effect.
    if (prepareError_) std::rethrow_exception(prepareError_);
    prepared_ = true;
}

void SubstituteCaptureSource::start() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (startError_) std::rethrow_exception(startError_);
        started_ = true;
        hook = startHook_;
    }
    // Runs unlocked so that the hook can call methods such as reportUnexpectedStop, which take the
    // mutex themselves.
    if (hook) hook();
}

// State changes and waiters wake before a scripted error is thrown, so a failed stop counts too.
// Queued chunks stay readable.
void SubstituteCaptureSource::stopCapture() {
    std::lock_guard lock(mutex_);
    ++stopCount_;
    readCallsAfterStop_ = 0;
    prepared_ = false;
    started_ = false;
    changed_.notify_all();
    if (stopError_) std::rethrow_exception(stopError_);
}

std::optional<CaptureSource::Chunk> SubstituteCaptureSource::read(std::span<float> destination) {
    std::lock_guard lock(mutex_);
    // Empty reads count as well.
    if (stopCount_ > 0) ++readCallsAfterStop_;
    if (pending_.empty()) return std::nullopt;
    Pending chunk = std::move(pending_.front());
    pending_.pop_front();
    if (pending_.empty()) changed_.notify_all();
    // A shorter destination truncates the chunk: 480 samples read into room for 256 return 256,
    // and the other 224 are discarded without counting as an overflow.
    const std::size_t count = std::min(chunk.samples.size(), destination.size());
    std::copy_n(chunk.samples.begin(), count, destination.begin());
    return Chunk{chunk.hostTime, chunk.sampleRate, static_cast<std::int64_t>(count)};
}

}  // namespace talmeric::testing
