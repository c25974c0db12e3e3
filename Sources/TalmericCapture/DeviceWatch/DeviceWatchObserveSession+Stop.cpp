// Stopping: timers and callbacks first, then every source, then the final window and the
// "stop" line; the journal is closed on every path.
#include <algorithm>

#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"

namespace talmeric {

void DeviceWatchObserveSession::stop() {
    queue_.assertCurrent();
    active_ = false;
    cancelTimers();
    for (const Slot& slot : sources_) {
        slot->gate.close();
        removeCallbacks(*slot);
    }
    // The last good reading of the rates, taken while the sources still run.
    for (const Slot& slot : sources_) {
        if (slot->systemDiagnostics == nullptr) continue;
        SystemCaptureRates reading = slot->systemDiagnostics->frequencyDiagnostics();
        if (!reading.error) slot->lastSystemFrequency = std::move(reading);
    }

    const std::exception_ptr stopFailure = stopSources();
    try {
        recordFinalLines();
    } catch (...) {
        try {
            journal_->close();
        } catch (...) {
            // The first failure is the one worth reporting.
        }
        throw;
    }
    if (storedError_) std::rethrow_exception(storedError_);
    if (stopFailure) std::rethrow_exception(stopFailure);
}

void DeviceWatchObserveSession::cancelTimers() {
    for (auto* timer : {&drainTimer_, &snapshotTimer_}) {
        if (!*timer) continue;
        (*timer)->setHandler([] {});
        (*timer)->cancel();
        timer->reset();
    }
}

std::exception_ptr DeviceWatchObserveSession::stopSources() {
    std::exception_ptr firstFailure;
    for (auto slot = sources_.rbegin(); slot != sources_.rend(); ++slot) {
        try {
            measureLifecycle(**slot, "stopCapture", [&] { (*slot)->source->stopCapture(); });
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    return firstFailure;
}

void DeviceWatchObserveSession::recordFinalLines() {
    drainAll();
    const bool anyFrames = std::any_of(sources_.begin(), sources_.end(), [](const Slot& slot) {
        return slot->signalMeter.frameCount > 0;
    });
    if (anyFrames) recordSignalWindows("signalWindowFinal");
    recordWithState(sessionEvent("stop"), dependencies_.deviceMonitor->snapshot());
    journal_->close();
}

}  // namespace talmeric
