#include "Support/SimulatedAudioHardware.hpp"

namespace talmeric::testing {

SimulatedAudioHardware::SimulatedAudioHardware()
    : tapFormat_(AudioStreamBasicDescription::float32(48000, 2, true)) {}

SimulatedAudioHardware::~SimulatedAudioHardware() = default;

// --- Devices and defaults --------------------------------------------------------------------

void SimulatedAudioHardware::addDevice(const Device& device) {
    // The upper bound keeps these IDs apart from the generated ones, which count up from 1000.
    // lookupLocked tells objects apart by ID alone, so a shared ID would hide one object behind
    // another.
    TALMERIC_ASSERT(device.id > kAudioObjectSystemObject && device.id < 1000,
                    "simulated devices use IDs from 2 to 999");
    {
        std::lock_guard guard(lock_);
        auto& state = devices_[device.id];
        // When the ID is already in use the device is replaced, and its old streams must go first:
        // once the state is overwritten, nothing lists them any more and they would stay in
        // streams_. A new ID starts with empty lists, so both loops do nothing.
        for (AudioObjectID stream : state.inputStreams) streams_.erase(stream);
        for (AudioObjectID stream : state.outputStreams) streams_.erase(stream);
        state = DeviceState{device, {}, {}};
        const auto format = AudioStreamBasicDescription::float32(device.nominalSampleRate,
                                                                 device.channelsPerStream, true);
        // Each stream takes a new ID from a rising counter. On fresh hardware a device with one
        // input and one output stream gets 1000 and 1001; adding it again gives it 1002 and 1003,
        // so a test must ask for the IDs again after a replacement.
        for (std::uint32_t index = 0; index < device.inputStreams; ++index) {
            const AudioObjectID stream = nextObjectIDLocked();
            streams_[stream] = StreamState{device.id, kAudioObjectUnknown, format};
            state.inputStreams.push_back(stream);
        }
        for (std::uint32_t index = 0; index < device.outputStreams; ++index) {
            const AudioObjectID stream = nextObjectIDLocked();
            streams_[stream] = StreamState{device.id, kAudioObjectUnknown, format};
            state.outputStreams.push_back(stream);
        }
        listeners_.notify({propertyChange(kAudioObjectSystemObject, AudioSelector::devices)});
    }
}

void SimulatedAudioHardware::removeDevice(AudioObjectID device) {
    {
        std::lock_guard guard(lock_);
        const auto found = devices_.find(device);
        if (found == devices_.end()) return;
        for (AudioObjectID stream : found->second.inputStreams) streams_.erase(stream);
        for (AudioObjectID stream : found->second.outputStreams) streams_.erase(stream);
        devices_.erase(found);
        // Both notices go out in one batch after the erase, so a listener that reacts to the first
        // by reading the device already finds it gone.
        listeners_.notify({propertyChange(device, AudioSelector::deviceIsAlive),
                           propertyChange(kAudioObjectSystemObject, AudioSelector::devices)});
    }
}

void SimulatedAudioHardware::setDeviceAlive(AudioObjectID device, bool isAlive) {
    {
        std::lock_guard guard(lock_);
        const auto found = devices_.find(device);
        // Setting the value the device already has, or naming an unknown device, sends no
        // notification.
        if (found == devices_.end() || found->second.device.isAlive == isAlive) return;
        found->second.device.isAlive = isAlive;
        listeners_.notify({propertyChange(device, AudioSelector::deviceIsAlive)});
    }
}

void SimulatedAudioHardware::setNominalSampleRate(AudioObjectID device, double sampleRate) {
    std::vector<AudioPropertyChange> changes;
    {
        std::lock_guard guard(lock_);
        const auto found = devices_.find(device);
        if (found == devices_.end()) return;
        found->second.device.nominalSampleRate = sampleRate;
        changes.push_back(propertyChange(device, AudioSelector::nominalSampleRate));
        for (const auto* list : {&found->second.inputStreams, &found->second.outputStreams}) {
            for (AudioObjectID stream : *list) {
                // Only the rate of the stream format changes; its channel count stays. A device
                // with one input and two output streams gives four changes in all: one for the
                // device and three for the streams.
                streams_[stream].format.mSampleRate = sampleRate;
                changes.push_back(propertyChange(stream, AudioSelector::virtualFormat));
            }
        }
        // One batch after all updates, so no listener can read a device at the new rate with a
        // stream still at the old one.
        listeners_.notify(changes);
    }
}

void SimulatedAudioHardware::setDefaultDevice(std::uint32_t selector, AudioObjectID device) {
    setDefaultDevices({{selector, device}});
}

void SimulatedAudioHardware::setDefaultDevices(
    const std::vector<std::pair<std::uint32_t, AudioObjectID>>& defaults) {
    std::vector<AudioPropertyChange> changes;
    {
        std::lock_guard guard(lock_);
        for (const auto& [selector, device] : defaults) {
            TALMERIC_ASSERT(selector == AudioSelector::defaultInputDevice ||
                                selector == AudioSelector::defaultOutputDevice ||
                                selector == AudioSelector::defaultSystemOutputDevice,
                            "not a default-device selector");
            // A selector seen for the first time starts at 0 here, so setting it to 0 is no change
            // and sends nothing. A selector listed twice is compared with the value set just
            // before it: starting from 0, 5 and then 7 gives two changes, 5 and then 5 only one.
            auto& current = defaults_[selector];
            if (current == device) continue;
            current = device;
            changes.push_back(propertyChange(kAudioObjectSystemObject, selector));
        }
        listeners_.notify(changes);
    }
}

std::vector<AudioObjectID> SimulatedAudioHardware::inputStreamIDs(AudioObjectID device) const {
    std::lock_guard guard(lock_);
    const auto found = devices_.find(device);
    return found == devices_.end() ? std::vector<AudioObjectID>{} : found->second.inputStreams;
}

// --- Processes -------------------------------------------------------------------------------

AudioObjectID SimulatedAudioHardware::addProcess(Process process) {
    {
        std::lock_guard guard(lock_);
        if (process.id == kAudioObjectUnknown) process.id = nextObjectIDLocked();
        processes_[process.id] = process;
    }
    return process.id;
}

void SimulatedAudioHardware::updateProcess(const Process& process) {
    std::lock_guard guard(lock_);
    if (const auto found = processes_.find(process.id); found != processes_.end()) {
        found->second = process;
    }
}

void SimulatedAudioHardware::removeProcess(AudioObjectID process) {
    std::lock_guard guard(lock_);
    processes_.erase(process);
}

// --- Faults and inspection ---------------------------------------------------------------------

void SimulatedAudioHardware::failProperty(AudioObjectID object, std::uint32_t selector,
                                          ServerErrorCode status) {
    std::lock_guard guard(lock_);
    propertyFailures_[{object, selector}] = status;
}

void SimulatedAudioHardware::clearPropertyFailure(AudioObjectID object, std::uint32_t selector) {
    std::lock_guard guard(lock_);
    propertyFailures_.erase({object, selector});
}

void SimulatedAudioHardware::overrideProperty(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              AudioPropertyValue value) {
    std::lock_guard guard(lock_);
    const AudioPropertyChange key{object, address};
    // Entries are searched one by one with the equality of AudioPropertyChange. Replacing in place
    // keeps at most one entry per key, so the newest value is the one a read finds.
    for (auto& entry : overrides_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    overrides_.emplace_back(key, std::move(value));
}

void SimulatedAudioHardware::clearPropertyOverride(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address) {
    std::lock_guard guard(lock_);
    std::erase_if(overrides_, [&](const auto& entry) {
        return entry.first == AudioPropertyChange{object, address};
    });
}

void SimulatedAudioHardware::setCallStatus(Call call, ServerErrorCode status,
                                           AudioObjectID object) {
    std::lock_guard guard(lock_);
    if (status == ServerError::ok) {
        callStatuses_.erase({call, object});
    } else {
        callStatuses_[{call, object}] = status;
    }
}

void SimulatedAudioHardware::setBeforeReadHook(
    std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)> hook) {
    std::lock_guard guard(lock_);
    beforeReadHook_ = std::move(hook);
}

void SimulatedAudioHardware::notify(AudioObjectID object,
                                    const AudioObjectPropertyAddress& address) {
    listeners_.notify({AudioPropertyChange{object, address}});
}

std::vector<SimulatedAudioHardware::CallRecord> SimulatedAudioHardware::callLog() const {
    std::lock_guard guard(lock_);
    return callLog_;
}

void SimulatedAudioHardware::clearCallLog() {
    std::lock_guard guard(lock_);
    callLog_.clear();
}

ServerErrorCode SimulatedAudioHardware::injectedStatusLocked(Call call, AudioObjectID object,
                                                             std::uint32_t selector) {
    ServerErrorCode status = ServerError::ok;
    if (const auto specific = callStatuses_.find({call, object}); specific != callStatuses_.end()) {
        status = specific->second;
    } else if (const auto any = callStatuses_.find({call, kAudioObjectUnknown});
               any != callStatuses_.end()) {
        status = any->second;
    }
    if (status != ServerError::ok) recordLocked(call, object, status, selector);
    return status;
}

void SimulatedAudioHardware::recordLocked(Call call, AudioObjectID object, ServerErrorCode status,
                                          std::uint32_t selector) {
    callLog_.push_back(CallRecord{call, object, selector, status});
}

// --- Listeners ---------------------------------------------------------------------------------

ServerErrorCode SimulatedAudioHardware::addPropertyListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
    ListenerBlock block) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected =
            injectedStatusLocked(Call::addPropertyListener, object, address.mSelector)) {
        return injected;
    }
    const ServerErrorCode status = listeners_.add(object, address, queue, std::move(block));
    recordLocked(Call::addPropertyListener, object, status, address.mSelector);
    return status;
}

ServerErrorCode SimulatedAudioHardware::removePropertyListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
    const ListenerBlock& block) {
    std::lock_guard guard(lock_);
    if (const ServerErrorCode injected =
            injectedStatusLocked(Call::removePropertyListener, object, address.mSelector)) {
        return injected;
    }
    const ServerErrorCode status = listeners_.remove(object, address, queue, block);
    recordLocked(Call::removePropertyListener, object, status, address.mSelector);
    return status;
}

// --- Property reads ------------------------------------------------------------------------------

ServerErrorCode SimulatedAudioHardware::lookup(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::span<const std::byte> qualifier,
                                               AudioPropertyValue& out) {
    std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)> hook;
    {
        std::lock_guard guard(lock_);
        hook = beforeReadHook_;
    }
    if (hook) hook(object, address);
    std::lock_guard guard(lock_);
    return lookupLocked(object, address, qualifier, out);
}

ServerErrorCode SimulatedAudioHardware::lookupLocked(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     std::span<const std::byte> qualifier,
                                                     AudioPropertyValue& out) const {
    if (const auto failure = propertyFailures_.find({object, address.mSelector});
        failure != propertyFailures_.end()) {
        return failure->second;
    }
    for (const auto& [key, value] : overrides_) {
        if (key == AudioPropertyChange{object, address}) {
            out = value;
            return ServerError::ok;
        }
    }
    if (object == kAudioObjectSystemObject) {
        return AudioObjectProperties::readSystem(systemLocked(), address, qualifier, out);
    }
    if (const auto device = devices_.find(object); device != devices_.end()) {
        const Device& info = device->second.device;
        std::vector<AudioObjectID> related;
        if (!info.hardware.empty()) {
            for (const auto& [id, other] : devices_) {
                if (other.device.isAlive && other.device.hardware == info.hardware) {
                    related.push_back(id);
                }
            }
        }
        return AudioObjectProperties::readDevice(
            AudioObjectProperties::Device{info.uid, info.name, info.nominalSampleRate, info.isAlive,
                                          info.transport, device->second.inputStreams,
                                          device->second.outputStreams, info.bufferFrameSize,
                                          info.formFactor, std::move(related)},
            address, out);
    }
    return lookupTapObjectLocked(object, address, out);
}

AudioObjectProperties::System SimulatedAudioHardware::systemLocked() const {
    const auto defaultDevice = [&](std::uint32_t selector) {
        const auto found = defaults_.find(selector);
        return found == defaults_.end() ? kAudioObjectUnknown : found->second;
    };
    AudioObjectProperties::System system;
    system.defaultInput = defaultDevice(AudioSelector::defaultInputDevice);
    system.defaultOutput = defaultDevice(AudioSelector::defaultOutputDevice);
    system.defaultSystemOutput = defaultDevice(AudioSelector::defaultSystemOutputDevice);
    // The maps are ordered by key, so devices and processes are listed by rising ID, not in the
    // order they were added. Dead devices stay listed until they are removed.
    for (const auto& entry : devices_) system.devices.push_back(entry.first);
    for (const auto& [id, process] : processes_) system.processes.emplace_back(id, process.pid);
    return system;
}

}  // namespace talmeric::testing
