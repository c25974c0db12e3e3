// Starting the sources: the microphone and the three system-audio compositions, each step
// timed and journalled, each failure journalled and survived.
#include <algorithm>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"

namespace talmeric {

namespace {

std::string compositionName(const AggregateComposition& composition) {
    return std::string(composition.logName());
}

}  // namespace

// Starts the compositions one after another: default output, built-in output, tap only. A source
// that fails to prepare or start is journalled inside `startSource`, and the next composition is
// still tried.
void DeviceWatchObserveSession::startSystemSources() {
    const auto defaultOutput = AggregateComposition::defaultSystemOutput();
    // `startSource` calls the factory before it returns and does not store it, so capturing the
    // local composition by reference is enough.
    startSource("systemAudio", compositionName(defaultOutput),
                [&] { return dependencies_.makeSystemTap(defaultOutput); });

    const auto unavailable = [&](std::string message) {
        DeviceWatchEvent event = sessionEvent("sourceUnavailable");
        event.source = "systemAudio";
        // When the lookup finds no device there is no composition object to ask for a name, so the
        // name is given as text.
        event.composition = "built-in-output";
        event.message = std::move(message);
        record(std::move(event));
    };
    // Covers the device lookup and also an exception from the factory, which `startSource` lets
    // through. Either ends as a "sourceUnavailable" line, and the tap-only source below still gets
    // its turn.
    try {
        if (const auto device = dependencies_.deviceMonitor->builtInOutputDeviceID()) {
            const auto builtIn = AggregateComposition::outputDevice(*device);
            startSource("systemAudio", compositionName(builtIn),
                        [&] { return dependencies_.makeSystemTap(builtIn); });
        } else {
            unavailable("built-in output device not found");
        }
    } catch (const std::exception& error) {
        unavailable(error.what());
    }

    const auto tapOnly = AggregateComposition::tapOnly();
    startSource("systemAudio", compositionName(tapOnly),
                [&] { return dependencies_.makeSystemTap(tapOnly); });
}

void DeviceWatchObserveSession::startSource(const char* name,
                                            std::optional<std::string> composition,
                                            const std::function<ObservedCaptureSource()>& make) {
    auto slot = std::make_shared<SourceSlot>();
    slot->sourceName = name;
    slot->composition = std::move(composition);
    const ObservedCaptureSource made = make();
    slot->source = made.shared();
    slot->diagnostics = made.diagnostics();
    slot->systemDiagnostics = made.systemDiagnostics();
    installCallbacks(slot);

    std::exception_ptr failure;
    try {
        measureLifecycle(*slot, "prepare", [&] { slot->source->prepare(); });
        measureLifecycle(*slot, "start", [&] { slot->source->start(); });
        const std::int64_t capacity = slot->source->frameCapacity();
        if (capacity < 1) throw SessionError::invalidFrameCapacity();
        // Sized once: the drain reads into it every 5 ms without allocating.
        slot->samples.assign(static_cast<std::size_t>(capacity), 0);
        sources_.push_back(slot);

        DeviceWatchEvent started = sourceEvent("sourceStarted", *slot);
        started.sources = std::vector{snapshot(*slot)};
        record(std::move(started));
        return;
    } catch (...) {
        failure = std::current_exception();
    }

    // Not kept, even when only its "sourceStarted" line failed.
    std::erase(sources_, slot);
    slot->gate.close();
    removeCallbacks(*slot);
    std::string message = errorText(failure);
    try {
        measureLifecycle(*slot, "stopCapture", [&] { slot->source->stopCapture(); });
    } catch (...) {
        message += "; cleanup: " + errorText(std::current_exception());
    }
    DeviceWatchEvent failed = sourceEvent("sourceStartFailed", *slot);
    failed.message = std::move(message);
    record(std::move(failed));
}

// The slot owns the source and the source holds these handlers, so a strong slot pointer in them
// would form a cycle that keeps both alive. Weak pointers avoid that, for the session too.
void DeviceWatchObserveSession::installCallbacks(const Slot& slot) {
    const std::weak_ptr<DeviceWatchObserveSession> weakSelf = weak_from_this();
    const std::weak_ptr<SourceSlot> weakSlot = slot;
    // Dropped before and after the hop to the queue once the gate is closed.
    const auto post = [weakSelf, weakSlot](auto work) {
        const auto self = weakSelf.lock();
        const auto target = weakSlot.lock();
        if (!self || !target || !target->gate.isOpen()) return;
        // Captures the weak pointers again, not the locked ones, so waiting work does not extend
        // the life of the session or the slot. The handlers themselves then run on the session's
        // queue, as their `assertCurrent` checks demand.
        self->queue_.async([weakSelf, weakSlot, work = std::move(work)] {
            const auto session = weakSelf.lock();
            const auto slotNow = weakSlot.lock();
            if (!session || !slotNow || !slotNow->gate.isOpen()) return;
            work(*session, *slotNow);
        });
    };
    slot->source->setUnexpectedStopHandler([post](std::exception_ptr error) {
        post([error](DeviceWatchObserveSession& session, SourceSlot& target) {
            session.handleSourceEvent(target, error);
        });
    });
    if (slot->systemDiagnostics != nullptr) {
        slot->systemDiagnostics->setSampleRateChangeHandler([post](double sampleRate) {
            post([sampleRate](DeviceWatchObserveSession& session, SourceSlot& target) {
                session.handleSampleRateChange(target, sampleRate);
            });
        });
    }
}

void DeviceWatchObserveSession::removeCallbacks(SourceSlot& slot) {
    slot.source->setUnexpectedStopHandler(nullptr);
    if (slot.systemDiagnostics != nullptr)
        slot.systemDiagnostics->setSampleRateChangeHandler(nullptr);
}

// Runs one step and journals its duration and result whether or not it throws. The exception is
// held back until the line is written and then rethrown, so a failed `prepare` is recorded and
// `startSource` never goes on to `start`.
void DeviceWatchObserveSession::measureLifecycle(const SourceSlot& slot, const char* step,
                                                 const std::function<void()>& action) {
    const HostTime before = dependencies_.hostTime();
    std::exception_ptr failure;
    try {
        action();
    } catch (...) {
        failure = std::current_exception();
    }
    const HostTime after = dependencies_.hostTime();

    DeviceWatchEvent event = sourceEvent("lifecycle", slot);
    event.lifecycleStep = step;
    // Times 0.012 s apart give 12 ms. If the clock went backwards the duration is 0, because
    // `secondsBetween` accepts ordered times only.
    event.lifecycleDurationMs =
        after >= before ? dependencies_.secondsBetween(before, after) * 1000 : 0.0;
    event.lifecycleResult = failure ? "failure" : "success";
    if (failure) event.message = errorText(failure);
    // A journal that cannot be written wins over the step's own failure: nothing more
    // can be recorded anyway.
    record(std::move(event));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace talmeric
