#include "TalmericCapture/Devices/AudioDeviceMonitorAPI.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"

namespace talmeric {

namespace LiveAudioDevices {

ReadError::ReadError(Kind kind, std::string step, ServerErrorCode status)
    : kind_(kind),
      step_(std::move(step)),
      status_(status),
      description_(kind == Kind::serverError ? describeFailedStep(step_, status)
                                             : step_ + " returned an invalid value") {}

ReadError ReadError::serverError(std::string step, ServerErrorCode status) {
    return ReadError(Kind::serverError, std::move(step), status);
}

// The read itself succeeded, so the status is 0 and stays out of the text.
ReadError ReadError::invalidValue(std::string step) {
    return ReadError(Kind::invalidValue, std::move(step), 0);
}

namespace {

constexpr const char* defaultDeviceStep = "read default audio device";
constexpr const char* stringStep = "read audio device string property";
constexpr const char* sampleRateStep = "read nominal sample rate";
constexpr const char* aliveStep = "read device alive";
constexpr const char* deviceListStep = "read audio device list";
constexpr const char* streamListStep = "read audio stream list size";
constexpr const char* transportStep = "read audio device transport type";
constexpr const char* relatedDevicesStep = "read related audio devices";

std::uint32_t transportCode(DeviceTransport transport) {
    switch (transport) {
        case DeviceTransport::internal:
            return AudioTransport::builtIn;
        case DeviceTransport::usb:
            return AudioTransport::usb;
        case DeviceTransport::bluetooth:
            return AudioTransport::bluetooth;
        case DeviceTransport::bluetoothLE:
            return AudioTransport::bluetoothLE;
        case DeviceTransport::virtualDevice:
            return AudioTransport::virtual_;
        case DeviceTransport::unknown:
            break;
    }
    return AudioTransport::unknown;
}

// A device as the latest snapshot that held it shows it.
struct KnownDevice {
    ServerDeviceInfo info;
    bool isAlive = false;
    bool isSource = false;
    bool isSink = false;
    bool isMonitor = false;
};

// The server's devices read from snapshots. A device that has left the server keeps what the
// last snapshot with it said, so that a late read (a recovery naming the microphone it lost)
// still finds its name; the server never gives its number to another device.
class SnapshotDevices {
  public:
    // What the snapshots so far say.
    struct State {
        std::map<ServerObjectID, KnownDevice> devices;
        ServerObjectID defaultSource = noServerObject;
        ServerObjectID defaultSink = noServerObject;
    };

    explicit SnapshotDevices(const SoundServer& server) : server_(server) {}

    // Reads the server afresh, then hands what it says now (the departed devices kept) to
    // `examine`, under the lock, so that no read copies it; ReadError::serverError(step) when the
    // server cannot be read.
    template <typename Examine>
    auto read(const char* step, const Examine& examine) {
        ServerSnapshot snapshot;
        if (const ServerErrorCode error = server_.readSnapshot(snapshot)) {
            throw ReadError::serverError(step, error);
        }
        MutexLock lock(mutex_);
        for (auto& [id, device] : state_.devices) device.isAlive = false;
        for (const auto& source : snapshot.sources) {
            auto& device = state_.devices[source.id];
            device.info = source;
            device.isAlive = device.isSource = true;
            device.isMonitor = source.isMonitor();
        }
        for (const auto& sink : snapshot.sinks) {
            auto& device = state_.devices[sink.id];
            device.info = sink;
            device.isAlive = device.isSink = true;
        }
        state_.defaultSource = snapshot.defaultSource;
        state_.defaultSink = snapshot.defaultSink;
        return examine(std::as_const(state_));
    }

    ServerObjectID defaultDevice(std::uint32_t selector) {
        const auto [source, sink] = read(defaultDeviceStep, [](const State& state) {
            return std::pair(state.defaultSource, state.defaultSink);
        });
        if (selector == AudioSelector::defaultInputDevice) return source;
        if (selector == AudioSelector::defaultOutputDevice ||
            selector == AudioSelector::defaultSystemOutputDevice) {
            return sink;
        }
        throw ReadError::serverError(defaultDeviceStep, ServerError::notSupported);
    }

    // The device `id` names, alive or departed; ServerError::noEntity when the server never
    // had it.
    KnownDevice device(ServerObjectID id, const char* step) {
        const auto found = read(step, [id](const State& state) -> std::optional<KnownDevice> {
            const auto device = state.devices.find(id);
            if (device == state.devices.end()) return std::nullopt;
            return device->second;
        });
        if (!found) throw ReadError::serverError(step, ServerError::noEntity);
        return *found;
    }

  private:
    const SoundServer& server_;
    Mutex mutex_;
    State state_ TALMERIC_GUARDED_BY(mutex_);
};

AudioDeviceInfo describe(const KnownDevice& device) {
    return AudioDeviceInfo{device.info.id,         device.info.name, device.info.description,
                           device.info.sampleRate, device.isAlive,   std::nullopt};
}

std::vector<AudioObjectID> allDevices(SnapshotDevices& devices) {
    return devices.read(deviceListStep, [](const SnapshotDevices::State& state) {
        std::vector<AudioObjectID> ids;
        for (const auto& [id, device] : state.devices) {
            if (device.isAlive && !device.isMonitor) ids.push_back(id);
        }
        return ids;
    });
}

std::int64_t streamCount(SnapshotDevices& devices, AudioObjectID id, std::uint32_t scope) {
    return devices.read(streamListStep, [id, scope](const SnapshotDevices::State& state) {
        const auto found = state.devices.find(id);
        if (found == state.devices.end() || !found->second.isAlive) return std::int64_t{0};
        const KnownDevice& device = found->second;
        return std::int64_t{scope == AudioScope::input ? device.isSource : device.isSink};
    });
}

// A device's hardware: the alive devices that are no monitor and share its `hardware`.
std::vector<AudioObjectID> relatedDevices(SnapshotDevices& devices, AudioObjectID id) {
    const auto related = devices.read(
        relatedDevicesStep,
        [id](const SnapshotDevices::State& state) -> std::optional<std::vector<AudioObjectID>> {
            const auto found = state.devices.find(id);
            if (found == state.devices.end()) return std::nullopt;
            std::vector<AudioObjectID> ids;
            const std::string& hardware = found->second.info.hardware;
            if (hardware.empty()) return ids;
            for (const auto& [otherID, other] : state.devices) {
                if (other.isAlive && !other.isMonitor && other.info.hardware == hardware) {
                    ids.push_back(otherID);
                }
            }
            return ids;
        });
    if (!related) throw ReadError::serverError(relatedDevicesStep, ServerError::noEntity);
    return *related;
}

// Each field on its own terms: a failed read leaves the text of the step that field stood for.
AudioDeviceMonitorAPI::DescriptionFields describeFields(SnapshotDevices& devices,
                                                        AudioObjectID id) {
    using Fields = AudioDeviceMonitorAPI::DescriptionFields;
    using Text = AudioEnvironmentSnapshot::Field<std::string>;
    using Rate = AudioEnvironmentSnapshot::Field<double>;
    using Alive = AudioEnvironmentSnapshot::Field<bool>;
    try {
        const KnownDevice device = devices.device(id, stringStep);
        return Fields{Text::value(device.info.name), Text::value(device.info.description),
                      Rate::value(device.info.sampleRate), Alive::value(device.isAlive)};
    } catch (const ReadError& error) {
        const auto text = [&](const char* step) {
            return ReadError::serverError(step, error.status()).description();
        };
        return Fields{Text::unavailable(text(stringStep)), Text::unavailable(text(stringStep)),
                      Rate::unavailable(text(sampleRateStep)), Alive::unavailable(text(aliveStep))};
    }
}

}  // namespace
}  // namespace LiveAudioDevices

AudioDeviceMonitorAPI AudioDeviceMonitorAPI::live() {
    auto& hardware = PulseAudioHardware::shared();
    return over(hardware, hardware);
}

AudioDeviceMonitorAPI AudioDeviceMonitorAPI::over(AudioHardware& hardware,
                                                  const SoundServer& server) {
    using namespace LiveAudioDevices;
    AudioHardware* const layer = &hardware;
    const auto devices = std::make_shared<SnapshotDevices>(server);
    AudioDeviceMonitorAPI api;
    api.defaultDevice = [devices](std::uint32_t selector) {
        const ServerObjectID device = devices->defaultDevice(selector);
        if (device == noServerObject) throw ReadError::invalidValue(defaultDeviceStep);
        return device;
    };
    api.describeDevice = [devices](AudioObjectID device) {
        return describe(devices->device(device, stringStep));
    };
    api.allDevices = [devices] { return LiveAudioDevices::allDevices(*devices); };
    api.streamCount = [devices](AudioObjectID device, std::uint32_t scope) {
        return LiveAudioDevices::streamCount(*devices, device, scope);
    };
    api.transportType = [devices](AudioObjectID device) {
        return transportCode(devices->device(device, transportStep).info.transport);
    };
    api.formFactor = [devices](AudioObjectID device) {
        return devices->device(device, stringStep).info.formFactor;
    };
    api.relatedDevices = [devices](AudioObjectID device) {
        return LiveAudioDevices::relatedDevices(*devices, device);
    };
    api.addListener = [layer](AudioObjectID object, const AudioObjectPropertyAddress& address,
                              SerialQueue& queue, const Token& token) {
        return layer->addPropertyListener(object, address, queue, token->platformListener());
    };
    api.removeListener = [layer](AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 SerialQueue& queue, const Token& token) {
        return layer->removePropertyListener(object, address, queue, token->platformListener());
    };
    api.describeDeviceFields = [devices](AudioObjectID device) {
        return describeFields(*devices, device);
    };
    return api;
}

}  // namespace talmeric
