// The system tap's sample-rate tracking: which input stream of the aggregate is the tap, its
// actual rate, and the listeners that follow both.
#include <cmath>

#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericLogging/Logger.hpp"

namespace talmeric {

namespace {

// The stream list is read from the aggregate in input scope, the virtual format from a single
// stream, and the nominal rate from the aggregate itself.
constexpr AudioObjectPropertyAddress inputStreamsAddress{AudioSelector::streams, AudioScope::input,
                                                         AudioElement::main};
constexpr AudioObjectPropertyAddress virtualFormatAddress{AudioSelector::virtualFormat,
                                                          AudioScope::global, AudioElement::main};
constexpr AudioObjectPropertyAddress nominalRateAddress{AudioSelector::nominalSampleRate,
                                                        AudioScope::global, AudioElement::main};

std::vector<AudioObjectID> aggregateInputStreams(const SystemTapPropertyAPI& api,
                                                 AudioObjectID aggregate) {
    constexpr const char* readStep = "read aggregate input streams";
    std::uint32_t size = 0;
    if (const ServerErrorCode status =
            api.getPropertyDataSize(aggregate, inputStreamsAddress, size)) {
        throw TapError::serverError("size aggregate input streams", status);
    }
    // An empty list is a valid answer; the caller that needs a stream refuses it.
    if (size % sizeof(AudioObjectID) != 0) throw TapError::invalidValue(readStep);
    if (size == 0) return {};
    std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID));
    if (const ServerErrorCode status =
            api.getPropertyData(aggregate, inputStreamsAddress, size, streams.data())) {
        throw TapError::serverError(readStep, status);
    }
    // The list may have shrunk between the two reads.
    streams.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID stream : streams) {
        if (stream == kAudioObjectUnknown) throw TapError::invalidValue(readStep);
    }
    return streams;
}

AudioStreamBasicDescription streamVirtualFormat(const SystemTapPropertyAPI& api,
                                                AudioObjectID stream) {
    constexpr const char* step = "read aggregate input stream format";
    AudioStreamBasicDescription format;
    std::uint32_t size = sizeof(format);
    if (const ServerErrorCode status =
            api.getPropertyData(stream, virtualFormatAddress, size, &format)) {
        throw TapError::serverError(step, status);
    }
    if (size != sizeof(format) || !std::isfinite(format.mSampleRate) || !(format.mSampleRate > 0) ||
        format.mChannelsPerFrame == 0) {
        throw TapError::invalidValue(step);
    }
    return format;
}

double nominalSampleRate(const SystemTapPropertyAPI& api, AudioObjectID device) {
    constexpr const char* step = "read aggregate nominal sample rate";
    double rate = 0;
    std::uint32_t size = sizeof(rate);
    if (const ServerErrorCode status =
            api.getPropertyData(device, nominalRateAddress, size, &rate)) {
        throw TapError::serverError(step, status);
    }
    if (size != sizeof(rate) || !std::isfinite(rate) || !(rate > 0)) {
        throw TapError::invalidValue(step);
    }
    return rate;
}

// A rate change of the selected stream, on the lifecycle queue.
void handleStreamFormatChanged(const SystemTapPropertyAPI& api, AudioObjectID aggregate,
                               AudioObjectID stream, SystemTapSampleRate& state,
                               const SystemCaptureDiagnostics::SampleRateChangeHandler& handler) {
    try {
        const double rate = streamVirtualFormat(api, stream).mSampleRate;
        // A newer listener is in charge of another stream.
        if (state.stream() != stream) return;
        const double previous = state.sampleRate();
        state.storeSampleRate(rate);
        if (rate != previous && handler) handler(rate);
        const double nominal = nominalSampleRate(api, aggregate);
        SystemTap::logger().notice(LogMessage("sample rate changed aggregateNominal=", pub(nominal),
                                              " selectedStream=", pub(stream),
                                              " selected=", pub(rate)));
    } catch (const TapError& error) {
        SystemTap::logger().error(
            LogMessage("sample rate refresh failed error=", pub(error.description())));
    }
}

}  // namespace

void SystemTap::installSampleRateTracking(double tapSampleRate) {
    std::weak_ptr<SystemTap> weakSelf = weak_from_this();
    auto block = makeListenerBlock(
        [weakSelf, tapSampleRate](std::uint32_t, const AudioObjectPropertyAddress*) {
            if (auto self = weakSelf.lock()) self->handleInputStreamsChanged(tapSampleRate);
        });
    const ServerErrorCode status =
        propertyAPI_.addPropertyListener(aggregateID_, inputStreamsAddress, lifecycleQueue_, block);
    if (status != ServerError::ok) {
        throw TapError::serverError("observe aggregate input streams", status);
    }
    lifecycleListeners_.push_back(
        LifecycleListener{aggregateID_, inputStreamsAddress, std::move(block)});
    selectLastInputStream(tapSampleRate, false);
}

void SystemTap::handleInputStreamsChanged(double tapSampleRate) {
    std::optional<double> announced;
    SampleRateChangeHandler handler;
    {
        // The selection reads the aggregate id and edits the listener list, so it runs under the
        // lock.
        MutexLock guard(lock_);
        // A notification that was under way when the tap was taken apart.
        if (aggregateID_ == kAudioObjectUnknown) return;
        // On failure `announced` stays empty and no handler is called; the old stream and rate
        // remain in the shared state.
        try {
            announced = selectLastInputStream(tapSampleRate, true);
        } catch (const TapError& error) {
            logger().error(
                LogMessage("input stream refresh failed error=", pub(error.description())));
        }
        handler = sampleRateChangeHandler_;
    }
    // Outside the lock, so that the handler may ask the tap for its diagnostics.
    if (announced && handler) handler(*announced);
}

// Takes the aggregate's last input stream as the tap, as the IO callback does with the last
// buffers, and returns the rate to announce, if any. All reads that can throw come before the
// state is stored.
std::optional<double> SystemTap::selectLastInputStream(double tapSampleRate, bool notify) {
    const auto streams = aggregateInputStreams(propertyAPI_, aggregateID_);
    if (streams.empty()) throw TapError::invalidValue("read aggregate input streams");
    const AudioObjectID stream = streams.back();
    const double selected = streamVirtualFormat(propertyAPI_, stream).mSampleRate;
    const double nominal = nominalSampleRate(propertyAPI_, aggregateID_);

    const AudioObjectID previousStream = sampleRateState_->stream();
    const double previousRate = sampleRateState_->sampleRate();
    // Done before the new stream is stored: if the listener cannot be added, this throws and the
    // state still names the old stream.
    if (stream != previousStream) rebindFormatListener(stream);
    sampleRateState_->storeSampleRate(selected);
    sampleRateState_->storeStream(stream);

    logger().notice(LogMessage("sample rates composition=", pub(aggregateComposition_.logName()),
                               " tap=", pub(tapSampleRate), " aggregateNominal=", pub(nominal),
                               " inputStreams=", pub(streams.size()),
                               " selectedStream=", pub(stream), " selected=", pub(selected)));
    // A new stream is announced even at an unchanged rate: from stream 5 at 48000 to stream 6 at
    // 48000 returns 48000. The same stream at the same rate returns nothing.
    if (notify && (stream != previousStream || selected != previousRate)) return selected;
    return std::nullopt;
}

void SystemTap::rebindFormatListener(AudioObjectID stream) {
    auto block = makeListenerBlock(
        [api = propertyAPI_, aggregate = aggregateID_, stream, state = sampleRateState_,
         handler = sampleRateChangeHandler_](std::uint32_t, const AudioObjectPropertyAddress*) {
            handleStreamFormatChanged(api, aggregate, stream, *state, handler);
        });
    const ServerErrorCode status =
        propertyAPI_.addPropertyListener(stream, virtualFormatAddress, lifecycleQueue_, block);
    if (status != ServerError::ok) {
        throw TapError::serverError("observe aggregate input stream format", status);
    }
    LifecycleListener listener{stream, virtualFormatAddress, std::move(block)};
    lifecycleListeners_.push_back(listener);

    if (sampleRateFormatListener_) {
        const LifecycleListener& old = *sampleRateFormatListener_;
        const ServerErrorCode removal = propertyAPI_.removePropertyListener(
            old.objectID, old.address, lifecycleQueue_, old.block);
        if (removal != ServerError::ok) {
            // Its entry stays; cleanup() removes it again.
            logger().error(
                LogMessage("remove old stream format listener failed status=", pub(removal)));
        } else {
            std::erase_if(lifecycleListeners_,
                          [&](const LifecycleListener& entry) { return entry.block == old.block; });
        }
    }
    sampleRateFormatListener_ = std::move(listener);
}

SystemCaptureRates SystemTap::frequencyDiagnostics() {
    MutexLock guard(lock_);
    SystemCaptureRates frequency;
    if (isPrepared_ && preparedTapFormat_)
        frequency.tapSampleRate = preparedTapFormat_->mSampleRate;
    const double selected = sampleRateState_->sampleRate();
    if (selected > 0) frequency.selectedSampleRate = selected;
    try {
        frequency.aggregateNominalSampleRate = nominalSampleRate(propertyAPI_, aggregateID_);
        const AudioObjectID selectedStream = sampleRateState_->stream();
        for (AudioObjectID stream : aggregateInputStreams(propertyAPI_, aggregateID_)) {
            const auto format = streamVirtualFormat(propertyAPI_, stream);
            frequency.inputStreams.push_back(SystemCaptureStream{
                stream, format.mSampleRate, format.mChannelsPerFrame, stream == selectedStream});
        }
    } catch (const TapError& error) {
        frequency.error = error.description();
        frequency.inputStreams.clear();
        frequency.aggregateNominalSampleRate.reset();
    }
    return frequency;
}

}  // namespace talmeric
