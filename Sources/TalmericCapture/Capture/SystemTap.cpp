#include "TalmericCapture/Capture/SystemTap.hpp"

#include <algorithm>

#include "TalmericLogging/Logger.hpp"

namespace talmeric {

const Logger& SystemTap::logger() {
    static const Logger instance("talmeric", "system-tap");
    return instance;
}

namespace {

// One teardown step: logged either way, the first failure kept.
bool record(const std::string& step, ServerErrorCode status,
            std::optional<TapError>& firstFailure) {
    if (status != ServerError::ok) {
        SystemTap::logger().error(LogMessage("teardown step=", pub(step), " status=", pub(status)));
        if (!firstFailure) firstFailure = TapError::serverError(step, status);
        return false;
    }
    SystemTap::logger().notice(LogMessage("teardown step=", pub(step), " status=0"));
    return true;
}

}  // namespace

std::shared_ptr<SystemTap> SystemTap::make(AudioHardware& hardware,
                                           AggregateComposition aggregateComposition,
                                           SystemTapTeardownAPI teardownAPI,
                                           SystemTapPropertyAPI propertyAPI) {
    // `std::make_shared` cannot reach the private constructor, hence the plain `new`. The
    // `shared_ptr` must own the object from the start for `shared_from_this` to work.
    return std::shared_ptr<SystemTap>(new SystemTap(
        hardware, aggregateComposition, std::move(teardownAPI), std::move(propertyAPI)));
}

std::shared_ptr<SystemTap> SystemTap::make(AudioHardware& hardware,
                                           AggregateComposition aggregateComposition) {
    return make(hardware, aggregateComposition, SystemTapTeardownAPI::over(hardware),
                SystemTapPropertyAPI::over(hardware));
}

SystemTap::SystemTap(AudioHardware& hardware, AggregateComposition aggregateComposition,
                     SystemTapTeardownAPI teardownAPI, SystemTapPropertyAPI propertyAPI)
    : hardware_(hardware),
      aggregateComposition_(aggregateComposition),
      teardownAPI_(std::move(teardownAPI)),
      propertyAPI_(std::move(propertyAPI)),
      sampleRateState_(std::make_shared<SystemTapSampleRate>()) {}

SystemTap::~SystemTap() {
    // The returned failure is dropped because a destructor has no caller to give it to; `record`
    // has already logged it.
    cleanup();
}

// --- Capture ---------------------------------------------------------------------------------

std::int64_t SystemTap::frameCapacity() const {
    MutexLock guard(lock_);
    return ring_ ? ring_->frameCapacity() : 0;
}

std::int64_t SystemTap::overflowCount() const {
    MutexLock guard(lock_);
    return ring_ ? ring_->overflowCount() : 0;
}

void SystemTap::setUnexpectedStopHandler(UnexpectedStopHandler handler) {
    MutexLock guard(lock_);
    unexpectedStopHandler_ = std::move(handler);
}

std::optional<CaptureSource::Chunk> SystemTap::read(std::span<float> destination) {
    // The lock is held only while the pointer is copied. The copy keeps this ring alive during the
    // read even if the member is replaced meanwhile, and the read does not hold up other users of
    // the lock.
    std::shared_ptr<AudioChunkRing> ring;
    {
        MutexLock guard(lock_);
        ring = ring_;
    }
    if (!ring) return std::nullopt;
    const auto chunk = ring->read(destination);
    if (!chunk) return std::nullopt;
    return Chunk{chunk->hostTime, chunk->sampleRate, chunk->frameCount};
}

void SystemTap::prepare() {
    MutexLock guard(lock_);
    if (isPrepared_) return;
    try {
        prepareLocked();
    } catch (...) {
        // `cleanupLocked` rather than `cleanup`, as the lock is already held. Its own failure is
        // ignored so that `throw` passes on the error that stopped the preparation.
        cleanupLocked();
        throw;
    }
}

void SystemTap::start() {
    MutexLock guard(lock_);
    if (!isPrepared_) {
        try {
            prepareLocked();
        } catch (...) {
            cleanupLocked();
            throw;
        }
    }
    if (isRunning_) return;
    const ServerErrorCode status = hardware_.startDevice(aggregateID_, ioProcID_);
    if (status != ServerError::ok) {
        cleanupLocked();
        throw TapError::serverError("start aggregate IOProc", status);
    }
    isRunning_ = true;
}

void SystemTap::stopCapture() {
    if (auto failure = cleanup()) throw std::move(*failure);
}

// --- Teardown --------------------------------------------------------------------------------

std::optional<TapError> SystemTap::cleanup() {
    MutexLock guard(lock_);
    return cleanupLocked();
}

std::optional<TapError> SystemTap::cleanupLocked() {
    std::optional<TapError> failure;
    // Newest first; listeners that would not go stay, in their order, for the next cleanup.
    std::vector<LifecycleListener> remaining;
    for (auto listener = lifecycleListeners_.rbegin(); listener != lifecycleListeners_.rend();
         ++listener) {
        const std::string step = "remove listener object=" + std::to_string(listener->objectID) +
                                 " selector=" + std::to_string(listener->address.mSelector);
        const ServerErrorCode status = teardownAPI_.removePropertyListener(
            listener->objectID, listener->address, lifecycleQueue_, listener->block);
        if (!record(step, status, failure)) remaining.push_back(*listener);
    }
    std::reverse(remaining.begin(), remaining.end());
    lifecycleListeners_ = std::move(remaining);

    if (isRunning_ && record("stop aggregate IOProc",
                             teardownAPI_.stopDevice(aggregateID_, ioProcID_), failure)) {
        isRunning_ = false;
    }
    if (ioProcID_ != 0 &&
        record("destroy IOProc", teardownAPI_.destroyIOProc(aggregateID_, ioProcID_), failure)) {
        ioProcID_ = 0;
        isRunning_ = false;
    }
    // Nothing is destroyed while something that uses it still exists.
    if (ioProcID_ == 0 && aggregateID_ != kAudioObjectUnknown &&
        record("destroy aggregate", teardownAPI_.destroyAggregate(aggregateID_), failure)) {
        aggregateID_ = kAudioObjectUnknown;
        isRunning_ = false;
    }
    if (aggregateID_ == kAudioObjectUnknown && tapID_ != kAudioObjectUnknown &&
        record("destroy process tap", teardownAPI_.destroyProcessTap(tapID_), failure)) {
        tapID_ = kAudioObjectUnknown;
    }
    if (ioProcID_ == 0) ioContext_.reset();
    if (lifecycleListeners_.empty() && !isRunning_ && ioProcID_ == 0 &&
        aggregateID_ == kAudioObjectUnknown && tapID_ == kAudioObjectUnknown) {
        isPrepared_ = false;
        preparedTapFormat_.reset();
        preparedBufferFrames_ = 0;
        sampleRateFormatListener_.reset();
        sampleRateState_->reset();
        outputDeviceID_ = kAudioObjectUnknown;
    }
    return failure;
}

// --- Diagnostics and identity -----------------------------------------------------------------

std::optional<CaptureFormat> SystemTap::preparedFormat() {
    MutexLock guard(lock_);
    if (!isPrepared_ || !preparedTapFormat_) return std::nullopt;
    return CaptureFormat{preparedTapFormat_->mSampleRate, preparedTapFormat_->mChannelsPerFrame,
                         preparedTapFormat_->mFormatID,   preparedTapFormat_->mFormatFlags,
                         preparedBufferFrames_,           ring_ ? ring_->frameCapacity() : 0};
}

void SystemTap::setSampleRateChangeHandler(SampleRateChangeHandler handler) {
    MutexLock guard(lock_);
    sampleRateChangeHandler_ = std::move(handler);
}

std::optional<AudioObjectID> SystemTap::compositionOutputDeviceID() const {
    // No lock is needed, as the composition is const after construction.
    if (aggregateComposition_.kind() != AggregateComposition::Kind::outputDevice) {
        return std::nullopt;
    }
    return aggregateComposition_.deviceID();
}

AudioObjectID SystemTap::aggregateDeviceID() const {
    MutexLock guard(lock_);
    return aggregateID_;
}

SystemTap::StateForTesting SystemTap::stateForTesting() const {
    MutexLock guard(lock_);
    StateForTesting state;
    state.tapID = tapID_;
    state.aggregateID = aggregateID_;
    state.ioProcID = ioProcID_;
    state.isPrepared = isPrepared_;
    state.isRunning = isRunning_;
    state.hasScratch = ioContext_ != nullptr;
    state.lifecycleListenerCount = lifecycleListeners_.size();
    if (sampleRateFormatListener_) {
        state.sampleRateFormatListenerStream = sampleRateFormatListener_->objectID;
    }
    state.preparedBufferFrames = preparedBufferFrames_;
    return state;
}

}  // namespace talmeric
