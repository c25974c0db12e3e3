#include "Support/PulseAudioServer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talmeric::testing {

namespace {

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
    // A path that could not be opened leaves the stream failed as well, so this check also covers
    // that case.
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// A module argument holding several properties: name='key1="v 1" key2=v2'. Both servers'
// parsers keep the outer single quotes' content as one argument; the double quotes keep
// spaces inside a value.
std::string PulseAudioServer::propertyArgument(const std::string& name,
                                               std::map<std::string, std::string> properties,
                                               const std::string& description) {
    // The map was taken by value, so the caller's stays unchanged. The description replaces any
    // device.description already in it.
    if (!description.empty()) properties["device.description"] = description;
    if (properties.empty()) return "";
    // The leading space lets callers append the result directly to other arguments. A device.bus
    // of usb described as USB Headphones gives sink_properties='device.bus="usb"
    // device.description="USB Headphones"'. Values are not escaped, so they must not contain
    // quotes.
    std::string text = " " + name + "='";
    bool first = true;
    for (const auto& [key, value] : properties) {
        text += (first ? "" : " ") + key + "=\"" + value + "\"";
        first = false;
    }
    return text + "'";
}

std::string PulseAudioServer::name(Implementation implementation) {
    return implementation == Implementation::pipeWire ? "PipeWire" : "PulseAudio";
}

PulseAudioServer::Configuration PulseAudioServer::standardConfiguration() {
    Configuration configuration;
    configuration.sinks = {
        {"speakers", "Built-in Speakers", 48000, 2, {{"device.form_factor", "internal"}}},
        {"headphones", "USB Headphones", 44100, 2, {{"device.bus", "usb"}}},
    };
    // The two microphones differ in tone, 440 and 660 Hz, as well as in rate, so a recording can
    // show which one it came from.
    configuration.sources = {
        {"internal-mic", "Built-in Microphone", 48000, 440, {{"device.form_factor", "internal"}}},
        {"headset-mic", "Bluetooth Headset", 16000, 660, {{"device.bus", "bluetooth"}}},
    };
    configuration.defaultSink = "speakers";
    configuration.defaultSource = "internal-mic";
    return configuration;
}

PulseAudioServer::PulseAudioServer(Configuration configuration)
    : configuration_(std::move(configuration)) {
    // Others (a client running as another user) must reach the socket; the directory's
    // contents stay private otherwise.
    ::chmod(directory().c_str(), 0755);
    // These serve as the daemons' runtime, state, home and configuration folders, in place of the
    // user's own. The explicit mode does not depend on the umask.
    for (const char* folder : {"runtime", "state", "home", "config"}) {
        std::filesystem::create_directories(directory() / folder);
        ::chmod((directory() / folder).c_str(), 0700);
    }
    // With autospawn on, a client that finds no server could start one of its own, for instance
    // after kill().
    writeFile(directory() / "client.conf", "autospawn = no\n");
    ::chmod((directory() / "client.conf").c_str(), 0644);
    // A cookie of our own, so that the daemon never reads or writes the user's.
    std::random_device random;
    // 256 bytes is the cookie length of PulseAudio's native protocol.
    std::string cookie(256, '\0');
    for (char& byte : cookie) byte = static_cast<char>(random() & 0xFF);
    writeFile(directory() / "cookie", cookie);
    ::chmod((directory() / "cookie").c_str(), 0600);
    if (implementation() == Implementation::pipeWire) {
        // Refused before any process has been started.
        if (configuration_.requireAuthentication) {
            throw std::invalid_argument("PipeWire's front end does not authenticate clients");
        }
        writePipeWireConfiguration();
    } else {
        writeScript();
    }
    // The files above must exist by now, since the daemons read them as they start. Once this
    // returns, clients can connect.
    launch();
}

PulseAudioServer::~PulseAudioServer() {
    // An exception that leaves a destructor would end the test process.
    try {
        stop();
    } catch (...) {
        // The directory goes regardless.
    }
}

void PulseAudioServer::writeScript() const {
    std::ostringstream script;
    // The daemon is started with -n, which skips its default script, so it loads only the modules
    // named here.
    script << "load-module module-native-protocol-unix socket=" << socketPath().string();
    if (configuration_.requireAuthentication) {
        // Clients must now present the cookie; those run with environment() find it through
        // PULSE_COOKIE.
        script << " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie="
               << (directory() / "cookie").string();
    } else {
        script << " auth-anonymous=1";
    }
    script << "\n";
    for (const auto& sink : configuration_.sinks) {
        // The name comes first and another argument follows it, because moduleOwning looks for the
        // name with a space after it. propertyArgument brings its own leading space.
        script << "load-module module-null-sink sink_name=" << sink.name
               << " rate=" << sink.sampleRate << " channels=" << sink.channels
               << propertyArgument("sink_properties", sink.properties, sink.description) << "\n";
    }
    for (const auto& source : configuration_.sources) {
        script << "load-module module-sine-source source_name=" << source.name
               << " rate=" << source.sampleRate << " frequency=" << source.frequency
               << propertyArgument("source_properties", source.properties, source.description)
               << "\n";
    }
    // The defaults come after the modules, since they name devices that those lines create.
    if (configuration_.defaultSink)
        script << "set-default-sink " << *configuration_.defaultSink << "\n";
    if (configuration_.defaultSource) {
        script << "set-default-source " << *configuration_.defaultSource << "\n";
    }
    writeFile(directory() / "daemon.pa", script.str());
}

std::map<std::string, std::string> PulseAudioServer::environment() const {
    // Everything a client needs to reach this server and not the user's. The values do not change
    // across a restart, so a client may keep them.
    return {
        {"PULSE_SERVER", address()},
        {"PULSE_RUNTIME_PATH", (directory() / "runtime").string()},
        {"PULSE_CLIENTCONFIG", (directory() / "client.conf").string()},
        {"PULSE_COOKIE", (directory() / "cookie").string()},
    };
}

Subprocess::Options PulseAudioServer::recorderOptions(const std::filesystem::path& home) const {
    Subprocess::Options options;
    options.environment = environment();
    options.environment["HOME"] = home.string();
    options.environment["XDG_STATE_HOME"] = (home / "state").string();
    // A runtime directory of the run's own: talmeric-autorecord keeps its one-per-session lock
    // there, and recorders of tests running side by side are separate sessions.
    const auto runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    options.environment["XDG_RUNTIME_DIR"] = runtime.string();
    options.environment["TALMERIC_SYSTEM_LOG"] = "off";
    return options;
}

std::string PulseAudioServer::address() const {
    return "unix:" + socketPath().string();
}

std::map<std::string, std::string> PulseAudioServer::daemonEnvironment() const {
    // These settings keep the daemon away from the user's configuration and state. launchPipeWire
    // takes a copy and replaces the bus address with that of its own dbus-daemon.
    return {
        {"HOME", (directory() / "home").string()},
        {"XDG_RUNTIME_DIR", (directory() / "runtime").string()},
        {"XDG_CONFIG_HOME", (directory() / "config").string()},
        {"XDG_STATE_HOME", (directory() / "state").string()},
        {"PULSE_RUNTIME_PATH", (directory() / "runtime").string()},
        {"PULSE_STATE_PATH", (directory() / "state").string()},
        {"PULSE_COOKIE", (directory() / "cookie").string()},
        {"PULSE_CLIENTCONFIG", (directory() / "client.conf").string()},
        // No session bus and no X11: nothing of the desktop leaks in.
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"DISPLAY", ""},
    };
}

void PulseAudioServer::launch() {
    const auto launchName = std::to_string(++launches_);
    if (implementation() == Implementation::pipeWire) {
        launchPipeWire(launchName);
        return;
    }
    const auto logPath = directory() / ("daemon-" + launchName + ".log");
    logFiles_.push_back(logPath);
    Subprocess::Options options;
    options.environment = daemonEnvironment();
    daemon_ = std::make_unique<Subprocess>(
        findProgram("pulseaudio"),
        std::vector<std::string>{
            "-n",
            "--file=" + (directory() / "daemon.pa").string(),
            "--daemonize=no",
            "--use-pid-file=no",
            "--system=no",
            "--exit-idle-time=-1",
            "--disallow-exit=no",
            // As on a desktop, where RealtimeKit gives the daemon its real-time threads: a busy
            // machine must not starve the server the recorder is judged against (as root, or
            // wherever the limits allow it; elsewhere the daemon carries on without).
            "--realtime=yes",
            "--high-priority=yes",
            "--log-target=file:" + logPath.string(),
            "--log-level=info",
        },
        std::move(options));
    waitUntilAnswering();
}

void PulseAudioServer::waitUntilAnswering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Subprocess::Options options;
    options.environment = environment();
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked first, so that a daemon that fails at startup is reported at once with its log,
        // not after 20 seconds. For PipeWire this watches the pulse front end, not the companions.
        if (!isRunning()) {
            throw std::runtime_error(name(implementation()) + " ended while starting; log:\n" +
                                     log());
        }
        // The socket file alone proves little, since a killed server can leave one behind; pactl
        // must also get an answer. Testing for the file first avoids running pactl in vain.
        if (std::filesystem::exists(socketPath()) &&
            runToCompletion(findProgram("pactl"), {"info"}, options).status == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(name(implementation()) + " did not answer within 20 s; log:\n" +
                             log());
}

pid_t PulseAudioServer::pid() const {
    // The process clients talk to: for PipeWire this is the pulse front end. It changes with each
    // launch. Check for -1 before passing it to the system's kill, which would take it to mean
    // every process it may signal.
    return daemon_ ? daemon_->pid() : -1;
}

bool PulseAudioServer::isRunning() {
    // A zero timeout turns wait into a poll: no exit status yet means the process is still
    // running.
    return daemon_ && !daemon_->wait(std::chrono::milliseconds(0)).has_value();
}

std::string PulseAudioServer::log() const {
    std::string text;
    // Covers all launches in the order they began. The daemon's standard error is added only while
    // daemon_ is set, so after stop or kill just the files remain.
    for (const auto& path : logFiles_)
        text += "--- " + path.filename().string() + "\n" + readWhole(path);
    if (daemon_) text += daemon_->standardError();
    return text;
}

// Runs one command to its end and throws if it fails, quoting what it printed. The output keeps
// its final newline, so get-default-sink gives "speakers\n", and comparisons must allow for that.
std::string PulseAudioServer::pactl(const std::vector<std::string>& arguments) const {
    Subprocess::Options options;
    options.environment = environment();
    const auto result = runToCompletion(findProgram("pactl"), arguments, options);
    if (result.status != 0) {
        std::string joined;
        for (const auto& word : arguments) joined += " " + word;
        throw std::runtime_error("pactl" + joined + " failed (" + std::to_string(result.status) +
                                 "): " + result.standardError + result.standardOutput);
    }
    return result.standardOutput;
}

std::uint32_t PulseAudioServer::loadModule(const std::string& name,
                                           const std::string& arguments) const {
    std::vector<std::string> words{"load-module", name};
    // The whole argument text is passed as one word, and no shell splits it or strips the quotes
    // that propertyArgument put there.
    if (!arguments.empty()) words.push_back(arguments);
    // pactl prints the new module's index; stoul reads the digits, ignores the newline after them
    // and throws if there is no number.
    return static_cast<std::uint32_t>(std::stoul(pactl(words)));
}

void PulseAudioServer::unloadModule(std::uint32_t index) const {
    pactl({"unload-module", std::to_string(index)});
}

std::optional<std::uint32_t> PulseAudioServer::moduleOwning(const std::string& deviceName) const {
    // Lines of `pactl list short modules`: index, name, arguments.
    std::istringstream modules(pactl({"list", "short", "modules"}));
    std::string line;
    while (std::getline(modules, line)) {
        // The space after the name prevents a match on a longer one: headset does not find
        // headset-mic. It also means that a device whose name is the last argument is not found.
        const bool sink = line.find("sink_name=" + deviceName + " ") != std::string::npos;
        const bool source = line.find("source_name=" + deviceName + " ") != std::string::npos;
        // The line starts with the index, and stoul stops at the first character that is not a
        // digit.
        if (sink || source) return static_cast<std::uint32_t>(std::stoul(line));
    }
    return std::nullopt;
}

// The source is not added to configuration_, so it is gone after a restart. The module index is
// not kept either; removeSource finds it again by name.
void PulseAudioServer::addSource(const Source& source) {
    if (implementation() == Implementation::pipeWire) {
        addPipeWireSource(source);
        return;
    }
    loadModule("module-sine-source",
               "source_name=" + source.name + " rate=" + std::to_string(source.sampleRate) +
                   " frequency=" + std::to_string(source.frequency) +
                   propertyArgument("source_properties", source.properties, source.description));
}

void PulseAudioServer::removeSource(const std::string& name) {
    // Looked up before the feeder is touched, so an unknown name throws without changing anything.
    // With PulseAudio there is no feeder, and the erase below does nothing.
    const auto module = moduleOwning(name);
    if (!module) throw std::runtime_error("no module made the source " + name);
    // A PipeWire pipe source is fed by sox: stop the feeder first, so that the module is not
    // reading the pipe while it is torn down (pipewire-pulse 0.3.65 has dropped the unloading
    // client's connection in that race).
    feeders_.erase(name);
    try {
        unloadModule(*module);
    } catch (const std::runtime_error& failure) {
        // The unload may have been carried out even though its answer was lost: what matters
        // is that the server still answers and the source is gone.
        if (!isRunning() || moduleOwning(name)) {
            throw std::runtime_error(std::string(failure.what()) + "log:\n" + log());
        }
    }
}

// A refusal throws, as in setDefaultSource; createPipeWireDevices relies on this to try again
// while wireplumber is starting.
void PulseAudioServer::setDefaultSink(const std::string& name) const {
    pactl({"set-default-sink", name});
}

void PulseAudioServer::setDefaultSource(const std::string& name) const {
    pactl({"set-default-source", name});
}

std::unique_ptr<Subprocess> PulseAudioServer::play(const std::string& sink,
                                                   std::span<const float> samples,
                                                   std::uint32_t sampleRate, std::uint32_t channels,
                                                   std::optional<int> latencyMilliseconds) const {
    static int playCount = 0;
    const auto path = directory() / ("play-" + std::to_string(++playCount) + ".raw");
    writeFile(path,
              std::string(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()));
    Subprocess::Options options;
    options.environment = environment();
    // A player on a desktop gets real-time audio threads: on a loaded machine the test's own
    // players must not run dry, or the file judges the machine, not the recorder.
    options.realTimePriority = 1;
    std::vector<std::string> arguments{"--playback", "--format=float32le",
                                       "--rate=" + std::to_string(sampleRate),
                                       "--channels=" + std::to_string(channels), "--raw"};
    if (!sink.empty()) arguments.push_back("--device=" + sink);
    if (latencyMilliseconds) {
        arguments.push_back("--latency-msec=" + std::to_string(*latencyMilliseconds));
    }
    arguments.push_back(path.string());
    return std::make_unique<Subprocess>(findProgram("pacat"), std::move(arguments),
                                        std::move(options));
}

void PulseAudioServer::stop(std::chrono::milliseconds timeout) {
    // A daemon that has already ended is not signalled. With nothing running the whole method does
    // nothing, so it may be called repeatedly, or after kill().
    if (daemon_ && isRunning()) {
        daemon_->signal(SIGTERM);
        // The timeout applies to each process separately, so stopping PipeWire with its companions
        // can take several times as long.
        if (!daemon_->wait(timeout)) {
            daemon_->signal(SIGKILL);
            daemon_->wait(std::chrono::seconds(10));
        }
    }
    daemon_.reset();
    // The companions go last, because the front end depends on them while it shuts down.
    stopCompanions(SIGTERM, timeout);
}

void PulseAudioServer::kill() {
    // The front end first: its clients see the server die as on a crash.
    if (daemon_) {
        // SIGKILL gives the server no chance to say goodbye to its clients or to remove its
        // socket. Waiting afterwards ensures that it has ended before the companions are stopped.
        daemon_->signal(SIGKILL);
        daemon_->wait(std::chrono::seconds(10));
    }
    daemon_.reset();
    stopCompanions(SIGKILL, std::chrono::seconds(10));
}

void PulseAudioServer::restart() {
    // Also works after kill(), when stop finds nothing left to end. The new server has the same
    // address and cookie but only the configured devices; sources added later, modules loaded by
    // hand and changed defaults must be set up again.
    stop();
    launch();
}

}  // namespace talmeric::testing
