// Capture streams and taps of the sound-server layer against a private PulseAudio daemon:
// formats and rates, following and pinning, losing devices, capture-time accuracy, and no
// allocation on the capture callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>

#include <unistd.h>

#include "Support/CaptureProbe.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/RealTimeAllocations.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"
#include "TalmericPlatform/RealTimeScope.hpp"
#include "TalmericPlatform/Semaphore.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {
namespace {

using testing::CaptureProbe;
using Event = PulseAudioCaptureStream::Event;

constexpr auto eventTimeout = std::chrono::seconds(20);

AudioObjectPropertyAddress global(std::uint32_t selector) {
    return {selector, AudioScope::global, AudioElement::main};
}

template <typename Value>
Value read(AudioHardware& hardware, AudioObjectID object, AudioObjectPropertyAddress address) {
    Value value{};
    std::uint32_t size = sizeof(value);
    EXPECT_EQ(hardware.getPropertyData(object, address, {}, size, &value), 0)
        << fourCCString(address.mSelector);
    EXPECT_EQ(size, sizeof(value));
    return value;
}

// Counts the notifications of one property on a queue of its own.
class PropertyWatch {
  public:
    PropertyWatch(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector)
        : hardware_(hardware), object_(object), address_(global(selector)) {
        EXPECT_EQ(hardware_.addPropertyListener(object_, address_, queue_, block_), 0);
    }
    ~PropertyWatch() { hardware_.removePropertyListener(object_, address_, queue_, block_); }
    bool wait() { return signal_.waitFor(eventTimeout); }
    int count() const { return count_.load(); }

  private:
    AudioHardware& hardware_;
    const AudioObjectID object_;
    const AudioObjectPropertyAddress address_;
    SerialQueue queue_{"talmeric.test.property-watch"};
    std::atomic<int> count_{0};
    Semaphore signal_;
    const AudioHardware::ListenerBlock block_ =
        makeListenerBlock([this](std::uint32_t, const AudioObjectPropertyAddress*) {
            ++count_;
            signal_.signal();
        });
};

// The events of a capture stream; the handler only counts and signals, as it must.
class StreamEvents {
  public:
    PulseAudioCaptureStream::EventHandler handler() {
        return [this](Event event) {
            counts_[static_cast<int>(event)].fetch_add(1);
            signals_[static_cast<int>(event)].signal();
        };
    }
    bool wait(Event event) { return signals_[static_cast<int>(event)].waitFor(eventTimeout); }
    int count(Event event) const { return counts_[static_cast<int>(event)].load(); }

  private:
    std::atomic<int> counts_[4]{};
    Semaphore signals_[4];
};

// A tap as the system tap builds one: the process tap, an aggregate holding it (with the
// given output device as master and sub-device, or the tap alone), an IO callback.
class LiveTap {
  public:
    LiveTap(AudioHardware& hardware, std::optional<std::string> outputUID, CaptureProbe& probe)
        : hardware_(hardware) {
        TapDescription description;
        description.name = "Talmeric System Audio";
        description.uuid = UUID().uuidString();
        EXPECT_EQ(hardware_.createProcessTap(description, tap), 0);
        AggregateDeviceDescription aggregateDescription{
            {"name", std::string("Talmeric System Tap")},
            {"uid", "com.vostrel.talmeric.tap." + UUID().uuidString()},
        };
        if (outputUID) aggregateDescription.set("master", *outputUID);
        aggregateDescription.set("private", true);
        aggregateDescription.set("stacked", false);
        aggregateDescription.set("tapautostart", true);
        if (outputUID) {
            aggregateDescription.set("subdevices",
                                     std::vector<AudioDictionary>{{{"uid", *outputUID}}});
        }
        aggregateDescription.set(
            "taps", std::vector<AudioDictionary>{{{"uid", description.uuid}, {"drift", true}}});
        EXPECT_EQ(hardware_.createAggregateDevice(aggregateDescription, aggregate), 0);
        EXPECT_EQ(hardware_.createIOProcID(aggregate, probe.block(), ioProc), 0);
    }
    ~LiveTap() {
        hardware_.stopDevice(aggregate, ioProc);
        hardware_.destroyIOProcID(aggregate, ioProc);
        hardware_.destroyAggregateDevice(aggregate);
        hardware_.destroyProcessTap(tap);
    }
    ServerErrorCode start() { return hardware_.startDevice(aggregate, ioProc); }

    AudioObjectID tap = kAudioObjectUnknown;
    AudioObjectID aggregate = kAudioObjectUnknown;
    AudioDeviceIOProcID ioProc = 0;

  private:
    AudioHardware& hardware_;
};

float peak(const std::vector<float>& samples, std::size_t from = 0) {
    float result = 0;
    for (std::size_t i = from; i < samples.size(); ++i)
        result = std::max(result, std::abs(samples[i]));
    return result;
}

// The samples louder than a tenth of full scale, as one run.
std::vector<float> loudPart(const std::vector<float>& samples) {
    std::vector<float> loud;
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first < last)
        loud.assign(samples.begin() + static_cast<std::ptrdiff_t>(first),
                    samples.begin() + static_cast<std::ptrdiff_t>(last));
    return loud;
}

// Whether `samples` hold a loud stretch followed by at least `quietFrames` quiet frames.
bool toneHasPassed(const std::vector<float>& samples, std::size_t quietFrames) {
    const auto last = std::find_if(samples.rbegin(), samples.rend(),
                                   [](float sample) { return std::abs(sample) > 0.1f; });
    return last != samples.rend() &&
           static_cast<std::size_t>(last - samples.rbegin()) >= quietFrames;
}

class CaptureEndToEndTest : public ::testing::Test {
  protected:
    explicit CaptureEndToEndTest(testing::PulseAudioServer::Configuration configuration =
                                     testing::PulseAudioServer::standardConfiguration())
        : server(std::move(configuration)) {}

    void SetUp() override { testing::resetRealTimeAllocationCount(); }
    void TearDown() override {
        EXPECT_EQ(testing::realTimeAllocationCount(), 0u) << "allocations on a capture callback";
    }

    AudioObjectID deviceNamed(const std::string& name, bool isSink) {
        const auto state = hardware->currentState();
        const auto* device = state.deviceNamed(name, isSink);
        EXPECT_NE(device, nullptr) << name;
        return device ? device->id : kAudioObjectUnknown;
    }

    // Opens a recording of `source` at its own rate and channel count.
    std::unique_ptr<PulseAudioCaptureStream> openOn(const std::string& sourceName, bool allowsMoves,
                                                    StreamEvents* events) {
        PulseAudioCaptureStream::Configuration configuration;
        configuration.sourceName = sourceName;
        configuration.allowsMoves = allowsMoves;
        const auto state = hardware->currentState();
        const auto* source = sourceName.empty() ? state.device(state.defaultInput)
                                                : state.deviceNamed(sourceName, false);
        if (!source) {
            ADD_FAILURE() << "no source " << sourceName;
            return nullptr;
        }
        configuration.sampleRate = source->sampleRate;
        configuration.channels = source->channels;
        auto result = hardware->openCaptureStream(
            configuration, events ? events->handler() : PulseAudioCaptureStream::EventHandler{});
        EXPECT_TRUE(result.stream) << result.error;
        return std::move(result.stream);
    }

    void play(const std::string& sink, const std::vector<float>& samples, double rate) {
        auto player = server.play(sink, samples, static_cast<std::uint32_t>(rate), 2);
        ASSERT_EQ(player->wait(std::chrono::seconds(60)), 0) << player->standardError();
    }

    testing::PulseAudioServer server;
    std::shared_ptr<PulseAudioHardware> hardware =
        PulseAudioHardware::makeForTesting(server.address());
};

TEST(RealTimeAllocationCounter, CountsWhatIsAllocatedInsideARealTimeScopeOnly) {
    // Through a volatile pointer, so that the compiler cannot drop the pair.
    static int* volatile allocation = nullptr;
    testing::resetRealTimeAllocationCount();
    allocation = new int(1);
    delete allocation;
    EXPECT_EQ(testing::realTimeAllocationCount(), 0u);
    {
        RealTimeScope scope;
        allocation = new int(2);
        delete allocation;
    }
    EXPECT_EQ(testing::realTimeAllocationCount(), 2u) << "one allocation and its release";
    testing::resetRealTimeAllocationCount();
}

// --- The microphone's capture stream ----------------------------------------------------------

class VirtualSourceTest : public CaptureEndToEndTest {
  protected:
    static testing::PulseAudioServer::Configuration configuration() {
        auto configuration = testing::PulseAudioServer::standardConfiguration();
        configuration.sources = {
            {"mic-44k", "Microphone at 44.1 kHz", 44100, 440, {}},
            {"mic-48k", "Microphone at 48 kHz", 48000, 1000, {}},
        };
        configuration.defaultSource = "mic-48k";
        return configuration;
    }
    VirtualSourceTest() : CaptureEndToEndTest(configuration()) {}
};

TEST_F(VirtualSourceTest, RecordsAToneAtTheSourcesOwnRateInBlocksWithContiguousHostTimes) {
    struct Case {
        std::string source;
        double rate;
        double frequency;
    };
    for (const Case& tone : {Case{"mic-44k", 44100, 440}, Case{"mic-48k", 48000, 1000}}) {
        SCOPED_TRACE(tone.source);
        auto stream = openOn(tone.source, false, nullptr);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->configuration().sampleRate, tone.rate);
        EXPECT_EQ(stream->sourceName(), tone.source);
        EXPECT_EQ(stream->sourceID(), deviceNamed(tone.source, false));

        CaptureProbe probe(tone.rate, 1, 3);
        stream->setBlock(probe.block());
        ASSERT_EQ(stream->start(), 0);
        ASSERT_TRUE(
            CaptureProbe::waitUntil([&] { return probe.frames() >= 2 * tone.rate; }, eventTimeout));
        ASSERT_EQ(stream->stop(), 0);
        // The longest wait between the server's posts is measured: this source posts two
        // seconds of audio at a time.
        const double postGapMs = stream->statistics().worstPostGapMs;
        EXPECT_GT(postGapMs, 1500);
        EXPECT_LT(postGapMs, 4000);
        std::printf("[ figures  ] %s: longest wait between posts %.1f ms\n", tone.source.c_str(),
                    postGapMs);

        const auto samples = probe.channel(0);
        EXPECT_GT(testing::rootMeanSquare(samples), 0.01);
        EXPECT_NEAR(testing::measuredFrequency(samples, tone.rate), tone.frequency,
                    tone.frequency * 0.002);
        EXPECT_EQ(probe.malformedBlocks(), 0u);
        const auto frames = probe.blockFrameCounts();
        EXPECT_TRUE(std::all_of(frames.begin(), frames.end(),
                                [](std::uint32_t count) { return count == 1024; }));
        // Each block starts where the previous one ended, although this source delivers two
        // seconds at a time, the first two before the server sends any timing: to a fraction
        // of a frame within a delivery, and within the two frames the stereo writer takes
        // for a continuation between two. The first block of a delivery is stamped on a line
        // the timing readings of two seconds have bent since the last one: on a busy machine
        // that moves it by up to a frame and a bit.
        const auto times = probe.blockHostTimes();
        ASSERT_GE(times.size(), 2u);
        const double blockNanos = 1024 / tone.rate * 1e9;
        for (std::size_t i = 1; i < times.size(); ++i) {
            const double step = static_cast<double>(times[i]) - static_cast<double>(times[i - 1]);
            ASSERT_NEAR(step, blockNanos, 2e9 / tone.rate)
                << "block " << i << " of " << times.size() << ", provisional "
                << stream->statistics().provisionalBlocks << ", discontinuities "
                << stream->statistics().discontinuities << ", jumps "
                << stream->statistics().timingJumps;
        }
    }
}

TEST_F(VirtualSourceTest, AStreamFollowingTheDefaultSourceIsMovedWhenTheDefaultChanges) {
    StreamEvents events;
    auto stream = openOn("", true, &events);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->sourceName(), "mic-48k");
    CaptureProbe probe(48000, 1, 8);
    stream->setBlock(probe.block());
    ASSERT_EQ(stream->start(), 0);
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return probe.frames() > 0; }, eventTimeout));

    server.setDefaultSource("mic-44k");
    ASSERT_TRUE(events.wait(Event::moved));
    EXPECT_EQ(stream->sourceName(), "mic-44k");
    EXPECT_EQ(stream->sourceID(), deviceNamed("mic-44k", false));
    EXPECT_EQ(events.count(Event::failed), 0);

    // The new source's audio follows the old one's: whatever its timing says, no block of the
    // stream starts before the previous one ended.
    const auto framesAtMove = probe.frames();
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return probe.frames() >= framesAtMove + 48000; },
                                        eventTimeout));
    ASSERT_EQ(stream->stop(), 0);
    const auto times = probe.blockHostTimes();
    const auto frames = probe.blockFrameCounts();
    ASSERT_EQ(times.size(), frames.size());
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double previousEnd =
            static_cast<double>(times[i - 1]) + frames[i - 1] / 48000.0 * 1e9;
        EXPECT_GE(static_cast<double>(times[i]), previousEnd - 1e9 / 48000)
            << "block " << i << " of " << times.size() << ", overlapped frames "
            << stream->statistics().overlappedFrames;
    }
    EXPECT_EQ(probe.malformedBlocks(), 0u);
}

TEST_F(VirtualSourceTest, APinnedStreamFailsWithItsSourceAndStaysOnIt) {
    StreamEvents events;
    auto stream = openOn("mic-44k", false, &events);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->start(), 0);
    // A change of the default does not move it.
    server.setDefaultSource("mic-48k");
    ASSERT_TRUE(hardware->waitForState(
        [&](const PulseAudioServerState& state) {
            const auto* source = state.device(state.defaultInput);
            return source && source->name == "mic-48k";
        },
        eventTimeout));
    EXPECT_EQ(stream->sourceName(), "mic-44k");

    const auto module = server.moduleOwning("mic-44k");
    ASSERT_TRUE(module);
    server.unloadModule(*module);
    ASSERT_TRUE(events.wait(Event::failed));
    EXPECT_TRUE(stream->hasFailed());
    EXPECT_FALSE(stream->sourceName());
    EXPECT_EQ(events.count(Event::moved), 0);
    EXPECT_NE(stream->start(), 0);
}

TEST_F(VirtualSourceTest, ReadsBackWhetherTheConnectedSourceRunsThroughTheEchoCanceller) {
    server.loadModule("module-echo-cancel",
                      "source_master=mic-48k sink_master=speakers source_name=mic-48k-ec "
                      "sink_name=speakers-ec aec_method=null");
    ASSERT_TRUE(hardware->waitForState(
        [](const PulseAudioServerState& state) {
            return state.deviceNamed("mic-48k-ec", false) != nullptr;
        },
        eventTimeout));
    for (const auto& [name, isEchoCanceller] :
         {std::pair{std::string("mic-48k-ec"), true}, std::pair{std::string("mic-48k"), false}}) {
        SCOPED_TRACE(name);
        auto stream = openOn(name, false, nullptr);
        ASSERT_TRUE(stream);
        const auto state = hardware->currentState();
        const auto* connected = stream->sourceID() ? state.device(*stream->sourceID()) : nullptr;
        ASSERT_NE(connected, nullptr);
        EXPECT_EQ(connected->name, name);
        EXPECT_EQ(connected->isEchoCanceller, isEchoCanceller);
        EXPECT_EQ(connected->masterDevice, isEchoCanceller ? "mic-48k" : "");
    }
}

// --- Taps ------------------------------------------------------------------------------------

TEST_F(CaptureEndToEndTest, ATapOnTheDefaultSinkReportsItsFormatAndCapturesWhatIsPlayedThere) {
    CaptureProbe probe(48000, 2, 6);
    LiveTap tap(*hardware, std::string("speakers"), probe);
    const auto format =
        read<AudioStreamBasicDescription>(*hardware, tap.tap, global(AudioSelector::tapFormat));
    EXPECT_EQ(format, AudioStreamBasicDescription::float32(48000, 2, true));
    const AudioObjectPropertyAddress inputStreams{AudioSelector::streams, AudioScope::input,
                                                  AudioElement::main};
    const auto stream = read<AudioObjectID>(*hardware, tap.aggregate, inputStreams);
    EXPECT_EQ(
        read<AudioStreamBasicDescription>(*hardware, stream, global(AudioSelector::virtualFormat)),
        format);
    EXPECT_EQ(read<std::uint32_t>(*hardware, tap.aggregate, global(AudioSelector::bufferFrameSize)),
              512u);
    EXPECT_EQ(read<double>(*hardware, tap.aggregate, global(AudioSelector::nominalSampleRate)),
              48000);
    EXPECT_EQ(
        read<std::uint32_t>(*hardware, tap.aggregate, global(AudioSelector::ioStoppedAbnormally)),
        0u);

    ASSERT_EQ(tap.start(), 0);
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return probe.frames() > 0; }, eventTimeout));
    play("speakers", testing::makeTone(48000, 2, 700, 1.0), 48000);
    // The player ends when the sink has taken the tone; the monitor's stream may deliver it
    // much later on a loaded machine, so wait until the stream has passed the tone's end.
    std::int64_t checkedFrames = 0;
    ASSERT_TRUE(CaptureProbe::waitUntil(
        [&] {
            if (probe.frames() < checkedFrames + 4800) return false;
            checkedFrames = probe.frames();
            return toneHasPassed(probe.channel(1), 12000);
        },
        eventTimeout));
    const auto tone = loudPart(probe.channel(1));
    EXPECT_GT(tone.size(), 44000u);
    EXPECT_NEAR(testing::measuredFrequency(tone, 48000), 700, 1.5);
    EXPECT_NEAR(testing::rootMeanSquare(tone), 0.5 / std::sqrt(2.0), 0.02);
    const auto frames = probe.blockFrameCounts();
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(),
                            [](std::uint32_t count) { return count == 512; }));
    EXPECT_EQ(probe.malformedBlocks(), 0u);
}

TEST_F(CaptureEndToEndTest, UnloadingTheTappedSinkStopsTheTapsIOAndReportsTheSinkGoneNotTheIO) {
    const AudioObjectID headphones = deviceNamed("headphones", true);
    CaptureProbe probe(44100, 2, 4);
    LiveTap tap(*hardware, std::string("headphones"), probe);
    PropertyWatch alive(*hardware, headphones, AudioSelector::deviceIsAlive);
    PropertyWatch stopped(*hardware, tap.aggregate, AudioSelector::ioStoppedAbnormally);
    ASSERT_EQ(tap.start(), 0);
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return probe.frames() > 0; }, eventTimeout));

    const auto module = server.moduleOwning("headphones");
    ASSERT_TRUE(module);
    server.unloadModule(*module);
    ASSERT_TRUE(alive.wait());
    EXPECT_EQ(read<std::uint32_t>(*hardware, headphones, global(AudioSelector::deviceIsAlive)), 0u);
    // The recording is gone from the server, and no block arrives after that.
    ASSERT_TRUE(CaptureProbe::waitUntil(
        [&] {
            return server.pactl({"list", "short", "source-outputs"}).empty();
        },
        eventTimeout));
    const auto blocks = probe.blocks();
    server.pactl({"list", "short", "source-outputs"});
    EXPECT_EQ(probe.blocks(), blocks);
    EXPECT_EQ(
        read<std::uint32_t>(*hardware, tap.aggregate, global(AudioSelector::ioStoppedAbnormally)),
        0u);
    EXPECT_EQ(stopped.count(), 0);
}

TEST_F(CaptureEndToEndTest, ADefaultPinnedTapHearsTheDefaultChangeAndATapAloneFollowsIt) {
    CaptureProbe pinnedProbe(48000, 2, 8);
    CaptureProbe followingProbe(48000, 2, 8);
    LiveTap pinned(*hardware, std::string("speakers"), pinnedProbe);
    LiveTap following(*hardware, std::nullopt, followingProbe);
    PropertyWatch defaultOutput(*hardware, kAudioObjectSystemObject,
                                AudioSelector::defaultSystemOutputDevice);
    ASSERT_EQ(pinned.start(), 0);
    ASSERT_EQ(following.start(), 0);

    server.setDefaultSink("headphones");
    ASSERT_TRUE(defaultOutput.wait());
    // The tap alone moves to the new default's monitor (this process records from it); the
    // pinned one stays on the old.
    const AudioObjectID headphonesMonitor =
        hardware->currentState().monitorOf(deviceNamed("headphones", true))->id;
    ASSERT_TRUE(hardware->waitForState(
        [&](const PulseAudioServerState& state) {
            for (const auto& [id, process] : state.processes) {
                if (process.pid != ::getpid()) continue;
                const auto& devices = process.inputDevices;
                return std::find(devices.begin(), devices.end(), headphonesMonitor) !=
                       devices.end();
            }
            return false;
        },
        eventTimeout));
    play("headphones", testing::makeTone(44100, 2, 500, 0.5), 44100);
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return peak(followingProbe.channel(0)) > 0.3f; },
                                        eventTimeout));
    const std::int64_t after = pinnedProbe.frames();
    ASSERT_TRUE(
        CaptureProbe::waitUntil([&] { return pinnedProbe.frames() > after + 4800; }, eventTimeout));
    EXPECT_LT(peak(pinnedProbe.channel(0)), 0.01f);
    EXPECT_EQ(read<std::uint32_t>(*hardware, pinned.aggregate,
                                  global(AudioSelector::ioStoppedAbnormally)),
              0u);
}

TEST_F(CaptureEndToEndTest, LosingTheServerStopsTheTapsIOAbnormallyAndFailsTheMicrophone) {
    CaptureProbe tapProbe(48000, 2, 2);
    LiveTap tap(*hardware, std::string("speakers"), tapProbe);
    PropertyWatch stopped(*hardware, tap.aggregate, AudioSelector::ioStoppedAbnormally);
    StreamEvents events;
    auto microphone = openOn("internal-mic", false, &events);
    ASSERT_TRUE(microphone);
    ASSERT_EQ(microphone->start(), 0);
    ASSERT_EQ(tap.start(), 0);
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return tapProbe.frames() > 0; }, eventTimeout));

    server.kill();
    ASSERT_TRUE(stopped.wait());
    EXPECT_EQ(
        read<std::uint32_t>(*hardware, tap.aggregate, global(AudioSelector::ioStoppedAbnormally)),
        1u);
    ASSERT_TRUE(events.wait(Event::failed));
    EXPECT_TRUE(microphone->hasFailed());
    // Stopped for good: starting again is refused until the tap is built anew.
    EXPECT_EQ(hardware->stopDevice(tap.aggregate, tap.ioProc), 0);
    EXPECT_NE(tap.start(), 0);
}

// --- Capture times -----------------------------------------------------------------------------

// Pairs the clicks of two probes on the same samples and returns their host-time offsets
// (first minus second), in milliseconds.
std::vector<double> clickOffsetsMs(const CaptureProbe& first, const CaptureProbe& second) {
    std::vector<double> offsets;
    const auto a = first.clicks();
    const auto b = second.clicks();
    for (const auto& click : a) {
        for (const auto& other : b) {
            const double offset = (click.hostTimeNanos - other.hostTimeNanos) / 1e6;
            if (std::abs(offset) < 60) {
                EXPECT_EQ(click.value, other.value) << "the same samples must be captured";
                offsets.push_back(offset);
                break;
            }
        }
    }
    return offsets;
}

// Every click as frame@host time in milliseconds.
std::string describe(const CaptureProbe& probe) {
    std::ostringstream text;
    text << std::fixed;
    for (const auto& click : probe.clicks()) {
        text << " " << click.frame << "@" << click.hostTimeNanos / 1e6;
    }
    return text.str();
}

std::string describe(const std::vector<double>& offsets) {
    std::ostringstream text;
    for (double offset : offsets) text << offset << " ";
    return text.str();
}

TEST_F(CaptureEndToEndTest, ATapAndACaptureOfTheSameMonitorNeverSlideApart) {
    // The capture bound explicitly to the default sink's monitor (as a microphone could be)
    // and the tap on that sink carry the very same samples: any offset is ours.
    CaptureProbe captureProbe(48000, 2, 1);
    CaptureProbe tapProbe(48000, 2, 1);
    const auto state = hardware->currentState();
    const auto* monitor = state.monitorOf(deviceNamed("speakers", true));
    ASSERT_NE(monitor, nullptr);
    // An idle null sink renders seconds ahead and changes its pace when the first low-latency
    // recording arrives; the measurement starts once a recording runs at that pace.
    CaptureProbe warmUpProbe(48000, 2, 1);
    auto warmUp = openOn(monitor->name, false, nullptr);
    ASSERT_TRUE(warmUp);
    warmUp->setBlock(warmUpProbe.block());
    ASSERT_EQ(warmUp->start(), 0);
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return warmUpProbe.blocks() > 0; }, eventTimeout));

    auto capture = openOn(monitor->name, false, nullptr);
    ASSERT_TRUE(capture);
    capture->setBlock(captureProbe.block());
    LiveTap tap(*hardware, std::string("speakers"), tapProbe);
    ASSERT_EQ(capture->start(), 0);
    ASSERT_EQ(tap.start(), 0);

    // Eight clicks an eighth of a second apart, played at once: the first half second of the
    // streams' own timelines, then after 2 s, then a minute later.
    constexpr int clicks = 8;
    const auto train = testing::makeClickTrain(48000, 2, clicks, 0.125, 0.2);
    std::size_t heard = 0;
    const auto measure = [&] {
        play("speakers", train, 48000);
        heard += clicks;
        EXPECT_TRUE(CaptureProbe::waitUntil(
            [&] {
                return captureProbe.clicks().size() >= heard && tapProbe.clicks().size() >= heard;
            },
            eventTimeout));
    };
    measure();
    ASSERT_TRUE(
        CaptureProbe::waitUntil([&] { return captureProbe.frames() >= 2 * 48000; }, eventTimeout));
    measure();
    const std::int64_t minute = captureProbe.frames() + 60 * 48000;
    ASSERT_TRUE(CaptureProbe::waitUntil([&] { return captureProbe.frames() >= minute; },
                                        std::chrono::seconds(120)));
    measure();
    const auto offsets = clickOffsetsMs(captureProbe, tapProbe);
    ASSERT_EQ(offsets.size(), heard)
        << "capture:" << describe(captureProbe) << "\ntap:" << describe(tapProbe);

    // The clicks of each stretch of the streams' timelines, by the capture's frame count.
    const auto captureClicks = captureProbe.clicks();
    const auto within = [&](double fromSeconds) {
        std::vector<double> selected;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (static_cast<double>(captureClicks[i].frame) >= fromSeconds * 48000) {
                selected.push_back(offsets[i]);
            }
        }
        return selected;
    };
    const auto spread = [](const std::vector<double>& values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return values.empty() ? 0.0 : *high - *low;
    };
    const auto fromHalfASecond = within(0.5);
    const auto fromTwoSeconds = within(2);
    ASSERT_GE(fromTwoSeconds.size(), static_cast<std::size_t>(2 * clicks));
    std::printf(
        "[ figures  ] the two streams' offset: within %.4f ms from 0.5 s, within %.4f ms "
        "from 2 s to a minute later\n",
        spread(fromHalfASecond), spread(fromTwoSeconds));
    for (double offset : offsets) EXPECT_LT(std::abs(offset), 1.0) << describe(offsets);
    EXPECT_LE(spread(fromHalfASecond), 0.2) << describe(fromHalfASecond);
    EXPECT_LE(spread(fromTwoSeconds), 0.05) << describe(fromTwoSeconds);
    EXPECT_EQ(capture->statistics().timingJumps, 0u);
    EXPECT_EQ(tapProbe.malformedBlocks(), 0u);

    // The alignment above holds on a few timing reports a second once the timeline follows:
    // the capture's 1024-frame fragments come 47 times a second, and a report after every one
    // of them would cost the client a wake-up each.
    const double readingsPerSecond = static_cast<double>(capture->statistics().timingReadings) /
                                     (static_cast<double>(captureProbe.frames()) / 48000);
    std::printf("[ figures  ] the capture's timing reports: %.1f a second\n", readingsPerSecond);
    EXPECT_GT(readingsPerSecond, 10);
    EXPECT_LT(readingsPerSecond, 35);
}

}  // namespace
}  // namespace talmeric
