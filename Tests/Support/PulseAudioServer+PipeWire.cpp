// The PipeWire flavour of the private sound server: its configuration, its four processes and
// its devices, made through the PulseAudio front end once it answers.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "Support/PulseAudioServer.hpp"

namespace talmeric::testing {

namespace {

void writeConfiguration(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::trunc);
    stream << contents;
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

// What every PipeWire process of ours loads.
constexpr const char* spaLibraries = R"(context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
)";

// The daemon: the graph and its factories, and a dummy driver that clocks nodes no device
// drives (the null sinks and pipe sources here).
constexpr const char* pipeWireConfiguration = R"(context.properties = {
    link.max-buffers = 16
    core.daemon = true
    core.name = pipewire-0
}
context.modules = [
    # Real-time data threads, as a desktop's PipeWire takes them (as root, or where the
    # limits or RealtimeKit allow): a busy machine must not starve the server the recorder
    # is judged against.
    { name = libpipewire-module-rt
        args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 rt.time.hard = -1 }
        flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
]
)";

// The session manager with its policy (defaults, linking, moving streams, suspending idle
// nodes) and no device monitors: the machine's sound cards, cameras and Bluetooth stay out.
constexpr const char* wirePlumberConfiguration = R"(context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
)";
constexpr const char* wirePlumberMain = R"(load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("suspend-node.lua")
)";

}  // namespace

void PulseAudioServer::writePipeWireConfiguration() const {
    const auto folder = directory() / "config";
    writeConfiguration(folder / "pipewire" / "pipewire.conf",
                       std::string(spaLibraries) + pipeWireConfiguration);
    writeConfiguration(folder / "pipewire" / "pipewire-pulse.conf",
                       std::string(spaLibraries) +
                           "context.modules = [\n"
                           "    { name = libpipewire-module-rt\n"
                           "        args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 "
                           "rt.time.hard = -1 }\n"
                           "        flags = [ ifexists nofail ] }\n"
                           "    { name = libpipewire-module-protocol-native }\n"
                           "    { name = libpipewire-module-client-node }\n"
                           "    { name = libpipewire-module-adapter }\n"
                           "    { name = libpipewire-module-metadata }\n"
                           "    { name = libpipewire-module-protocol-pulse\n"
                           "        args = { server.address = [ \"unix:" +
                           socketPath().string() + "\" ] }\n    }\n]\n");
    writeConfiguration(folder / "wireplumber" / "wireplumber.conf",
                       std::string(spaLibraries) + wirePlumberConfiguration);
    writeConfiguration(folder / "wireplumber" / "main.lua.d" / "90-enable-all.lua",
                       wirePlumberMain);
}

void PulseAudioServer::launchPipeWire(const std::string& launchName) {
    auto environment = daemonEnvironment();
    const auto bus = directory() / "bus";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
    environment["PIPEWIRE_RUNTIME_DIR"] = (directory() / "runtime").string();
    environment["PIPEWIRE_CONFIG_DIR"] = (directory() / "config" / "pipewire").string();
    environment["PIPEWIRE_REMOTE"] = "pipewire-0";
    environment["PIPEWIRE_DEBUG"] = "2";
    environment["WIREPLUMBER_DEBUG"] = "2";
    environment["PIPEWIRE_LOG_SYSTEMD"] = "false";
    std::filesystem::remove(bus);

    const auto waitForFile = [&](const std::filesystem::path& path, const std::string& waitedFor) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(waitedFor + " did not start within 20 s; log:\n" + log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const auto start = [&](const std::string& program, std::vector<std::string> arguments,
                           const std::string& logName) {
        auto options = Subprocess::Options{};
        options.environment = environment;
        const auto logPath = directory() / (logName + "-" + launchName + ".log");
        options.environment["PIPEWIRE_LOG"] = logPath.string();
        logFiles_.push_back(logPath);
        return std::make_unique<Subprocess>(findProgram(program), arguments, std::move(options));
    };

    companions_.push_back(start(
        "dbus-daemon",
        {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()}, "dbus"));
    waitForFile(bus, "dbus-daemon");
    companions_.push_back(start("pipewire", {}, "pipewire"));
    waitForFile(directory() / "runtime" / "pipewire-0", "pipewire");
    companions_.push_back(start("wireplumber", {}, "wireplumber"));
    daemon_ = start("pipewire", {"-c", "pipewire-pulse.conf"}, "pipewire-pulse");
    waitUntilAnswering();
    createPipeWireDevices();
}

void PulseAudioServer::createPipeWireDevices() {
    for (const auto& sink : configuration_.sinks) {
        const std::string arguments =
            "sink_name=" + sink.name + " rate=" + std::to_string(sink.sampleRate) +
            " channels=" + std::to_string(sink.channels) +
            propertyArgument("sink_properties", sink.properties, sink.description);
        loadModule("module-null-sink", arguments);
    }
    for (const auto& source : configuration_.sources) addPipeWireSource(source);
    // The defaults are kept by wireplumber, which may still be starting: set them until it
    // reports them back. Until its metadata exists, the front end refuses to set them at all
    // ("Not supported").
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string refusal;
    while (true) {
        bool settled = true;
        try {
            if (configuration_.defaultSink) {
                setDefaultSink(*configuration_.defaultSink);
                settled = pactl({"get-default-sink"}) == *configuration_.defaultSink + "\n";
            }
            if (configuration_.defaultSource) {
                setDefaultSource(*configuration_.defaultSource);
                settled = settled &&
                          pactl({"get-default-source"}) == *configuration_.defaultSource + "\n";
            }
        } catch (const std::runtime_error& failure) {
            settled = false;
            refusal = failure.what();
        }
        if (settled) return;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("wireplumber did not take the defaults within 20 s (" +
                                     refusal + "); log:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PulseAudioServer::addPipeWireSource(const Source& source) {
    // The module makes the FIFO and keeps it open for reading; sox then writes the sine into it
    // faster than the source reads, and blocks on the full pipe in between.
    const auto fifo = directory() / ("microphone-" + source.name + ".fifo");
    std::filesystem::remove(fifo);
    // The name comes first, so that moduleOwning finds it as for a sine source.
    loadModule("module-pipe-source",
               "source_name=" + source.name + " file=" + fifo.string() +
                   " format=float32le rate=" + std::to_string(source.sampleRate) + " channels=1" +
                   propertyArgument("source_properties", source.properties, source.description));
    feeders_[source.name] = std::make_unique<Subprocess>(
        findProgram("sox"),
        std::vector<std::string>{"-q", "-n", "-r", std::to_string(source.sampleRate), "-c", "1",
                                 "-e", "floating-point", "-b", "32", "-t", "raw", fifo.string(),
                                 "synth", "86400", "sine", std::to_string(source.frequency), "vol",
                                 "0.5"});
}

void PulseAudioServer::stopCompanions(int signalNumber, std::chrono::milliseconds timeout) {
    feeders_.clear();  // killed with their Subprocess
    for (auto process = companions_.rbegin(); process != companions_.rend(); ++process) {
        (*process)->signal(signalNumber);
        if (!(*process)->wait(timeout)) {
            (*process)->signal(SIGKILL);
            (*process)->wait(std::chrono::seconds(10));
        }
    }
    companions_.clear();
}

}  // namespace talmeric::testing
