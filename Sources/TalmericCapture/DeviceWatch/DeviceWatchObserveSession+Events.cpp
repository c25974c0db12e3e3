// What the device monitor and the sources report while the session runs: each is journalled
// with the counters of every source, drained first so that they include everything
// delivered before the change.
#include <algorithm>
#include <cstdio>

#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"

namespace talmeric {

// Journals a device change with the snapshot that came with the event, not a fresh one, so the
// line shows the devices as they were when the monitor reported it.
void DeviceWatchObserveSession::handleDeviceEvent(const AudioDeviceMonitorEvent& event) {
    queue_.assertCurrent();
    if (!active_) return;
    // An event without an ID leaves the one from an earlier event in place.
    if (event.switchID) currentSwitchID_ = event.switchID;
    try {
        drainAll();
        DeviceWatchEvent line = switchEvent(rawValue(event.kind));
        std::vector<std::string> roles;
        for (const AudioDeviceRole role : event.roles) roles.emplace_back(rawValue(role));
        // Sorted so that the same set of roles gives the same line whatever order the event lists
        // them in.
        std::sort(roles.begin(), roles.end());
        line.roles = std::move(roles);
        // There is one message field, so an error takes precedence over the device ID.
        if (event.error) {
            line.message = event.error;
        } else if (event.deviceID) {
            line.message = std::to_string(*event.deviceID);
        }
        recordWithState(std::move(line), event.snapshot);
    } catch (...) {
        handlerFailed(std::current_exception());
    }
}

// Unlike a device event, a source event carries no device state, so the monitor is asked for it
// here, after the drain.
void DeviceWatchObserveSession::handleSourceEvent(SourceSlot& slot,
                                                  const std::exception_ptr& error) {
    queue_.assertCurrent();
    if (!active_ || !slot.gate.isOpen()) return;
    try {
        drainAll();
        DeviceWatchEvent line = slotEvent("sourceEvent", slot);
        line.message = errorText(error);
        recordWithState(std::move(line), dependencies_.deviceMonitor->snapshot());
    } catch (...) {
        handlerFailed(std::current_exception());
    }
}

// Records the counters of the affected source only, without the device state.
void DeviceWatchObserveSession::handleSampleRateChange(SourceSlot& slot, double sampleRate) {
    queue_.assertCurrent();
    if (!active_ || !slot.gate.isOpen()) return;
    try {
        drainAll();
        DeviceWatchEvent line = slotEvent("sampleRateLabelChanged", slot);
        char text[64];
        // Written as a whole number, so 44100.0 becomes "44100". `snprintf` cuts text that would
        // not fit the buffer.
        std::snprintf(text, sizeof text, "%.0f", sampleRate);
        line.message = text;
        line.sources = std::vector{snapshot(slot)};
        record(std::move(line));
    } catch (...) {
        handlerFailed(std::current_exception());
    }
}

}  // namespace talmeric
