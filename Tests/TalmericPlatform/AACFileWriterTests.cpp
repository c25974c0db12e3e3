// The AAC file writer, judged by decoding the files it writes with FFmpeg.
#include "TalmericPlatform/AACFileWriter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numbers>
#include <regex>
#include <thread>

#include "Support/DecodedAudio.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

using testing::decodeAudioFile;
using testing::TemporaryDirectory;
using Status = AACFileWriter::Status;
using namespace std::chrono_literals;

// Must agree with the default Settings of the writer, which refuses buffers at another rate.
constexpr double sampleRate = 48000;
constexpr std::int64_t clickFrame = 2400;  // 50 ms
constexpr std::int64_t toneStart = 4800;   // the tones start after the click has died away
constexpr double leftFrequency = 440;
constexpr double rightFrequency = 1250;

// Interleaved stereo: a short click on both channels at `clickFrame`, then a tone per
// channel (left 440 Hz, right 1250 Hz), so that timing and channel order can both be seen.
std::vector<float> testSignal(std::int64_t frameCount) {
    std::vector<float> samples(static_cast<std::size_t>(frameCount) * 2, 0.0f);
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        // Frames that match neither branch below, 0 to 2399 and 2432 to 4799, stay silent, so the
        // click stands alone.
        float left = 0;
        float right = 0;
        if (frame >= clickFrame && frame < clickFrame + 32) {
            // Runs from 0 to 1 over the 32 frames of the click. The half sine fades it in and out,
            // and the four cycles inside last 8 frames each, which is 6 kHz at this rate.
            const double phase = static_cast<double>(frame - clickFrame) / 32;
            left = right = static_cast<float>(0.8 * std::sin(std::numbers::pi * phase) *
                                              std::sin(2 * std::numbers::pi * 4 * phase));
        } else if (frame >= toneStart) {
            const double time = static_cast<double>(frame) / sampleRate;
            left = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * leftFrequency * time));
            right =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * rightFrequency * time));
        }
        samples[static_cast<std::size_t>(frame) * 2] = left;
        samples[static_cast<std::size_t>(frame) * 2 + 1] = right;
    }
    return samples;
}

// Stepping by two assumes stereo, so the channel must be 0 or 1.
std::vector<float> channelOf(std::span<const float> interleaved, std::size_t channel) {
    std::vector<float> samples;
    for (std::size_t i = channel; i < interleaved.size(); i += 2) samples.push_back(interleaved[i]);
    return samples;
}

// Wraps samples in a buffer whose times use the sample rate as their scale, so positions are given
// in frames: frame 4800 at 48,000 is 0.1 s. The span must hold whole frames, or the division drops
// the rest from the frame count.
std::unique_ptr<SampleBuffer> makeSampleBuffer(std::span<const float> interleaved,
                                               std::int64_t firstFrame, double rate = sampleRate,
                                               std::uint32_t channels = 2) {
    const auto format = AudioFormat::makeFloat(rate, channels, true);
    const auto frameCount = static_cast<std::int64_t>(interleaved.size() / channels);
    std::unique_ptr<SampleBuffer> buffer;
    EXPECT_EQ(SampleBuffer::create(*format, frameCount,
                                   MediaTime{firstFrame, static_cast<std::int32_t>(rate)},
                                   MediaTime{1, static_cast<std::int32_t>(rate)}, buffer),
              SampleBuffer::success);
    // AudioBuffer takes a mutable pointer, so the const of the span has to be cast away.
    const AudioBuffer data{channels, static_cast<std::uint32_t>(interleaved.size() * sizeof(float)),
                           const_cast<float*>(interleaved.data())};
    EXPECT_EQ(buffer->setData(std::span(&data, 1)), SampleBuffer::success);
    return buffer;
}

// Appends `signal` from `firstFrame` on in buffers of the given sizes, used in turn, waiting
// while the writer is not ready. Stops early when the writer stops writing.
void appendAll(AACFileWriter& writer, std::span<const float> signal,
               const std::vector<std::int64_t>& bufferFrames = {4096},
               std::int64_t firstFrame = 0) {
    const auto totalFrames = static_cast<std::int64_t>(signal.size() / 2);
    std::size_t turn = 0;
    for (std::int64_t frame = 0; frame < totalFrames;) {
        // Set anew for each buffer, so it limits a single wait and not the time for the whole
        // signal.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!writer.isReadyForMoreMediaData()) {
            // A writer that has failed is not ready either, so without this check the loop would
            // run on to the deadline. The caller is left to look at the status.
            if (writer.status() != Status::writing) return;
            // A failing ASSERT leaves only this function. The calling test is marked as failed but
            // carries on.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer stayed busy";
            std::this_thread::sleep_for(1ms);
        }
        // The last buffer shrinks to what is left: 48,000 frames in steps of 4096 are 11 full
        // buffers and one of 2944.
        const std::int64_t count =
            std::min(bufferFrames[turn++ % bufferFrames.size()], totalFrames - frame);
        const auto buffer = makeSampleBuffer(signal.subspan(static_cast<std::size_t>(frame) * 2,
                                                            static_cast<std::size_t>(count) * 2),
                                             firstFrame + frame);
        // The writer works on its own thread and may fail after it reported being ready. A refusal
        // is therefore wrong only while the status is still writing.
        if (!writer.append(*buffer)) {
            ASSERT_NE(writer.status(), Status::writing) << "a ready writer refused a buffer";
            return;
        }
        frame += count;
    }
}

// What the completion was called with, and the thread that called it, so that a test can compare
// that thread with its own.
struct FinishOutcome {
    Status status = Status::unknown;
    std::optional<std::string> errorMessage;
    std::thread::id thread;
};

// Turns the asynchronous finish into a blocking call. The completion stores the outcome before it
// signals, and the wait returns after the signal, so the outcome is read without a lock.
FinishOutcome finish(AACFileWriter& writer) {
    FinishOutcome outcome;
    Semaphore done;
    writer.finishWriting([&](Status status, const std::optional<std::string>& message) {
        outcome = {status, message, std::this_thread::get_id()};
        done.signal();
    });
    EXPECT_TRUE(done.waitFor(120s)) << "the finish never completed";
    return outcome;
}

// Compares magnitudes, so a negative peak counts as well, and returns a position in the whole
// recording rather than in the searched part. The frame at `end` is not included.
std::int64_t peakFrame(std::span<const float> samples, std::int64_t begin, std::int64_t end) {
    const auto first = samples.begin() + begin;
    return begin + (std::max_element(first, samples.begin() + end,
                                     [](float a, float b) { return std::abs(a) < std::abs(b); }) -
                    first);
}

// On Linux this link leads to the running program. The crash test uses it to start the same test
// binary again as its child.
std::filesystem::path currentExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

TEST(AACFileWriter, WritesStereoAACThatStartsAtFrameZeroAndLastsAsLongAsTheAudio) {
    struct Case {
        const char* name;
        std::int64_t frameCount;
        std::vector<std::int64_t> bufferFrames;
        int fragmentCount;
    };
    // A fragment closes after 5 s, so 6.3 s give a full one and a remainder, while 0.5 s gives
    // only the one that the finish writes. The odd sizes do not line up with AAC packets of 1024
    // frames, so a packet has to be put together from several buffers.
    const Case cases[] = {
        {"6.3 s in odd-sized buffers", 302'400, {1, 997, 4096, 333, 1024, 2047, 480}, 2},
        {"a file stopped after 0.5 s", 24'000, {480}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TemporaryDirectory directory;
        const auto path = directory.path() / "audio.m4a";
        const auto signal = testSignal(testCase.frameCount);
        AACFileWriter writer(path, AACFileWriter::Settings{});
        ASSERT_TRUE(writer.startWriting()) << writer.errorMessage().value_or("");
        EXPECT_EQ(writer.status(), Status::writing);
        appendAll(writer, signal, testCase.bufferFrames);
        const FinishOutcome outcome = finish(writer);
        ASSERT_EQ(outcome.status, Status::completed) << outcome.errorMessage.value_or("");
        EXPECT_EQ(outcome.errorMessage, std::nullopt);
        // The completion must not run on the thread that asked for the finish.
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
        EXPECT_EQ(writer.status(), Status::completed);

        const auto facts = testing::probeAudioFile(path);
        EXPECT_EQ(facts.codecName, "aac");
        EXPECT_EQ(facts.profile, "LC");
        EXPECT_EQ(facts.sampleRate, 48000);
        EXPECT_EQ(facts.channelCount, 2);
        if (testCase.frameCount > 96'000) {
            // 128 kbit/s is what the encoder may spend; its fast coder takes less for pure
            // tones (about 88 kbit/s here) and about that for noise.
            EXPECT_LE(facts.bitRate, 128'000 + 16'000);
            EXPECT_GE(facts.bitRate, 64'000);
        }
        const auto boxes = testing::topLevelBoxTypes(path);
        ASSERT_GE(boxes.size(), 2u);
        // With moov ahead of the audio, a reader knows the format before the first fragment, so
        // the file can be decoded without its end. Each moof box heads one fragment.
        EXPECT_EQ(boxes[0], "ftyp");
        EXPECT_EQ(boxes[1], "moov");
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), testCase.fragmentCount);

        const auto decoded = decodeAudioFile(path);
        ASSERT_EQ(decoded.channels.size(), 2u);
        // No frame may be missing, but the last packet is padded to 1024 frames, so up to one
        // packet more may come out.
        EXPECT_GE(decoded.frameCount(), testCase.frameCount);
        EXPECT_LE(decoded.frameCount(), testCase.frameCount + 1024);

        // The click is where it was appended, not one priming frame later.
        const auto left = channelOf(signal, 0);
        // The reference piece covers frames 1376 to 3423 with the click near its middle, and the
        // decoded audio is taken from the same frame on. A lag of 0 therefore means that the click
        // kept its place.
        const auto lag = testing::bestMatchingLag(
            std::span(left).subspan(clickFrame - 1024, 2048),
            std::span(decoded.channels[0]).subspan(clickFrame - 1024), 1300);
        EXPECT_LE(std::abs(lag), 2) << "the decoded audio is shifted by " << lag << " frames";

        // Leaves out 2048 frames after the start of the tones and 2048 before the end, so that
        // neither edge disturbs the measurement. A case needs more than 8896 frames, because the
        // unsigned subtraction would wrap below that.
        const auto body = [&](std::size_t channel) {
            return std::span(decoded.channels[channel])
                .subspan(toneStart + 2048,
                         static_cast<std::size_t>(testCase.frameCount) - toneStart - 4096);
        };
        // Each channel must have its own tone at the 0.3 it was made with and next to nothing of
        // the other, so swapped or mixed channels fail.
        EXPECT_NEAR(testing::toneAmplitude(body(0), sampleRate, leftFrequency), 0.3, 0.03);
        EXPECT_LT(testing::toneAmplitude(body(0), sampleRate, rightFrequency), 0.01);
        EXPECT_NEAR(testing::toneAmplitude(body(1), sampleRate, rightFrequency), 0.3, 0.03);
        EXPECT_LT(testing::toneAmplitude(body(1), sampleRate, leftFrequency), 0.01);
    }
}

TEST(AACFileWriter, PlacesBuffersByPresentationTimeFillingGapsAndDroppingOverlaps) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "audio.m4a";
    AACFileWriter writer(path, AACFileWriter::Settings{});
    ASSERT_TRUE(writer.startWriting());
    // Each buffer is 4800 frames of silence with a click 2400 frames in.
    const auto clickBuffer = [](std::int64_t frameCount, std::int64_t clickAt) {
        std::vector<float> samples(static_cast<std::size_t>(frameCount) * 2, 0.0f);
        samples[static_cast<std::size_t>(clickAt) * 2] = 0.9f;
        samples[static_cast<std::size_t>(clickAt) * 2 + 1] = 0.9f;
        return samples;
    };
    // Frames 0 ..< 4800 with a click at 2400; then, after a gap, 9600 ..< 14400 with a click
    // at 12000; then 12000 ..< 19200, whose first 2400 frames (with a click at 13200) were
    // written already and are dropped, while its click at 16800 stays.
    const auto first = clickBuffer(4800, 2400);
    const auto afterGap = clickBuffer(4800, 2400);
    auto overlapping = clickBuffer(7200, 1200);
    overlapping[4800 * 2] = overlapping[4800 * 2 + 1] = 0.9f;
    ASSERT_TRUE(writer.append(*makeSampleBuffer(first, 0)));
    ASSERT_TRUE(writer.append(*makeSampleBuffer(afterGap, 9600)));
    ASSERT_TRUE(writer.append(*makeSampleBuffer(overlapping, 12000)));
    ASSERT_EQ(finish(writer).status, Status::completed);

    const auto decoded = decodeAudioFile(path);
    const auto& left = decoded.channels.at(0);
    // Silence put into the gap counts as audio: 4800 frames, 4800 of gap, 4800 after it and the
    // 4800 new ones of the overlapping buffer make 19,200.
    ASSERT_GE(decoded.frameCount(), 19200);
    EXPECT_LE(decoded.frameCount(), 19200 + 1024);
    EXPECT_NEAR(peakFrame(left, 0, 4800), 2400, 2);
    // Frame 13200 lies in this range too, so a click from the part that should be dropped would
    // compete with the one expected here.
    EXPECT_NEAR(peakFrame(left, 9600, 14400), 12000, 2);
    EXPECT_NEAR(peakFrame(left, 14400, 19200), 16800, 2);
    // The gap is silent (AAC leaves only faint pre-echo of the neighbouring clicks).
    for (std::int64_t frame = 5800; frame < 8600; ++frame) {
        // ASSERT stops at the first loud frame, where EXPECT could print thousands of failures.
        ASSERT_LT(std::abs(left[static_cast<std::size_t>(frame)]), 0.01f) << "at frame " << frame;
    }
}

TEST(AACFileWriter, RefusesBuffersItCannotTakeAndNeverWaitsForAStalledDisk) {
    TemporaryDirectory directory;
    AACFileWriter::Settings settings;
    settings.maximumQueuedBytes = 200'000;  // some 20 s of the tones below
    AACFileWriter writer(directory.path() / "audio.m4a", settings);
    const auto stereo = testSignal(4096);
    const std::vector<float> mono(4096, 0.1f);

    // Not started yet.
    EXPECT_EQ(writer.status(), Status::unknown);
    EXPECT_FALSE(writer.isReadyForMoreMediaData());
    EXPECT_FALSE(writer.append(*makeSampleBuffer(stereo, 0)));
    ASSERT_TRUE(writer.startWriting());
    EXPECT_FALSE(writer.startWriting());
    EXPECT_EQ(writer.status(), Status::writing);

    // Other formats.
    EXPECT_FALSE(writer.append(*makeSampleBuffer(mono, 0, sampleRate, 1)));
    EXPECT_FALSE(writer.append(*makeSampleBuffer(stereo, 0, 44100)));

    // While the disk stalls, encoded audio waits in memory until the queue is full; once the
    // disk takes it again, the thread catches up.
    writer.holdFileWritesForTesting(true);
    const auto burst = testSignal(4096);
    std::int64_t appendedFrames = 0;
    bool sawBusy = false;
    while (appendedFrames < 48'000 * 300) {
        if (!writer.isReadyForMoreMediaData()) {
            sawBusy = true;
            break;
        }
        ASSERT_TRUE(writer.append(*makeSampleBuffer(burst, appendedFrames)));
        appendedFrames += 4096;
    }
    ASSERT_TRUE(sawBusy) << "the queue never filled";
    EXPECT_FALSE(writer.waitUntilIdleForTesting(50ms)) << "a stalled disk was written";
    EXPECT_EQ(writer.status(), Status::writing);
    writer.holdFileWritesForTesting(false);
    EXPECT_TRUE(writer.waitUntilIdleForTesting(120s));
    EXPECT_TRUE(writer.isReadyForMoreMediaData());

    const FinishOutcome outcome = finish(writer);
    EXPECT_EQ(outcome.status, Status::completed);
    EXPECT_FALSE(writer.isReadyForMoreMediaData());
    EXPECT_FALSE(writer.append(*makeSampleBuffer(stereo, appendedFrames)));
    // Nothing of the burst was lost.
    EXPECT_GE(decodeAudioFile(writer.path()).frameCount(), appendedFrames);
}

TEST(AACFileWriter, AFinishWithoutAudioLeavesAValidEmptyFile) {
    TemporaryDirectory directory;
    AACFileWriter writer(directory.path() / "empty.m4a", AACFileWriter::Settings{});
    ASSERT_TRUE(writer.startWriting());
    EXPECT_EQ(finish(writer).status, Status::completed);
    // The header names the codec even when no audio follows it, so the file can still be probed.
    EXPECT_EQ(testing::probeAudioFile(writer.path()).codecName, "aac");
    EXPECT_EQ(decodeAudioFile(writer.path()).frameCount(), 0);
}

TEST(AACFileWriter, RefusesSettingsItCannotEncode) {
    struct Case {
        const char* name;
        AACFileWriter::Settings settings;
    };
    // Starts from the defaults and changes one value, so each case has a single thing wrong. The
    // parameter is generic because every lambda passed in has its own type.
    const auto with = [](auto change) {
        AACFileWriter::Settings settings;
        change(settings);
        return settings;
    };
    const Case cases[] = {
        {"a rate AAC does not have", with([](auto& s) { s.sampleRate = 44000; })},
        {"three channels", with([](auto& s) { s.channelCount = 3; })},
        {"no bit rate", with([](auto& s) { s.bitRate = 0; })},
        {"no fragment interval", with([](auto& s) { s.fragmentInterval = MediaTime::invalid(); })},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The query and the constructor must agree: what the first names as a problem, the second
        // refuses by throwing.
        EXPECT_TRUE(AACFileWriter::settingsProblem(testCase.settings).has_value());
        EXPECT_THROW(AACFileWriter("/tmp/never-written.m4a", testCase.settings),
                     AACFileWriter::Error);
    }
    // The cases above differ from the defaults in one value each, so they prove something only if
    // the defaults themselves are accepted.
    EXPECT_EQ(AACFileWriter::settingsProblem(AACFileWriter::Settings{}), std::nullopt);
}

TEST(AACFileWriter, FailsToStartWhereItCannotCreateANewFile) {
    TemporaryDirectory directory;
    const auto existing = directory.path() / "earlier.m4a";
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // writer tries the path.
    std::ofstream(existing) << "an earlier recording";
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    const Case cases[] = {
        {existing, "File exists"},
        {directory.path() / "missing" / "audio.m4a", "No such file or directory"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path.string());
        AACFileWriter writer(testCase.path, AACFileWriter::Settings{});
        EXPECT_FALSE(writer.startWriting());
        EXPECT_EQ(writer.status(), Status::failed);
        EXPECT_NE(writer.errorMessage().value_or("").find(testCase.reason), std::string::npos)
            << writer.errorMessage().value_or("");
        // A finish must call its completion even when the start failed, and with the same error.
        // Otherwise a caller waiting for it would wait forever.
        const FinishOutcome outcome = finish(writer);
        EXPECT_EQ(outcome.status, Status::failed);
        EXPECT_EQ(outcome.errorMessage, writer.errorMessage());
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
    }
    // The failed start must not have truncated or replaced the recording that was already there.
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier recording");
}

unsigned permissions(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(AACFileWriter, WritesAFileOnlyItsOwnerCanReadAndTakesAnEmptyClaimedOneOnce) {
    TemporaryDirectory directory;
    // Even with a umask that lets everyone read what is made.
    const mode_t savedMask = ::umask(0);
    const auto fresh = directory.path() / "fresh.m4a";
    const auto claimed = directory.path() / "claimed.m4a";
    std::ofstream(claimed).close();
    std::filesystem::permissions(claimed, std::filesystem::perms(0644));

    AACFileWriter first(fresh, AACFileWriter::Settings{});
    AACFileWriter onClaim(claimed, AACFileWriter::Settings{});
    AACFileWriter second(claimed, AACFileWriter::Settings{});
    ASSERT_TRUE(first.startWriting()) << first.errorMessage().value_or("");
    ASSERT_TRUE(onClaim.startWriting()) << onClaim.errorMessage().value_or("");
    ::umask(savedMask);
    // The claimed file is still empty (the first fragment is seconds away), yet it is taken.
    EXPECT_EQ(std::filesystem::file_size(claimed), 0u);
    EXPECT_FALSE(second.startWriting());
    EXPECT_EQ(second.errorMessage(), "cannot create the file: another recording writes to it");

    for (AACFileWriter* writer : {&first, &onClaim}) {
        appendAll(*writer, testSignal(48'000 * 2));
        EXPECT_EQ(finish(*writer).status, Status::completed);
        EXPECT_EQ(permissions(writer->path()), 0600u) << writer->path();
        EXPECT_NEAR(decodeAudioFile(writer->path()).seconds(), 2.0, 0.03) << writer->path();
    }
}

TEST(AACFileWriter, RefusesToStartOnADiskWithoutRoomForItsMinimumAndMakesNoFile) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "audio.m4a";
    AACFileWriter::Settings settings;
    // More than any disk has: the check, not the disk, is what this looks at.
    settings.minimumFreeBytes = std::int64_t{1} << 62;
    AACFileWriter writer(path, settings);
    EXPECT_FALSE(writer.startWriting());
    EXPECT_EQ(writer.status(), Status::failed);
    const std::string message = writer.errorMessage().value_or("");
    EXPECT_TRUE(message.starts_with("the disk is full: ")) << message;
    EXPECT_NE(
        message.find(" free in " + directory.path().string() + ", and a recording needs at least "),
        std::string::npos)
        << message;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(finish(writer).status, Status::failed);
}

// Lowers this process's file-size limit, so that writes beyond it fail with EFBIG the way
// a full disk fails them with ENOSPC; restored on destruction.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Going past the limit raises SIGXFSZ, which ends the process by default. When it is
        // ignored, the write returns an error instead, so this has to come before the limit is
        // lowered.
        previousHandler_ = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered in the copy. The hard limit stays, because a process
        // without privileges could not raise that one again.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back before the signal handler does. The other way round, a write in
        // between could meet the low limit and end the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previousHandler_);
    }

  private:
    rlimit saved_{};
    sighandler_t previousHandler_ = SIG_DFL;
};

TEST(AACFileWriter, AWriteErrorFailsTheWriterWithItsTextAndKeepsTheFragmentsWritten) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "audio.m4a";
    AACFileWriter writer(path, AACFileWriter::Settings{});
    FinishOutcome outcome;
    {
        // Room for the header and a 5-second fragment or two (some 40 to 80 KB each), not
        // for all four: the failing write leaves a fragment partly written.
        FileSizeLimit limit(120'000);
        ASSERT_TRUE(writer.startWriting());
        appendAll(writer, testSignal(48'000 * 20));
        EXPECT_TRUE(writer.waitUntilIdleForTesting(120s));
        EXPECT_EQ(writer.status(), Status::failed);
        EXPECT_FALSE(writer.isReadyForMoreMediaData());
        EXPECT_FALSE(writer.append(*makeSampleBuffer(testSignal(1024), 48'000 * 20)));
        outcome = finish(writer);
    }
    EXPECT_EQ(outcome.status, Status::failed);
    EXPECT_EQ(outcome.errorMessage, writer.errorMessage());
    // The reason, the file, and how much of the recording it holds.
    std::smatch match;
    const std::string message = outcome.errorMessage.value_or("");
    ASSERT_TRUE(std::regex_match(message, match,
                                 std::regex("cannot write the file: File too large: (.*) holds "
                                            "the first ([0-9]+\\.[0-9]) s")))
        << message;
    EXPECT_EQ(match[1].str(), path.string());
    // Cut back to the fragments that were whole: the file ends where its last box ends, and
    // decodes as long as the message says.
    EXPECT_TRUE(testing::endsInWholeBoxes(path));
    EXPECT_LT(std::filesystem::file_size(path), 120'000u);
    const double seconds = decodeAudioFile(path).seconds();
    EXPECT_GE(seconds, 4.9);
    EXPECT_NEAR(seconds, std::stod(match[2].str()), 0.06);
}

TEST(AACFileWriter, CancellingClosesTheFileAsItStandsAndTheFinishReportsIt) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "audio.m4a";
    AACFileWriter writer(path, AACFileWriter::Settings{});
    ASSERT_TRUE(writer.startWriting());
    appendAll(writer, testSignal(48'000 * 6));
    // Makes sure that the 5 s fragment is on disk. Without the wait, the cancel could come before
    // queued audio was written, and the length check at the end would depend on timing.
    ASSERT_TRUE(writer.waitUntilIdleForTesting(120s));
    writer.cancelWriting();
    EXPECT_EQ(writer.status(), Status::cancelled);
    EXPECT_FALSE(writer.isReadyForMoreMediaData());
    EXPECT_FALSE(writer.append(*makeSampleBuffer(testSignal(1024), 48'000 * 6)));
    // A finish after a cancel still completes and reports the cancel as a status, without an error
    // message.
    const FinishOutcome outcome = finish(writer);
    EXPECT_EQ(outcome.status, Status::cancelled);
    EXPECT_EQ(outcome.errorMessage, std::nullopt);
    // The first fragment (5 s of packets, counted from the first priming frame) was
    // complete before the cancel.
    EXPECT_GE(decodeAudioFile(path).seconds(), 4.9);
}

TEST(AACFileWriter, MayBeDestroyedWhileWritingOrFromItsOwnCompletion) {
    TemporaryDirectory directory;
    const auto abandoned = directory.path() / "abandoned.m4a";
    const auto finished = directory.path() / "finished.m4a";
    {
        AACFileWriter writer(abandoned, AACFileWriter::Settings{});
        ASSERT_TRUE(writer.startWriting());
        appendAll(writer, testSignal(48'000 * 6));
        // As with the cancel, the full fragment has to be written before the writer goes out of
        // scope at the end of this block.
        ASSERT_TRUE(writer.waitUntilIdleForTesting(120s));
    }
    // Destroyed while writing: cancelled, with the complete fragment kept.
    EXPECT_GE(decodeAudioFile(abandoned).seconds(), 4.9);

    // Held by a pointer so that the completion below can destroy the writer itself.
    auto writer = std::make_unique<AACFileWriter>(finished, AACFileWriter::Settings{});
    ASSERT_TRUE(writer->startWriting());
    appendAll(*writer, testSignal(48'000));
    Semaphore destroyed;
    Status finalStatus = Status::unknown;
    writer->finishWriting([&](Status status, const std::optional<std::string>&) {
        finalStatus = status;
        // Runs the destructor on the thread that is making this call. A destructor that waited for
        // that thread to end would wait for itself.
        writer.reset();
        // Must come last: the test thread reads finalStatus and leaves the scope of these locals
        // once it is woken.
        destroyed.signal();
    });
    ASSERT_TRUE(destroyed.waitFor(120s));
    EXPECT_EQ(finalStatus, Status::completed);
    EXPECT_GE(decodeAudioFile(finished).frameCount(), 48'000);
}

// The crash-safety child: started by the test below with TALMERIC_AAC_CHILD_FILE set, it
// writes TALMERIC_AAC_CHILD_SECONDS of audio as fast as it can, says so and waits to be
// killed. In a normal run it does nothing.
TEST(AACFileWriterCrashChild, WritesAudioAndWaitsToBeKilled) {
    const char* file = std::getenv("TALMERIC_AAC_CHILD_FILE");
    const char* seconds = std::getenv("TALMERIC_AAC_CHILD_SECONDS");
    // Returning here counts as a pass, so the test does no harm when the whole suite runs.
    if (!file || !seconds) return;
    AACFileWriter writer(file, AACFileWriter::Settings{});
    ASSERT_TRUE(writer.startWriting());
    // Reads what std::to_string wrote in the parent: 12.000000 s become 576,000 frames.
    appendAll(writer, testSignal(static_cast<std::int64_t>(std::atof(seconds) * sampleRate)));
    // The parent may kill this process only after everything was written; otherwise the decodable
    // length would depend on timing. The status check makes sure that the file is still open-ended
    // and not finished or failed.
    ASSERT_TRUE(writer.waitUntilIdleForTesting(300s));
    ASSERT_EQ(writer.status(), Status::writing);
    // std::endl also flushes. Without that the text could stay in the buffer of the pipe, and the
    // parent would wait in vain.
    std::cout << "AAC-CHILD-WRITTEN" << std::endl;
    while (true) pause();
}

TEST(AACFileWriter, AKilledProcessLeavesAFileThatDecodesUpToItsLastFragment) {
    struct Case {
        double writtenSeconds;
        double decodableSeconds;
    };
    // The bounds leave room. With fragments of 5 s, 12 s contain two complete ones, about 10 s,
    // and 23 s contain four, about 20 s.
    for (const Case testCase : {Case{12, 5}, Case{23, 18}}) {
        SCOPED_TRACE(testCase.writtenSeconds);
        TemporaryDirectory directory;
        const auto path = directory.path() / "audio.m4a";
        testing::Subprocess::Options options;
        options.environment = {
            {"TALMERIC_AAC_CHILD_FILE", path.string()},
            {"TALMERIC_AAC_CHILD_SECONDS", std::to_string(testCase.writtenSeconds)}};
        // The filter limits the child to the one test that writes and waits. Without it the child
        // would run the whole suite, this test included.
        testing::Subprocess child(currentExecutable(), {"--gtest_filter=AACFileWriterCrashChild.*"},
                                  options);
        ASSERT_TRUE(child.waitForOutput("AAC-CHILD-WRITTEN", std::chrono::minutes(5)))
            << child.standardOutput() << child.standardError();
        child.signal(SIGKILL);
        // SIGKILL cannot be caught, so no destructor and no finish runs in the child. 128 plus the
        // signal number, here 137, shows that the kill ended it and not an early exit.
        ASSERT_EQ(child.wait(), 128 + SIGKILL);

        const auto decoded = decodeAudioFile(path);
        std::cout << "killed after " << testCase.writtenSeconds
                  << " s written: " << decoded.seconds() << " s decodable\n";
        EXPECT_GE(decoded.seconds(), testCase.decodableSeconds);
        ASSERT_EQ(decoded.channels.size(), 2u);
        // One second starting at frame 4800 lies well inside the first fragment, so it is present
        // in both cases.
        const auto body = std::span(decoded.channels[0]).subspan(toneStart, 48'000);
        EXPECT_NEAR(testing::toneAmplitude(body, sampleRate, leftFrequency), 0.3, 0.03);
    }
}

}  // namespace
}  // namespace talmeric
