#include "TalmericCapture/Devices/AudioDeviceMonitor.hpp"

#include <algorithm>
#include <set>

namespace talmeric {

namespace {

AudioObjectPropertyAddress defaultAddress(AudioDeviceRole role) {
    return {selector(role), AudioScope::global, AudioElement::main};
}

const AudioObjectPropertyAddress aliveAddress{AudioSelector::deviceIsAlive, AudioScope::global,
                                              AudioElement::main};

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Ownership by shared_ptr is also
// what makes weak_from_this() usable in makeToken().
std::shared_ptr<AudioDeviceMonitor> AudioDeviceMonitor::make(AudioDeviceMonitorAPI api) {
    return std::shared_ptr<AudioDeviceMonitor>(new AudioDeviceMonitor(std::move(api)));
}

AudioDeviceMonitor::AudioDeviceMonitor(AudioDeviceMonitorAPI api)
    : api_(std::move(api)), queue_(queueLabel) {}

// Runs once the last shared_ptr is gone, so weak.lock() already fails in every listener block and
// a late notification does nothing. The body runs before queue_ is destroyed, which removal needs
// because it passes that queue.
AudioDeviceMonitor::~AudioDeviceMonitor() {
    // Nothing else can reach the state any more, so this may run on any thread.
    removeAllListeners();
}

AudioDeviceMonitorAPI::Token AudioDeviceMonitor::makeToken(
    std::function<void(AudioDeviceMonitor&)> work) {
    // The listener call arrives on the queue; the handling is a task of its own behind it,
    // so notifications are handled strictly one after another in arrival order.
    return AudioDeviceListenerToken::make([weak = weak_from_this(), work = std::move(work)](
                                              std::uint32_t, const AudioObjectPropertyAddress*) {
        // The block holds the monitor weakly because the monitor owns the token and the token owns
        // the block; a strong capture would close that circle and the destructor would never run.
        const auto self = weak.lock();
        if (!self) return;
        // The task captures the weak pointer again instead of `self`, so a waiting task does not
        // prolong the monitor's life; if the monitor goes in between, the work is skipped.
        self->queue_.async([weak, work] {
            if (const auto monitor = weak.lock()) work(*monitor);
        });
    });
}

// --- Starting and stopping --------------------------------------------------------------------

void AudioDeviceMonitor::start(Handler handler) {
    queue_.sync([&] {
        if (!defaultListeners_.empty()) return;
        handler_ = std::move(handler);
        try {
            for (AudioDeviceRole role : allAudioDeviceRoles) {
                auto token =
                    makeToken([](AudioDeviceMonitor& monitor) { monitor.handleDefaultsChanged(); });
                const auto address = defaultAddress(role);
                const ServerErrorCode status =
                    api_.addListener(kAudioObjectSystemObject, address, queue_, token);
                if (status != ServerError::ok) {
                    throw PlatformError(
                        status, "observe " + std::string(rawValue(role)) + " default device");
                }
                defaultListeners_.push_back(Listener{kAudioObjectSystemObject, address, token});
            }
            refreshDefaults();  // the initial state is not an event
        } catch (...) {
            removeAllListeners();
            handler_ = nullptr;
            throw;
        }
    });
}

// When this returns, no handler call is running, and tasks still queued find handler_ empty and
// deliver nothing. nextSwitchID_ is not reset, so switch numbers go on after a restart.
void AudioDeviceMonitor::stop() {
    queue_.sync([&] {
        removeAllListeners();
        handler_ = nullptr;
    });
}

void AudioDeviceMonitor::removeAllListeners() {
    for (auto entry = aliveListeners_.begin(); entry != aliveListeners_.end();) {
        const Listener& listener = entry->second;
        const ServerErrorCode status =
            api_.removeListener(listener.objectID, listener.address, queue_, listener.token);
        // A listener whose removal failed is kept, so a later stop tries again.
        entry = status == ServerError::ok ? aliveListeners_.erase(entry) : std::next(entry);
    }
    std::vector<Listener> kept;
    for (auto listener = defaultListeners_.rbegin(); listener != defaultListeners_.rend();
         ++listener) {
        const ServerErrorCode status =
            api_.removeListener(listener->objectID, listener->address, queue_, listener->token);
        if (status != ServerError::ok) kept.insert(kept.begin(), *listener);
    }
    defaultListeners_ = std::move(kept);
}

// --- Defaults and alive listeners -------------------------------------------------------------

std::vector<AudioDeviceRole> AudioDeviceMonitor::refreshDefaults() {
    // Each role ends up in exactly one of the two maps: the device that was read, or the text of
    // the error.
    std::map<AudioDeviceRole, AudioObjectID> defaults;
    std::map<AudioDeviceRole, std::string> errors;
    for (AudioDeviceRole role : allAudioDeviceRoles) {
        try {
            // The right side is evaluated before operator[] runs, so a throwing read leaves no
            // entry for the role.
            defaults[role] = api_.defaultDevice(selector(role));
        } catch (const std::exception& error) {
            errors[role] = error.what();
        }
    }
    // The caches are replaced before the rebind, which may throw; the readFailed event that
    // follows then describes the newly read defaults.
    const auto oldDefaults = std::exchange(defaults_, defaults);
    const auto oldErrors = std::exchange(defaultErrors_, errors);

    std::vector<AudioObjectID> targets;
    for (const auto& entry : defaults_) targets.push_back(entry.second);
    rebindAliveListeners(targets);

    auto lookup = [](const auto& map, AudioDeviceRole role) {
        const auto found = map.find(role);
        return found == map.end() ? std::nullopt : std::optional(found->second);
    };
    std::vector<AudioDeviceRole> changed;
    for (AudioDeviceRole role : allAudioDeviceRoles) {
        // A role counts as changed when its device or its error text differs. Going from device 52
        // to a failed read is a change, and so is a failure with a new message; the same failure
        // again is not.
        if (lookup(oldDefaults, role) != lookup(defaults_, role) ||
            lookup(oldErrors, role) != lookup(defaultErrors_, role)) {
            changed.push_back(role);
        }
    }
    return changed;
}

void AudioDeviceMonitor::rebindAliveListeners(const std::vector<AudioObjectID>& targets) {
    const std::set<AudioObjectID> wanted(targets.begin(), targets.end());
    // Old listeners go first, ascending, then the new ones are added, ascending.
    for (auto entry = aliveListeners_.begin(); entry != aliveListeners_.end();) {
        if (wanted.count(entry->first) != 0) {
            ++entry;
            continue;
        }
        const Listener& listener = entry->second;
        const ServerErrorCode status =
            api_.removeListener(listener.objectID, listener.address, queue_, listener.token);
        if (status != ServerError::ok) {
            throw PlatformError(status, "stop observing device alive");
        }
        entry = aliveListeners_.erase(entry);
    }
    for (AudioObjectID device : wanted) {
        if (aliveListeners_.count(device) != 0) continue;
        auto token = makeToken(
            [device](AudioDeviceMonitor& monitor) { monitor.handleAliveChanged(device); });
        const ServerErrorCode status = api_.addListener(device, aliveAddress, queue_, token);
        if (status != ServerError::ok) {
            throw PlatformError(status, "observe device alive");
        }
        aliveListeners_[device] = Listener{device, aliveAddress, token};
    }
}

// One user action can notify several role listeners. The first task picks up whatever has changed
// by then, and the following ones find no difference and deliver nothing: output and system output
// both moving from 52 to 61 before the first read give one event with one switch number.
void AudioDeviceMonitor::handleDefaultsChanged() {
    queue_.assertCurrent();
    std::vector<AudioDeviceRole> changed;
    try {
        changed = refreshDefaults();
    } catch (const std::exception& error) {
        // Reached when an alive listener could not be moved. The event carries no roles and uses
        // up no switch number.
        if (handler_)
            deliver(Event{Event::Kind::readFailed,
                          {},
                          std::nullopt,
                          std::nullopt,
                          describeAll(),
                          std::string(error.what())});
        return;
    }
    if (changed.empty()) return;
    // Taken before the handler check, so a change seen without a handler still uses up a number.
    const std::int64_t switchID = nextSwitchID_++;
    if (!handler_) return;
    std::sort(changed.begin(), changed.end(),
              [](AudioDeviceRole a, AudioDeviceRole b) { return rawValue(a) < rawValue(b); });
    deliver(Event{Event::Kind::defaultsChanged, changed, std::nullopt, switchID, describeAll(),
                  std::nullopt});
}

// Reports the roles that have this device as default now, all in one event. A task queued before a
// switch may find that no role uses the device any longer, and is dropped. The alive state itself
// is read by describeAll().
void AudioDeviceMonitor::handleAliveChanged(AudioObjectID device) {
    queue_.assertCurrent();
    std::vector<AudioDeviceRole> roles;
    for (AudioDeviceRole role : allAudioDeviceRoles) {
        const auto found = defaults_.find(role);
        if (found != defaults_.end() && found->second == device) roles.push_back(role);
    }
    if (roles.empty() || !handler_) return;
    deliver(Event{Event::Kind::deviceAliveChanged, roles, device, std::nullopt, describeAll(),
                  std::nullopt});
}

// Callers check handler_ first, because calling an empty std::function throws.
void AudioDeviceMonitor::deliver(const Event& event) const {
    handler_(event);
}

// --- Descriptions ----------------------------------------------------------------------------

AudioDeviceInfo AudioDeviceMonitor::describe(AudioDeviceRole role) const {
    if (const auto found = defaults_.find(role); found != defaults_.end()) {
        try {
            return api_.describeDevice(found->second);
        } catch (const std::exception& error) {
            AudioDeviceInfo device;
            device.id = found->second;
            device.error = error.what();
            return device;
        }
    }
    AudioDeviceInfo device;
    const auto error = defaultErrors_.find(role);
    device.error = error != defaultErrors_.end() ? error->second : "default device unavailable";
    return device;
}

DefaultAudioDevices AudioDeviceMonitor::describeAll() const {
    return DefaultAudioDevices{describe(AudioDeviceRole::input), describe(AudioDeviceRole::output),
                               describe(AudioDeviceRole::systemOutput)};
}

DefaultAudioDevices AudioDeviceMonitor::snapshot() {
    return queue_.sync([&] { return describeAll(); });
}

// --- Availability ------------------------------------------------------------------------------

DefaultInputAvailability AudioDeviceMonitor::defaultInputAvailability() {
    return queue_.sync([&] {
        try {
            const AudioObjectID device = api_.defaultDevice(AudioSelector::defaultInputDevice);
            const std::int64_t streams = api_.streamCount(device, AudioScope::input);
            // The device is known here and is returned with the reason; in the catch below it is
            // left out, even when only the stream count failed.
            if (streams < 1) {
                return DefaultInputAvailability{false, device,
                                                "default input has no input streams"};
            }
            return DefaultInputAvailability{true, device, std::nullopt};
        } catch (const std::exception& error) {
            return DefaultInputAvailability{false, std::nullopt, std::string(error.what())};
        }
    });
}

// "Missing" means the device is not listed or is not built in; "unavailable" means it has no input
// streams or a read failed, including the read of the device list. Errors thus become a result
// instead of reaching the caller.
BuiltInMicrophoneAvailability AudioDeviceMonitor::builtInMicrophoneAvailability(
    AudioObjectID device) {
    return queue_.sync([&] {
        try {
            const auto devices = api_.allDevices();
            if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
                return BuiltInMicrophoneAvailability::missing();
            }
            if (api_.transportType(device) != AudioTransport::builtIn) {
                return BuiltInMicrophoneAvailability::missing();
            }
            if (api_.streamCount(device, AudioScope::input) < 1) {
                return BuiltInMicrophoneAvailability::unavailable(
                    "built-in microphone has no input streams");
            }
            return BuiltInMicrophoneAvailability::available();
        } catch (const std::exception& error) {
            return BuiltInMicrophoneAvailability::unavailable(error.what());
        }
    });
}

std::optional<AudioObjectID> AudioDeviceMonitor::builtInMicrophoneDeviceID(bool includingDefault) {
    return queue_.sync([&]() -> std::optional<AudioObjectID> {
        std::vector<AudioObjectID> candidates;
        for (AudioObjectID device : api_.allDevices()) {
            try {
                if (api_.transportType(device) == AudioTransport::builtIn &&
                    api_.streamCount(device, AudioScope::input) > 0) {
                    candidates.push_back(device);
                }
            } catch (const std::exception&) {
                // A device that cannot be read is not a candidate.
            }
        }
        // Read before the check for candidates, so a failure here throws even when there is no
        // built-in microphone.
        const AudioObjectID defaultInput = api_.defaultDevice(AudioSelector::defaultInputDevice);
        if (candidates.empty()) return std::nullopt;
        // A built-in default input settles the answer. With candidates 40 and 44 and default 44,
        // the result is 44 when the default is included and nothing otherwise, not 40. With
        // default 52 it is 40, the lowest id.
        if (std::find(candidates.begin(), candidates.end(), defaultInput) != candidates.end()) {
            return includingDefault ? std::optional(defaultInput) : std::nullopt;
        }
        return *std::min_element(candidates.begin(), candidates.end());
    });
}

std::optional<AudioObjectID> AudioDeviceMonitor::builtInOutputDeviceID() {
    const auto [defaultOutput, defaultSystemOutput] = queue_.sync([&] {
        auto cached = [&](AudioDeviceRole role) {
            const auto found = defaults_.find(role);
            return found == defaults_.end() ? std::nullopt : std::optional(found->second);
        };
        return std::pair(cached(AudioDeviceRole::output), cached(AudioDeviceRole::systemOutput));
    });
    // Unlike the microphone search, a device that cannot be read is not skipped here; its error
    // ends the search.
    std::vector<AudioObjectID> candidates;
    for (AudioObjectID device : api_.allDevices()) {
        if (api_.transportType(device) == AudioTransport::builtIn &&
            api_.streamCount(device, AudioScope::output) > 0) {
            candidates.push_back(device);
        }
    }
    // Sorted for the binary search below and so that front() is the lowest id. With candidates 41
    // and 58, output 63 and system output 58, the result is 58; if neither default is a candidate
    // it is 41.
    std::sort(candidates.begin(), candidates.end());
    auto isCandidate = [&](const std::optional<AudioObjectID>& device) {
        return device && std::binary_search(candidates.begin(), candidates.end(), *device);
    };
    if (isCandidate(defaultOutput)) return defaultOutput;
    if (isCandidate(defaultSystemOutput)) return defaultSystemOutput;
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

}  // namespace talmeric
