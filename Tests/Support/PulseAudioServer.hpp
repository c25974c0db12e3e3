#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Support/Subprocess.hpp"

namespace talmeric::testing {

// A private sound server speaking the PulseAudio protocol, for end-to-end tests and
// benchmarks: it never touches a sound server of the machine, and nothing of the machine's
// reaches it. Either a PulseAudio daemon or PipeWire with its PulseAudio front end
// (`Implementation`); the recorder talks to both through the same client library, as it does
// on desktops.
//
// The daemon runs in a fresh temporary directory of its own (runtime, state, home and
// configuration all inside), without the default configuration (`-n`), with a script of
// ours: the native protocol on a socket in that directory, null sinks as speakers, sine
// sources with chosen properties as microphones, and the defaults set. It runs in the
// foreground as our child, never exits when idle, is stopped by its own PID (SIGTERM, then
// SIGKILL after a timeout) and can be restarted on the same socket.
//
// PipeWire (PulseAudioServer+PipeWire.cpp) runs as four children in that directory: a
// session bus of its own (`dbus-daemon --session`, which wireplumber needs), `pipewire`,
// `wireplumber` with no device monitors (the machine's sound cards stay untouched) and
// `pipewire-pulse`, with real-time threads where the machine grants them. It makes the same devices
// through the front end's modules: null sinks as speakers, and as microphones pipe sources that
// `sox` feeds with the sine (PipeWire has no sine source).
//
// Clients reach it through `environment()` (PULSE_SERVER and friends; no autospawn), or
// in-process through `address()` (PulseAudioHardware::makeForTesting). Works as root: the
// daemon runs in per-user mode with its own directories, which pulseaudio accepts with a
// warning.
//
// Not thread-safe; one test drives one server.
class PulseAudioServer {
  public:
    enum class Implementation { pulseAudio, pipeWire };
    // "PulseAudio", "PipeWire": for test names and messages.
    static std::string name(Implementation implementation);

    struct Sink {
        std::string name;
        std::string description;
        std::uint32_t sampleRate = 48000;
        std::uint32_t channels = 2;
        std::map<std::string, std::string> properties;  // sink_properties, e.g. device.bus
    };
    // A source made with module-sine-source: mono float32, a quiet sine at `frequency`.
    struct Source {
        std::string name;
        std::string description;
        std::uint32_t sampleRate = 48000;
        std::uint32_t frequency = 440;
        std::map<std::string, std::string> properties;  // e.g. device.form_factor=internal
    };
    struct Configuration {
        std::vector<Sink> sinks;
        std::vector<Source> sources;
        std::optional<std::string> defaultSink;
        std::optional<std::string> defaultSource;
        // Clients must present the daemon's cookie or run as the daemon's user; anonymous
        // clients are refused ("Access denied"). PulseAudio only: PipeWire's front end
        // accepts every client that reaches its socket.
        bool requireAuthentication = false;
        Implementation implementation = Implementation::pulseAudio;
    };

    // Two speakers and two microphones with distinct names, rates and transports:
    //   sinks "speakers" (Built-in Speakers, 48000 Hz, device.form_factor=internal) and
    //   "headphones" (USB Headphones, 44100 Hz, device.bus=usb);
    //   sources "internal-mic" (Built-in Microphone, 48000 Hz, device.form_factor=internal)
    //   and "headset-mic" (Bluetooth Headset, 16000 Hz, device.bus=bluetooth);
    //   defaults "speakers" and "internal-mic".
    static Configuration standardConfiguration();

    // Starts the server and waits until it answers; throws std::runtime_error (with the
    // server's log) when it does not within 20 s.
    explicit PulseAudioServer(Configuration configuration = standardConfiguration());
    ~PulseAudioServer();  // stops the daemon and removes the directory
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // "unix:<directory>/native": for PULSE_SERVER and PulseAudioHardware::makeForTesting.
    std::string address() const;
    std::filesystem::path socketPath() const { return directory_.path() / "native"; }
    Implementation implementation() const noexcept { return configuration_.implementation; }
    // What a client process needs: PULSE_SERVER, PULSE_RUNTIME_PATH, PULSE_CLIENTCONFIG
    // (autospawn off) and PULSE_COOKIE (the daemon's cookie).
    std::map<std::string, std::string> environment() const;
    // How to run the recorder against this daemon: its environment, `home` as HOME (the
    // recordings' folder) with the logs and a runtime directory (XDG_RUNTIME_DIR) below it,
    // and the system log off.
    Subprocess::Options recorderOptions(const std::filesystem::path& home) const;
    const std::filesystem::path& directory() const noexcept { return directory_.path(); }
    const Configuration& configuration() const noexcept { return configuration_; }
    // The process clients talk to: pulseaudio, or pipewire-pulse.
    pid_t pid() const;
    bool isRunning();
    // The server's log so far (for failure messages).
    std::string log() const;

    // Runs pactl against the daemon; throws with pactl's output when it fails.
    std::string pactl(const std::vector<std::string>& arguments) const;
    // Loads a module and returns its index.
    std::uint32_t loadModule(const std::string& name, const std::string& arguments = "") const;
    void unloadModule(std::uint32_t index) const;
    // The module that created a sink or source of that name (from `pactl list short`).
    std::optional<std::uint32_t> moduleOwning(const std::string& deviceName) const;
    // A microphone plugged in, and pulled out again: the module that makes it loaded or
    // unloaded (with PipeWire, its feeder started or stopped as well).
    void addSource(const Source& source);
    void removeSource(const std::string& name);
    void setDefaultSink(const std::string& name) const;
    void setDefaultSource(const std::string& name) const;

    // Plays interleaved float32 samples into a sink with pacat (an empty name: the default
    // sink, which the stream then follows as an application's playback does); returns the running
    // pacat (wait on it to know the samples were handed over). `latencyMilliseconds`: the latency
    // pacat asks for (a call's playback asks for tens of milliseconds); absent: pacat's own
    // default of two seconds, which makes a null sink render that far ahead.
    std::unique_ptr<Subprocess> play(const std::string& sink, std::span<const float> samples,
                                     std::uint32_t sampleRate, std::uint32_t channels,
                                     std::optional<int> latencyMilliseconds = std::nullopt) const;

    // SIGTERM, then SIGKILL when it has not ended within `timeout`.
    void stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // SIGKILL at once (a crash).
    void kill();
    // Starts it again on the same socket with the same configuration.
    void restart();

  private:
    // A module argument holding several properties, with a leading space; empty without any.
    static std::string propertyArgument(const std::string& name,
                                        std::map<std::string, std::string> properties,
                                        const std::string& description);
    void writeScript() const;
    void launch();
    void waitUntilAnswering();
    std::map<std::string, std::string> daemonEnvironment() const;
    // PulseAudioServer+PipeWire.cpp (stopCompanions for both: PulseAudio has none)
    void writePipeWireConfiguration() const;
    void launchPipeWire(const std::string& launchName);
    void createPipeWireDevices();
    void addPipeWireSource(const Source& source);
    void stopCompanions(int signalNumber, std::chrono::milliseconds timeout);

    const Configuration configuration_;
    TemporaryDirectory directory_;
    std::unique_ptr<Subprocess> daemon_;
    // PipeWire only: the session bus, pipewire and wireplumber, in the order they started;
    // and the sine feeder of each microphone, by name.
    std::vector<std::unique_ptr<Subprocess>> companions_;
    std::map<std::string, std::unique_ptr<Subprocess>> feeders_;
    std::vector<std::filesystem::path> logFiles_;
    int launches_ = 0;
};

}  // namespace talmeric::testing
