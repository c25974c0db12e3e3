// The FFmpeg asset-writer backend: its error texts over a fake file writer, and real files.
#include "TalmericCapture/Writing/FFmpegAssetWriterBackend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "Support/DecodedAudio.hpp"
#include "Support/Subprocess.hpp"
#include "TalmericPlatform/Semaphore.hpp"

namespace talmeric {
namespace {

using testing::TemporaryDirectory;
using BackendError = FFmpegAssetWriterBackend::BackendError;
using Status = AACFileWriter::Status;
using namespace std::chrono_literals;

// A file writer whose statuses the test sets.
class FakeFileWriter final : public FFmpegAssetWriterBackend::FileWriter {
  public:
    // The test and the fake share this object: the backend takes ownership of the fake, so a test
    // keeps its own pointer to the state and sets through it what the writer reports next.
    struct State {
        bool startSucceeds = true;
        Status status = Status::unknown;
        std::optional<std::string> errorMessage;
        Status finishStatus = Status::completed;
        std::optional<std::string> finishMessage;
    };

    explicit FakeFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Overwrites whatever status was set before. A test that wants another status must therefore
    // set it after the backend has been constructed, since construction starts the writer.
    bool startWriting() override {
        state_->status = state_->startSucceeds ? Status::writing : Status::failed;
        return state_->startSucceeds;
    }
    Status status() const override { return state_->status; }
    std::optional<std::string> errorMessage() const override { return state_->errorMessage; }
    bool isReadyForMoreMediaData() const override { return true; }
    bool append(const SampleBuffer&) override { return true; }
    // Moves the writer to its final status first and then runs the completion on the calling
    // thread, before returning, so the fake needs no thread of its own.
    void finishWriting(AACFileWriter::FinishCompletion completion) override {
        state_->status = state_->finishStatus;
        completion(state_->finishStatus, state_->finishMessage);
    }

  private:
    std::shared_ptr<State> state_;
};

// Turns an error into text that tests can compare. Null gives an empty string, which stands for
// success. Another std::exception gets a prefix, so it cannot pass for an expected backend text,
// and its own message shows in the failure.
std::string descriptionOf(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const BackendError& backendError) {
        return backendError.description();
    } catch (const std::exception& other) {
        return std::string("not a BackendError: ") + other.what();
    }
}

// An empty result means that checkStatus() did not throw. The current exception goes through
// descriptionOf(), so status errors and finish errors are compared in the same form.
std::string checkStatusDescription(const FFmpegAssetWriterBackend& backend) {
    try {
        backend.checkStatus();
        return "";
    } catch (...) {
        return descriptionOf(std::current_exception());
    }
}

// Makes the asynchronous finish synchronous. The completion stores its error before it signals, so
// the result is complete once the wait has succeeded. EXPECT is used because ASSERT macros cannot
// return from a function that has a result.
std::exception_ptr finishAndWait(FFmpegAssetWriterBackend& backend) {
    std::exception_ptr result;
    Semaphore done;
    backend.finish([&](std::exception_ptr error) {
        result = error;
        done.signal();
    });
    EXPECT_TRUE(done.waitFor(120s)) << "the finish never completed";
    return result;
}

std::unique_ptr<SampleBuffer> stereoBuffer(std::span<const float> interleaved,
                                           std::int64_t firstFrame) {
    // The samples are interleaved, so two floats make one frame: 8192 floats give 4096 frames. The
    // start time counts frames at a timescale of 48000, which places frame 48000 at exactly 1 s.
    const auto format = AudioFormat::makeFloat(48000, 2, true);
    std::unique_ptr<SampleBuffer> buffer;
    SampleBuffer::create(*format, static_cast<std::int64_t>(interleaved.size() / 2),
                         MediaTime{firstFrame, 48000}, MediaTime{1, 48000}, buffer);
    // One buffer holds both channels, and its size is in bytes: 8192 floats are 32768 bytes. The
    // const_cast is there because AudioBuffer holds a mutable pointer.
    const AudioBuffer data{2, static_cast<std::uint32_t>(interleaved.size() * sizeof(float)),
                           const_cast<float*>(interleaved.data())};
    buffer->setData(std::span(&data, 1));
    return buffer;
}

// Appends `seconds` of a quiet stereo tone in 4096-frame buffers and returns the frames
// appended; stops when the backend stops taking them.
std::int64_t appendTone(FFmpegAssetWriterBackend& backend, double seconds) {
    std::vector<float> samples(4096 * 2);
    // Only the loop bound is exact; the buffers are always whole. For 11 s the total is 528000
    // frames, and the loop appends 129 buffers.
    const auto total = static_cast<std::int64_t>(seconds * 48000);
    for (std::int64_t frame = 0; frame < total; frame += 4096) {
        for (std::size_t i = 0; i < 4096; ++i) {
            // The phase comes from the absolute frame number, so the tone runs on without a jump
            // between buffers. At 0.05 radians a frame it is about 382 Hz.
            samples[2 * i] = samples[2 * i + 1] =
                0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(frame + i)));
        }
        // The deadline starts anew for each buffer, so it limits a single stall and not the whole
        // tone.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!backend.isReadyForMoreMediaData()) {
            // A failed writer may never become ready again, so its status is looked at while
            // waiting. The buffer just prepared has not been appended and is not counted in the
            // returned frames.
            if (!checkStatusDescription(backend).empty()) return frame;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the backend stayed busy";
                return frame;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (!backend.append(*stereoBuffer(samples, frame))) return frame;
    }
    // Rounds up to whole buffers, matching what the loop appended: 528000 gives (528000 + 4095) /
    // 4096 = 129, and 129 * 4096 = 528384 frames.
    return (total + 4095) / 4096 * 4096;
}

TEST(FFmpegAssetWriterBackend, ReportsTheWritersStatusAsBackendErrors) {
    struct Case {
        Status status;
        std::optional<std::string> message;
        const char* description;  // empty: no error
    };
    // Unknown and writing count as healthy. Completed is an error here, because this check belongs
    // to the time before the finish. A failure without a message falls back to "unknown error".
    const Case cases[] = {
        {Status::unknown, std::nullopt, ""},
        {Status::writing, std::nullopt, ""},
        {Status::completed, std::nullopt,
         "FFmpeg writer has unexpected status: completed before finalization"},
        {Status::failed, std::nullopt, "FFmpeg writer failed: unknown error"},
        {Status::failed, "cannot write the file: No space left on device",
         "FFmpeg writer failed: cannot write the file: No space left on device"},
        {Status::cancelled, std::nullopt, "FFmpeg writer was cancelled"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(rawValue(testCase.status));
        auto state = std::make_shared<FakeFileWriter::State>();
        FFmpegAssetWriterBackend backend(std::make_unique<FakeFileWriter>(state));
        // Set only now, because startWriting() has put the status to writing during construction.
        state->status = testCase.status;
        state->errorMessage = testCase.message;
        EXPECT_EQ(checkStatusDescription(backend), testCase.description);
    }
}

TEST(FFmpegAssetWriterBackend, FinishCompletesWithTheWritersFinalStatus) {
    struct Case {
        Status finalStatus;
        std::optional<std::string> message;
        const char* description;  // empty: success
    };
    // The verdicts differ from those of checkStatus(): completed is now the one success, while
    // writing has become an error, since a finished writer must have reached a final status.
    const Case cases[] = {
        {Status::completed, std::nullopt, ""},
        {Status::cancelled, std::nullopt, "FFmpeg writer was cancelled"},
        {Status::failed, std::nullopt, "FFmpeg writer failed: unknown error"},
        {Status::failed, "cannot flush the file to the disk: Input/output error",
         "FFmpeg writer failed: cannot flush the file to the disk: Input/output error"},
        {Status::writing, std::nullopt, "FFmpeg writer has unexpected status: writing"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(rawValue(testCase.finalStatus));
        auto state = std::make_shared<FakeFileWriter::State>();
        state->finishStatus = testCase.finalStatus;
        state->finishMessage = testCase.message;
        FFmpegAssetWriterBackend backend(std::make_unique<FakeFileWriter>(state));
        EXPECT_EQ(descriptionOf(finishAndWait(backend)), testCase.description);
    }
}

TEST(FFmpegAssetWriterBackend, AFailedStartFailsConstructionWithTheWritersText) {
    auto state = std::make_shared<FakeFileWriter::State>();
    // No error message is set in the state, so this also covers the fallback text for a start that
    // fails without a reason.
    state->startSucceeds = false;
    try {
        FFmpegAssetWriterBackend backend(std::make_unique<FakeFileWriter>(state));
        ADD_FAILURE() << "construction succeeded";
    } catch (const BackendError& error) {
        EXPECT_EQ(error, BackendError::startFailed("unknown error"));
        EXPECT_EQ(error.description(), "FFmpeg writer start failed: unknown error");
    }

    // A real file that is there already is not overwritten.
    TemporaryDirectory directory;
    // The file has to exist before the backend is constructed; the operating system's reason must
    // then come through in the start error.
    const auto existing = directory.path() / "existing.m4a";
    std::ofstream(existing) << "earlier";
    try {
        FFmpegAssetWriterBackend backend(existing,
                                         FFmpegAssetWriterBackend::outputSettingsForStereoAAC(),
                                         FFmpegAssetWriterBackend::stereoFragmentInterval);
        ADD_FAILURE() << "construction succeeded";
    } catch (const BackendError& error) {
        EXPECT_EQ(error.description(),
                  "FFmpeg writer start failed: cannot create the file: File exists");
    }
}

TEST(FFmpegAssetWriterBackend, RefusesInputSettingsOtherThanStereoAAC) {
    using Settings = FFmpegAssetWriterBackend::OutputSettings;
    const Settings stereo = FFmpegAssetWriterBackend::outputSettingsForStereoAAC();
    // Pins the production values, which the cases below build on. The fragment interval of 3000
    // units at 600 a second is 5 s.
    EXPECT_EQ(stereo, (Settings{0x61616320, 48000.0, 2, 128000}));
    EXPECT_EQ(FFmpegAssetWriterBackend::stereoFragmentInterval, (MediaTime{3000, 600}));

    struct Case {
        const char* name;
        Settings settings;
    };
    // Each case departs from the valid stereo settings in a single field, so a refusal can be put
    // down to that field.
    const Case cases[] = {
        {"linear PCM", {0x6C70636D, 48000.0, 2, 128000}},
        {"mono", {stereo.formatID, 48000.0, 1, 128000}},
        {"a rate AAC does not have", {stereo.formatID, 47999.0, 2, 128000}},
        {"no bit rate", {stereo.formatID, 48000.0, 2, 0}},
    };
    TemporaryDirectory directory;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        try {
            FFmpegAssetWriterBackend backend(directory.path() / "refused.m4a", testCase.settings,
                                             FFmpegAssetWriterBackend::stereoFragmentInterval);
            ADD_FAILURE() << "construction succeeded";
        } catch (const BackendError& error) {
            EXPECT_EQ(error, BackendError::cannotAddInput());
            EXPECT_EQ(error.description(), "FFmpeg writer cannot add stereo audio input");
        }
        // The settings must be refused before a file is created. A file left behind would also
        // disturb the next case, which uses the same path and would fail with "File exists"
        // instead.
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "refused.m4a"));
    }
    // A fragment interval the writer cannot use is the writer's own creation error.
    EXPECT_THROW(
        FFmpegAssetWriterBackend(directory.path() / "refused.m4a", stereo, MediaTime::invalid()),
        AACFileWriter::Error);
}

TEST(FFmpegAssetWriterBackend, WritesTheStereoFileInFiveSecondFragments) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "recording.m4a";
    FFmpegAssetWriterBackend backend(path, FFmpegAssetWriterBackend::outputSettingsForStereoAAC(),
                                     FFmpegAssetWriterBackend::stereoFragmentInterval);
    const std::int64_t appendedFrames = appendTone(backend, 11);
    EXPECT_NO_THROW(backend.checkStatus());
    EXPECT_EQ(descriptionOf(finishAndWait(backend)), "");
    // After a successful finish the status stays completed, which checkStatus() reports as an
    // error; it is meant for a recording still in progress.
    EXPECT_EQ(checkStatusDescription(backend),
              "FFmpeg writer has unexpected status: completed before finalization");

    const auto facts = testing::probeAudioFile(path);
    EXPECT_EQ(facts.codecName, "aac");
    EXPECT_EQ(facts.sampleRate, 48000);
    EXPECT_EQ(facts.channelCount, 2);
    const auto boxes = testing::topLevelBoxTypes(path);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 3);  // 0-5, 5-10, 10-11 s
    const auto decoded = testing::decodeAudioFile(path);
    // AAC holds 1024 frames a packet, so the decoder may return up to one packet more than was
    // appended, but nothing may be missing. The 528384 frames appended are exactly 516 packets.
    EXPECT_GE(decoded.frameCount(), appendedFrames);
    EXPECT_LE(decoded.frameCount(), appendedFrames + 1024);
}

TEST(FFmpegAssetWriterBackend, ADiskErrorWhileWritingSurfacesInCheckStatusAndFinish) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "recording.m4a";
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    // Room for the header and the first fragment or two; later writes fail like a full disk.
    // A minute of the tone is well beyond it at any rate the encoder chooses for it.
    rlimit limit = saved;
    limit.rlim_cur = 120'000;
    setrlimit(RLIMIT_FSIZE, &limit);

    std::string statusText;
    std::string finishText;
    {
        FFmpegAssetWriterBackend backend(path,
                                         FFmpegAssetWriterBackend::outputSettingsForStereoAAC(),
                                         FFmpegAssetWriterBackend::stereoFragmentInterval);
        appendTone(backend, 60);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while ((statusText = checkStatusDescription(backend)).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        finishText = descriptionOf(finishAndWait(backend));
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(
        statusText.starts_with("FFmpeg writer failed: cannot write the file: File too "
                               "large: " +
                               path.string() + " holds the first "))
        << statusText;
    EXPECT_EQ(finishText, statusText);
    EXPECT_GE(testing::decodeAudioFile(path).seconds(), 4.9);
}

}  // namespace
}  // namespace talmeric
