#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"

#include <algorithm>

#include "TalmericPlatform/HostClock.hpp"

namespace talmeric {

namespace {

using SessionError = DeviceWatchObserveSession::SessionError;

std::string describe(const SessionError::Case& value) {
    if (std::holds_alternative<SessionError::AlreadyStarted>(value)) {
        return "device-watch observe session already started";
    }
    if (std::holds_alternative<SessionError::InvalidFrameCapacity>(value)) {
        return "capture source reported zero frame capacity";
    }
    return "no system-audio composition could be started";
}

}  // namespace

DeviceWatchObserveSession::SessionError::SessionError(Case value)
    : TypedError(std::move(value), &describe) {}

std::shared_ptr<DeviceWatchObserveSession> DeviceWatchObserveSession::make(
    std::shared_ptr<DeviceWatchJournal> journal, DeviceWatchObserveDependencies dependencies,
    DeviceWatchMicMode micMode, std::function<void()> requestStop) {
    // std::make_shared cannot reach the private constructor, hence the plain new. Shared ownership
    // is required, because start() relies on weak_from_this().
    return std::shared_ptr<DeviceWatchObserveSession>(new DeviceWatchObserveSession(
        std::move(journal), std::move(dependencies), micMode, std::move(requestStop)));
}

DeviceWatchObserveSession::DeviceWatchObserveSession(std::shared_ptr<DeviceWatchJournal> journal,
                                                     DeviceWatchObserveDependencies dependencies,
                                                     DeviceWatchMicMode micMode,
                                                     std::function<void()> requestStop)
    : journal_(std::move(journal)),
      dependencies_(std::move(dependencies)),
      micMode_(micMode),
      requestStop_(std::move(requestStop)) {}

// A null set gives "unknown" with an empty list, which stays distinct from "known" with an empty
// list, where the reading worked and no application was found.
DeviceWatchMicActivity DeviceWatchObserveSession::micActivityRecord(const MicSnapshot& snapshot) {
    const auto* applications = snapshot.applicationsIfKnown();
    if (applications == nullptr)
        return DeviceWatchMicActivity{.status = "unknown", .applications = {}};
    // A std::set is already in ascending byte order.
    return DeviceWatchMicActivity{
        .status = "known",
        .applications = std::vector<std::string>(applications->begin(), applications->end()),
    };
}

void DeviceWatchObserveSession::start() {
    queue_.assertCurrent();
    if (active_) throw SessionError::alreadyStarted();
    active_ = true;

    const std::weak_ptr<DeviceWatchObserveSession> weakSelf = weak_from_this();
    dependencies_.deviceMonitor->start([weakSelf](const AudioDeviceMonitorEvent& event) {
        const auto self = weakSelf.lock();
        if (!self) return;
        self->queue_.async([weakSelf, event] {
            if (const auto session = weakSelf.lock()) session->handleDeviceEvent(event);
        });
    });

    DeviceWatchEvent started = sessionEvent("start");
    started.devices = dependencies_.deviceMonitor->snapshot();
    started.micActivity = currentMicActivity();
    started.outputProcesses = dependencies_.outputProcesses();
    record(std::move(started));

    if (micMode_ != DeviceWatchMicMode::off) {
        const bool voiceProcessing = micMode_ == DeviceWatchMicMode::vp;
        startSource("microphone", std::nullopt,
                    [&] { return dependencies_.makeMicrophone(voiceProcessing); });
    }
    startSystemSources();
    const bool hasSystemSource =
        std::any_of(sources_.begin(), sources_.end(),
                    [](const Slot& slot) { return slot->sourceName == "systemAudio"; });
    if (!hasSystemSource) throw SessionError::noSystemSource();

    lastDrainHostTime_ = dependencies_.hostTime();
    installTimers();
}

void DeviceWatchObserveSession::record(DeviceWatchEvent event) {
    // A mode already set by the caller is kept.
    if (!event.micMode) event.micMode = std::string(rawValue(micMode_));
    journal_->append(event);
}

DeviceWatchEvent DeviceWatchObserveSession::sessionEvent(std::string_view name) const {
    DeviceWatchEvent event;
    event.event = std::string(name);
    event.pass = std::string(DeviceWatchProbe::passName);
    return event;
}

DeviceWatchEvent DeviceWatchObserveSession::switchEvent(std::string_view name) const {
    DeviceWatchEvent event = sessionEvent(name);
    // Stays empty when no switch is under way.
    event.switchID = currentSwitchID_;
    return event;
}

DeviceWatchEvent DeviceWatchObserveSession::sourceEvent(std::string_view name,
                                                        const SourceSlot& slot) const {
    DeviceWatchEvent event = sessionEvent(name);
    event.source = slot.sourceName;
    event.composition = slot.composition;
    event.generation = 0;
    return event;
}

DeviceWatchEvent DeviceWatchObserveSession::slotEvent(std::string_view name,
                                                      const SourceSlot& slot) const {
    DeviceWatchEvent event = sourceEvent(name, slot);
    event.switchID = currentSwitchID_;
    return event;
}

void DeviceWatchObserveSession::recordWithState(DeviceWatchEvent line,
                                                DefaultAudioDevices devices) {
    line.devices = std::move(devices);
    line.micActivity = currentMicActivity();
    line.sources = snapshots();
    line.drainGapSeconds = maximumDrainGap_;
    record(std::move(line));
}

DeviceWatchMicActivity DeviceWatchObserveSession::currentMicActivity() const {
    return micActivityRecord(dependencies_.micActivity());
}

std::string DeviceWatchObserveSession::errorText(const std::exception_ptr& error) {
    try {
        // Rethrowing is the standard way to look inside an exception_ptr. A null pointer skips it
        // and, like an exception not derived from std::exception, gets the fallback text.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
    }
    return "unknown error";
}

void DeviceWatchObserveSession::handlerFailed(std::exception_ptr error) {
    // Stored before the stop request, so the error is in place when the owner reacts. If two
    // handlers fail, the first error is kept but the request is made twice.
    if (!storedError_) storedError_ = std::move(error);
    if (requestStop_) requestStop_();
}

}  // namespace talmeric
