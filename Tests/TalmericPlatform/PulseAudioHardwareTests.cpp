#include "TalmericPlatform/PulseAudioHardware.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "Support/Subprocess.hpp"
#include "TalmericPlatform/KnownApplicationIdentifiers.hpp"

namespace talmeric {
namespace {

using Facts = PulseAudioServerFacts;
using State = PulseAudioServerState;

// A server with two sinks (one monitor each), one microphone, and two clients: a Zoom
// client recording from the microphone and playing, and a recorder of a sink's monitor.
Facts standardFacts() {
    Facts facts;
    // Defaults are given by name, as the server reports them; State::make has to turn "speakers"
    // into the ID of sink 0 and "mic" into the ID of source 2.
    facts.defaultSinkName = "speakers";
    facts.defaultSourceName = "mic";
    // Sinks and sources are numbered separately, so index 0 is both the speakers and their
    // monitor. Object IDs must therefore depend on the kind as well as on the index.
    facts.sinks = {{0,
                    "speakers",
                    "Built-in Speakers",
                    48000,
                    2,
                    Facts::invalidIndex,
                    {{"device.form_factor", "internal"}}},
                   {1, "hdmi", "HDMI", 44100, 2, Facts::invalidIndex, {{"device.bus", "pci"}}}};
    // The sixth field is the index of the sink a source monitors: 0 and 1 point at the two sinks
    // above, while the microphone has invalidIndex and so counts as a real input.
    facts.sources = {
        {0,
         "speakers.monitor",
         "Monitor of Built-in Speakers",
         48000,
         2,
         0,
         {{"device.class", "monitor"}}},
        {1, "hdmi.monitor", "Monitor of HDMI", 44100, 2, 1, {{"device.class", "monitor"}}},
        {2, "mic", "Headset", 16000, 1, Facts::invalidIndex, {{"device.bus", "bluetooth"}}}};
    // Client 7 has no application.id, so its identifier has to come from the binary. Client 8 has
    // both, which lets a test see that application.id wins. The process ID arrives as decimal text
    // and must be parsed.
    facts.clients = {{7,
                      "ZOOM VoiceEngine",
                      {{"application.process.id", "4242"}, {"application.process.binary", "zoom"}}},
                     {8,
                      "recorder",
                      {{"application.process.id", "77"},
                       {"application.id", "org.example.Recorder"},
                       {"application.process.binary", "recorder"}}}};
    // Each stream gives its own index, then the client's, then that of the source or sink: client
    // 7 records from source 2 (the microphone) and plays to sink 0, client 8 records from source 0
    // (the speakers' monitor).
    facts.recordingStreams = {{0, 7, 2, false}, {1, 8, 0, false}};
    facts.playbackStreams = {{0, 7, 0, false}};
    return facts;
}

TEST(PulseAudioServerState, MapsSinksAndSourcesToDevicesWithUniqueIDsAndListsNoMonitors) {
    const State state = State::make(standardFacts(), State{});
    EXPECT_TRUE(state.isConnected);
    // Sinks come first, then sources, each in index order. Sources 0 and 1 are monitors and left
    // out, which leaves three of the five devices.
    EXPECT_EQ(state.deviceList(),
              (std::vector<AudioObjectID>{State::sinkID(0), State::sinkID(1), State::sourceID(2)}));
    EXPECT_EQ(state.defaultOutput, State::sinkID(0));
    EXPECT_EQ(state.defaultInput, State::sourceID(2));
    // Being absent from the list does not make a monitor unknown: it can still be looked up by its
    // ID and is marked as a monitor.
    ASSERT_NE(state.device(State::sourceID(0)), nullptr);
    EXPECT_TRUE(state.device(State::sourceID(0))->isMonitor);

    struct Case {
        AudioObjectID device;
        std::string uid;
        double rate;
        std::uint32_t transport;
        std::uint32_t inputStreams;
        std::uint32_t outputStreams;
    };
    // The three devices reach their transport by different properties: the speakers by their
    // internal form factor, HDMI by the PCI bus, the microphone by the Bluetooth bus.
    const std::vector<Case> cases = {
        {State::sinkID(0), "speakers", 48000, AudioTransport::builtIn, 0, 1},
        {State::sinkID(1), "hdmi", 44100, AudioTransport::builtIn, 0, 1},
        {State::sourceID(2), "mic", 16000, AudioTransport::bluetooth, 1, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.uid);
        AudioPropertyValue value;
        // The same value object is reused for each read, so a failed read has to end the test
        // here; otherwise the comparison after it would look at the result of the read before.
        ASSERT_EQ(state.read(testCase.device, globalAddress(AudioSelector::deviceUID), {}, value),
                  0);
        EXPECT_EQ(value, AudioPropertyValue::string(testCase.uid));
        ASSERT_EQ(
            state.read(testCase.device, globalAddress(AudioSelector::nominalSampleRate), {}, value),
            0);
        EXPECT_EQ(value, AudioPropertyValue::float64(testCase.rate));
        ASSERT_EQ(
            state.read(testCase.device, globalAddress(AudioSelector::transportType), {}, value), 0);
        EXPECT_EQ(value, AudioPropertyValue::uint32(testCase.transport));
        ASSERT_EQ(
            state.read(testCase.device, {AudioSelector::streams, AudioScope::input, 0}, {}, value),
            0);
        // The stream list is an array of 4-byte object IDs, so its size gives the number of
        // streams: 4 bytes for the microphone in input scope, 0 for a sink. The output scope below
        // must show the reverse.
        EXPECT_EQ(value.byteSize(), 4 * testCase.inputStreams);
        ASSERT_EQ(
            state.read(testCase.device, {AudioSelector::streams, AudioScope::output, 0}, {}, value),
            0);
        EXPECT_EQ(value.byteSize(), 4 * testCase.outputStreams);
    }
}

TEST(PulseAudioServerState, ClassifiesTransportsFromDeviceProperties) {
    struct Case {
        std::map<std::string, std::string> properties;
        std::uint32_t transport;
    };
    // Rows with two properties fix which one wins. An internal form factor beats the abstract
    // class, and the filter class beats a bus that is not recognized. A Bluetooth device counts as
    // LE when its profile is a BAP one. No properties at all means virtual, whereas an
    // unrecognized bus on its own means unknown.
    const std::vector<Case> cases = {
        {{{"device.bus", "bluetooth"}, {"bluetooth.protocol", "a2dp_sink"}},
         AudioTransport::bluetooth},
        {{{"device.bus", "bluetooth"}, {"api.bluez5.profile", "bap-duplex"}},
         AudioTransport::bluetoothLE},
        {{{"device.bus", "usb"}, {"device.form_factor", "headset"}}, AudioTransport::usb},
        {{{"device.bus", "pci"}}, AudioTransport::builtIn},
        {{{"device.form_factor", "internal"}, {"device.class", "abstract"}},
         AudioTransport::builtIn},
        {{{"device.class", "abstract"}}, AudioTransport::virtual_},
        {{{"device.class", "filter"}, {"device.bus", "firewire"}}, AudioTransport::virtual_},
        {{}, AudioTransport::virtual_},
        {{{"device.bus", "firewire"}}, AudioTransport::unknown},
    };
    for (const auto& testCase : cases) {
        std::string joined;
        // The cases have no names, so the joined properties, such as "device.bus=pci ", identify
        // the failing one in the test output.
        for (const auto& [key, value] : testCase.properties) joined += key + "=" + value + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(State::transportType(testCase.properties), testCase.transport);
    }
}

// A headset's microphone and speakers, on PulseAudio's bluez modules (the address in
// device.string) and on PipeWire (api.bluez5.address), and a USB card (its bus path), are
// related to each other and to nothing else; a device without hardware has no relatives.
TEST(PulseAudioServerState, RelatesTheDevicesOfOneHardwareAndReadsTheirFormFactor) {
    Facts facts;
    const auto bluetooth = [](const std::string& address, const std::string& key) {
        return std::map<std::string, std::string>{
            {"device.bus", "bluetooth"}, {key, address}, {"device.form_factor", "headset"}};
    };
    const std::map<std::string, std::string> usb = {{"device.bus", "usb"},
                                                    {"device.bus_path", "pci-0000:00:14.0-usb-0:2"},
                                                    {"device.form_factor", "speakerphone"}};
    facts.sinks = {{0, "bt", "BT Headset", 16000, 1, Facts::invalidIndex,
                    bluetooth("00:11:22:33:44:55", "device.string")},
                   {1, "usb", "USB Speakerphone", 48000, 2, Facts::invalidIndex, usb},
                   {2, "null", "Null", 48000, 2, Facts::invalidIndex, {}}};
    facts.sources = {
        {0, "bt.monitor", "Monitor of BT Headset", 16000, 1, 0,
         bluetooth("00:11:22:33:44:55", "device.string")},
        {1, "bt.mic", "BT Headset Microphone", 16000, 1, Facts::invalidIndex,
         bluetooth("00:11:22:33:44:55", "device.string")},
        {2, "usb.mic", "USB Speakerphone Microphone", 48000, 1, Facts::invalidIndex, usb},
        {3, "pw.mic", "Other Headset", 48000, 1, Facts::invalidIndex,
         bluetooth("66:77:88:99:AA:BB", "api.bluez5.address")},
        // PipeWire's own spelling of the keys.
        {4,
         "pw.usb.mic",
         "USB Speakerphone Microphone",
         48000,
         1,
         Facts::invalidIndex,
         {{"device.bus", "usb"},
          {"device.bus-path", "pci-0000:00:14.0-usb-0:2"},
          {"device.form-factor", "speakerphone"}}}};
    const State state = State::make(facts, State{});
    struct Case {
        AudioObjectID device;
        std::vector<AudioObjectID> related;
        std::string formFactor;
    };
    const std::vector<Case> cases = {
        {State::sinkID(0), {State::sinkID(0), State::sourceID(1)}, "headset"},
        {State::sourceID(1), {State::sinkID(0), State::sourceID(1)}, "headset"},
        {State::sinkID(1),
         {State::sinkID(1), State::sourceID(2), State::sourceID(4)},
         "speakerphone"},
        {State::sourceID(4),
         {State::sinkID(1), State::sourceID(2), State::sourceID(4)},
         "speakerphone"},
        {State::sinkID(2), {}, ""},
        {State::sourceID(3), {State::sourceID(3)}, "headset"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(state.device(testCase.device)->name);
        AudioPropertyValue value;
        ASSERT_EQ(
            state.read(testCase.device, globalAddress(AudioSelector::relatedDevices), {}, value),
            0);
        EXPECT_EQ(value, AudioPropertyValue::objectList(testCase.related));
        ASSERT_EQ(state.read(testCase.device, globalAddress(AudioSelector::formFactor), {}, value),
                  0);
        EXPECT_EQ(value, AudioPropertyValue::string(testCase.formFactor));
    }
}

TEST(PulseAudioServerState, TurnsClientsIntoProcessesWithKnownBundleIdentifiers) {
    const State state = State::make(standardFacts(), State{});
    ASSERT_EQ(state.processes.size(), 2u);
    const auto& zoom = state.processes.at(State::processID(7));
    EXPECT_EQ(zoom.pid, 4242);
    EXPECT_EQ(zoom.bundleID, "us.zoom.xos");
    EXPECT_TRUE(zoom.isRunningInput);
    EXPECT_TRUE(zoom.isRunningOutput);
    EXPECT_EQ(zoom.inputDevices, std::vector<AudioObjectID>{State::sourceID(2)});
    // Recording a sink's monitor is not running input.
    const auto& recorder = state.processes.at(State::processID(8));
    EXPECT_EQ(recorder.bundleID, "org.example.Recorder");
    EXPECT_FALSE(recorder.isRunningInput);
    EXPECT_FALSE(recorder.isRunningOutput);

    const std::int32_t pid = 4242;
    AudioPropertyValue value;
    ASSERT_EQ(state.read(kAudioObjectSystemObject,
                         globalAddress(AudioSelector::translatePIDToProcessObject),
                         std::as_bytes(std::span(&pid, 1)), value),
              0);
    EXPECT_EQ(value, AudioPropertyValue::uint32(State::processID(7)));
    EXPECT_EQ(state.read(kAudioObjectSystemObject,
                         globalAddress(AudioSelector::translatePIDToProcessObject), {}, value),
              ServerError::invalid);
}

TEST(PulseAudioServerState, ShowsSourcesSinksTheirMonitorsDefaultsAndClientsInTheServersTerms) {
    const auto snapshot = State::make(standardFacts(), State{}).snapshot();
    ASSERT_EQ(snapshot.sources.size(), 3u);
    ASSERT_EQ(snapshot.sinks.size(), 2u);
    const SinkInfo* speakers = snapshot.sink(State::sinkID(0));
    ASSERT_NE(speakers, nullptr);
    EXPECT_EQ(speakers->name, "speakers");
    EXPECT_EQ(speakers->description, "Built-in Speakers");
    EXPECT_EQ(speakers->transport, DeviceTransport::internal);
    EXPECT_EQ(speakers->monitor, State::sourceID(0));
    const SourceInfo* monitor = snapshot.source(State::sourceID(0));
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->monitorOf, State::sinkID(0));
    const SourceInfo* mic = snapshot.source(State::sourceID(2));
    ASSERT_NE(mic, nullptr);
    EXPECT_FALSE(mic->isMonitor());
    EXPECT_EQ(mic->sampleRate, 16000);
    EXPECT_EQ(mic->channels, 1u);
    EXPECT_EQ(mic->transport, DeviceTransport::bluetooth);
    EXPECT_EQ(snapshot.defaultSource, State::sourceID(2));
    EXPECT_EQ(snapshot.defaultSink, State::sinkID(0));
    // Recording a sink's monitor is no recording of a microphone, but the source is named.
    EXPECT_EQ(snapshot.clients, (std::vector<ServerClient>{{State::processID(7),
                                                            4242,
                                                            "us.zoom.xos",
                                                            true,
                                                            true,
                                                            {State::sourceID(2)},
                                                            {State::sinkID(0)}},
                                                           {State::processID(8),
                                                            77,
                                                            "org.example.Recorder",
                                                            false,
                                                            false,
                                                            {State::sourceID(0)},
                                                            {}}}));
    // A device that went is no longer shown.
    Facts withoutHDMI = standardFacts();
    withoutHDMI.sinks.pop_back();
    withoutHDMI.sources.erase(withoutHDMI.sources.begin() + 1);
    const auto later = State::make(withoutHDMI, State::make(standardFacts(), State{})).snapshot();
    EXPECT_EQ(later.sink(State::sinkID(1)), nullptr);
    EXPECT_EQ(later.sinks.size(), 1u);
}

TEST(KnownApplicationIdentifiers, MapsTheUsualLinuxIdentifiersOfMeetingApplications) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zoom", "us.zoom.xos"},
        {"us.zoom.Zoom", "us.zoom.xos"},
        {"zoom-client", "us.zoom.xos"},
        {"teams-for-linux", "com.microsoft.teams2"},
        {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams2"},
        {"msedge", "com.microsoft.teams2"},
        {"com.microsoft.Edge", "com.microsoft.teams2"},
        {"google-chrome", "com.google.Chrome"},
        {"chrome", "com.google.Chrome"},
        {"chromium", "com.google.Chrome"},
        {"org.chromium.Chromium", "com.google.Chrome"},
        {"Telegram", "com.tdesktop.Telegram"},
        {"TELEGRAM-DESKTOP", "com.tdesktop.Telegram"},
        {"org.telegram.desktop", "com.tdesktop.Telegram"},
        {"firefox", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"Firefox", "org.mozilla.firefox"},
        {"org.mozilla.firefox", "org.mozilla.firefox"},
        {"zoomer", "zoomer"},
        {"firefox-esr-extra", "firefox-esr-extra"},
    };
    for (const auto& [identifier, expected] : cases) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(KnownApplicationIdentifiers::bundleIdentifier(identifier), expected);
    }
}

TEST(PulseAudioServerState, NamesAClientByItsSandboxThenItsApplicationIDThenItsBinary) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> properties;
        std::string bundleID;
    };
    const std::vector<Case> cases = {
        {"Flatpak",
         {{"pipewire.access.portal.app_id", "us.zoom.Zoom"},
          {"pipewire.snap.id", "chromium"},
          {"application.id", "org.example.Other"},
          {"application.process.binary", "zoom"}},
         "us.zoom.xos"},
        {"Snap", {{"pipewire.snap.id", "zoom-client"}, {"application.id", "x"}}, "us.zoom.xos"},
        {"a snap PipeWire could not name",
         {{"pipewire.snap.id", "unknown"}, {"application.process.binary", "chromium"}},
         "com.google.Chrome"},
        {"application ID", {{"application.id", "org.telegram.desktop"}}, "com.tdesktop.Telegram"},
        {"binary", {{"application.process.binary", "teams-for-linux"}}, "com.microsoft.teams2"},
        {"Firefox from Snap", {{"pipewire.snap.id", "firefox"}}, "org.mozilla.firefox"},
        {"Firefox from Flatpak",
         {{"pipewire.access.portal.app_id", "org.mozilla.firefox"},
          {"application.process.binary", "firefox-bin"}},
         "org.mozilla.firefox"},
        {"nothing", {{"application.name", "Chromium"}}, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Facts facts = standardFacts();
        facts.clients = {{3, "client", testCase.properties}};
        const State state = State::make(facts, State{});
        EXPECT_EQ(state.processes.at(State::processID(3)).bundleID, testCase.bundleID);
    }
}

TEST(PulseAudioServerState, AnUnloadedDefaultSinkIsReportedGoneBeforeTheDefaultsChange) {
    const State before = State::make(standardFacts(), State{});
    Facts facts = standardFacts();
    facts.sinks.erase(facts.sinks.begin());
    facts.sources.erase(facts.sources.begin());
    facts.playbackStreams.clear();
    facts.defaultSinkName = "hdmi";
    const State after = State::make(facts, before);

    const auto changes = State::changes(before, after);
    const std::vector<AudioPropertyChange> expected = {
        propertyChange(State::sourceID(0), AudioSelector::deviceIsAlive),
        propertyChange(State::sinkID(0), AudioSelector::deviceIsAlive),
        propertyChange(kAudioObjectSystemObject, AudioSelector::devices),
        propertyChange(kAudioObjectSystemObject, AudioSelector::defaultOutputDevice),
        propertyChange(kAudioObjectSystemObject, AudioSelector::defaultSystemOutputDevice),
    };
    EXPECT_EQ(changes, expected);

    // The departed sink still answers, as not alive.
    AudioPropertyValue value;
    ASSERT_EQ(after.read(State::sinkID(0), globalAddress(AudioSelector::deviceIsAlive), {}, value),
              0);
    EXPECT_EQ(value, AudioPropertyValue::uint32(0));
    ASSERT_EQ(after.read(State::sinkID(0), globalAddress(AudioSelector::deviceUID), {}, value), 0);
    EXPECT_EQ(value, AudioPropertyValue::string("speakers"));
    EXPECT_TRUE(State::changes(after, after).empty());
}

TEST(PulseAudioServerState, AMonitorTheServerFallsBackToIsNoDefaultInput) {
    const State before = State::make(standardFacts(), State{});
    Facts facts = standardFacts();
    // With the last source removed, the two monitors are all that is left to record from.
    facts.sources.pop_back();  // the only microphone
    facts.recordingStreams = {{1, 8, 0, false}};
    facts.defaultSourceName = "speakers.monitor";
    const State after = State::make(facts, before);

    // The named default does exist as a source, yet handing it out would make a caller record the
    // speakers' own output as if it were a microphone.
    EXPECT_EQ(after.defaultInput, kAudioObjectUnknown);
    const auto changes = State::changes(before, after);
    EXPECT_NE(
        std::find(changes.begin(), changes.end(),
                  propertyChange(kAudioObjectSystemObject, AudioSelector::defaultInputDevice)),
        changes.end());
    AudioPropertyValue value;
    // Having no microphone is a valid answer on a running server: the read succeeds and delivers
    // kAudioObjectUnknown. The notRunning status is kept for a server that is lost.
    ASSERT_EQ(after.read(kAudioObjectSystemObject, globalAddress(AudioSelector::defaultInputDevice),
                         {}, value),
              0);
    EXPECT_EQ(value, AudioPropertyValue::uint32(kAudioObjectUnknown));
}

TEST(PulseAudioServerState, LosingTheServerFailsSystemReadsAndReportsEveryDeviceGone) {
    const State connected = State::make(standardFacts(), State{});
    const State lost = State::disconnected(connected);
    AudioPropertyValue value;
    EXPECT_EQ(lost.read(kAudioObjectSystemObject, globalAddress(AudioSelector::defaultInputDevice),
                        {}, value),
              ServerError::connectionRefused);
    EXPECT_EQ(lost.read(kAudioObjectSystemObject, globalAddress(AudioSelector::devices), {}, value),
              ServerError::connectionRefused);

    const auto changes = State::changes(connected, lost);
    for (AudioObjectID device : connected.deviceList()) {
        SCOPED_TRACE(device);
        EXPECT_NE(std::find(changes.begin(), changes.end(),
                            propertyChange(device, AudioSelector::deviceIsAlive)),
                  changes.end());
    }
    for (std::uint32_t selector :
         {AudioSelector::defaultInputDevice, AudioSelector::defaultOutputDevice,
          AudioSelector::defaultSystemOutputDevice, AudioSelector::devices}) {
        SCOPED_TRACE(fourCCString(selector));
        EXPECT_NE(std::find(changes.begin(), changes.end(),
                            propertyChange(kAudioObjectSystemObject, selector)),
                  changes.end());
    }
    // Back again: the same devices come alive under the same IDs.
    const State back = State::make(standardFacts(), lost);
    EXPECT_EQ(back.deviceList(), connected.deviceList());
    EXPECT_EQ(back.defaultOutput, connected.defaultOutput);
}

TEST(PulseAudioServerState, KnowsEachSinksMonitorAndWhichSourcesCancelEcho) {
    Facts facts = standardFacts();
    // What module-echo-cancel and module-remap-source make of the microphone.
    facts.sources.push_back({3,
                             "mic.echo-cancel",
                             "Echo-Cancel Source",
                             16000,
                             1,
                             Facts::invalidIndex,
                             {{"device.class", "filter"},
                              {"device.intended_roles", "phone"},
                              {"device.master_device", "mic"}}});
    // Differs in its properties from the echo canceller only by the absent device.intended_roles.
    // Being a filter with a master device is therefore not enough to count as cancelling echo.
    facts.sources.push_back({4,
                             "mic.remapped",
                             "Remapped Microphone",
                             16000,
                             1,
                             Facts::invalidIndex,
                             {{"device.class", "filter"}, {"device.master_device", "mic"}}});
    const State state = State::make(facts, State{});

    // The link is stored on the source, as the index of its sink, so finding a sink's monitor
    // means searching the sources for the one that points back at it.
    ASSERT_NE(state.monitorOf(State::sinkID(0)), nullptr);
    EXPECT_EQ(state.monitorOf(State::sinkID(0))->name, "speakers.monitor");
    EXPECT_EQ(state.monitorOf(State::sinkID(1))->id, State::sourceID(1));
    EXPECT_EQ(state.monitorOf(State::sourceID(2)), nullptr) << "a source has no monitor";

    struct Case {
        AudioObjectID source;
        bool isEchoCanceller;
        std::string masterDevice;
    };
    // The master device is kept as the server's name for it, "mic", not as an object ID. Both
    // filters have one, whether or not they cancel echo; the microphone and the monitor have none.
    for (const Case& source :
         {Case{State::sourceID(2), false, ""}, Case{State::sourceID(3), true, "mic"},
          Case{State::sourceID(4), false, "mic"}, Case{State::sourceID(0), false, ""}}) {
        SCOPED_TRACE(source.source);
        ASSERT_NE(state.device(source.source), nullptr);
        EXPECT_EQ(state.device(source.source)->isEchoCanceller, source.isEchoCanceller);
        EXPECT_EQ(state.device(source.source)->masterDevice, source.masterDevice);
    }

    // A sink that goes takes its monitor along.
    Facts withoutHDMI = facts;
    withoutHDMI.sinks.pop_back();
    // The second source is the HDMI monitor, which belongs to the sink just removed.
    withoutHDMI.sources.erase(withoutHDMI.sources.begin() + 1);
    // The previous state is passed in on purpose: departed devices stay readable after
    // State::make, and monitorOf must not hand out one of them.
    EXPECT_EQ(State::make(withoutHDMI, state).monitorOf(State::sinkID(1)), nullptr);
}

TEST(PulseAudioHardware, WithoutAServerReadsFailWithNotRunningAndListenersStillRegister) {
    testing::TemporaryDirectory directory;
    const auto hardware =
        PulseAudioHardware::makeForTesting("unix:" + (directory.path() / "none").string());
    AudioObjectID device = 0;
    std::uint32_t size = sizeof(device);
    EXPECT_EQ(hardware->getPropertyData(kAudioObjectSystemObject,
                                        globalAddress(AudioSelector::defaultInputDevice), {}, size,
                                        &device),
              ServerError::connectionRefused);
    EXPECT_FALSE(hardware->currentState().isConnected);
    ServerSnapshot snapshot;
    snapshot.defaultSink = 9;
    EXPECT_EQ(hardware->readSnapshot(snapshot), ServerError::connectionRefused);
    EXPECT_EQ(snapshot.defaultSink, 9u);  // untouched

    SerialQueue queue("talmeric.test.pulse");
    const auto block = makeListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
    EXPECT_EQ(hardware->addPropertyListener(kAudioObjectSystemObject,
                                            globalAddress(AudioSelector::devices), queue, block),
              0);
    EXPECT_EQ(hardware->removePropertyListener(kAudioObjectSystemObject,
                                               globalAddress(AudioSelector::devices), queue, block),
              0);
    // Taps record the server's monitors: none without a server, and no capture stream either.
    AudioObjectID tap = 0;
    EXPECT_EQ(hardware->createProcessTap(TapDescription{}, tap), ServerError::connectionRefused);
    EXPECT_EQ(tap, kAudioObjectUnknown);
    AudioObjectID aggregate = 0;
    EXPECT_EQ(hardware->createAggregateDevice(AggregateDeviceDescription{}, aggregate),
              ServerError::connectionRefused);
    const auto capture = hardware->openCaptureStream({}, {});
    EXPECT_EQ(capture.stream, nullptr);
    EXPECT_FALSE(capture.error.empty());
}

}  // namespace
}  // namespace talmeric
