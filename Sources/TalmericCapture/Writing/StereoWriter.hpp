#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TalmericCapture/Vocabulary/CaptureWriting.hpp"
#include "TalmericCapture/Writing/AEC3Processing.hpp"
#include "TalmericCapture/Writing/AlignedBlock.hpp"
#include "TalmericCapture/Writing/AssetWriterBackend.hpp"
#include "TalmericCapture/Writing/AudioChannelLane.hpp"
#include "TalmericCapture/Writing/EchoCancellationStage.hpp"
#include "TalmericCapture/Writing/WriterError.hpp"
#include "TalmericLogging/Logger.hpp"
#include "TalmericPlatform/AudioFormat.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/PCMBuffer.hpp"
#include "TalmericPlatform/SampleBuffer.hpp"
#include "TalmericPlatform/SerialQueue.hpp"

namespace talmeric {

// Turns two independently clocked mono streams into one 48 kHz stereo file: the microphone
// on the left, system audio on the right. Every buffer carries the host time of its first
// frame; the writer maps host times onto one frame timeline (frame 0 = `startHostTime`),
// places each channel's audio in its lane and emits interleaved stereo blocks in strict
// frame order. Output runs up to where both channels have audio, and never further behind
// the newest audio of either channel than the holdback, so a channel that fell silent is
// filled with silence once the holdback has passed. Blocks optionally pass through the echo
// canceller (microphone = capture, system audio = reference) and are queued in memory, up to
// `maximumPendingFrames`, while the file writer is not ready.
//
// Placement. A resampled chunk is placed at round(exactFrame(hostTime) + offset), where
// exactFrame is the unrounded frame of the host time and offset is where the resampler's
// output for this chunk starts relative to the chunk's first input frame (0 for 48 kHz
// input). A streaming resampler's output trails its input by an amount that varies from
// call to call; placing each chunk's output where it really belongs keeps consecutive
// resampled chunks contiguous and on time. Placed by the host time alone, a 44.1 kHz
// microphone would land 10–40 ms late and leave a run of zeros at every chunk boundary.
//
// Threads. Every operation runs on the writer's own serial queue ("talmeric.stereo-writer")
// and the caller waits for it; none may be called from that queue (nor from
// `alignedBlockHandler`, which runs there). `finish` blocks its caller until the file is
// closed or `finishTimeout` passed.
//
// Failures. Conversion errors of one buffer (`invalidFormat`, `formatChanged`,
// `conversionFailed`) and sample-buffer errors are raised without ending the writer. File
// writer errors, a refused append and backpressure are terminal: every later call except
// `finish` fails with the same error. A finish after backpressure still closes the file at
// the frame reached; after any other terminal error it fails at once. An echo canceller
// failure never fails the writer: it is logged once and the microphone is written
// unprocessed from then on (`echoCancellationFailure`).
//
// Held by `std::shared_ptr`: the finish's timers and the file writer's completion hold it
// weakly.
class StereoWriter final : public CaptureWriting,
                           public std::enable_shared_from_this<StereoWriter> {
  public:
    using Report = WriterReport;

    using WriterError = talmeric::WriterError;

    // Told about every block that reached the file writer, in frame order without gaps: its
    // first frame and its interleaved samples as written (after muting).
    using AlignedBlockHandler =
        std::function<void(std::int64_t firstFrame, const std::vector<float>& samples)>;
    using EchoProcessorFactory = EchoCancellationStage::ProcessorFactory;

    static constexpr std::chrono::nanoseconds defaultFinishTimeout = std::chrono::seconds(10);
    static constexpr std::int64_t sampleRate = 48'000;
    static constexpr std::int64_t maximumBlockFrames = 4096;
    static constexpr std::int64_t echoFrameLength = 480;
    static constexpr std::chrono::milliseconds finishRetryInterval{5};

    // What a writer is made with. Only `url`, `startHostTime` and `maximumPendingFrames` have
    // no usable default.
    struct Config {
        std::filesystem::path url = {};  // the output file
        HostTime startHostTime = 0;      // host time of frame 0
        // How far output stays behind the newest audio of either channel.
        double holdbackSeconds = 0;
        // Bound (> 0) on frames queued for a busy file writer, the echo stage's warm-up
        // frames included.
        std::int64_t maximumPendingFrames = 0;
        AlignedBlockHandler alignedBlockHandler = nullptr;  // may be empty
        std::chrono::nanoseconds finishTimeout = defaultFinishTimeout;
        // The file writer; when null, the FFmpeg writer for `url`.
        std::shared_ptr<AssetWriterBackend> backend = nullptr;
        // When set, the microphone is echo-cancelled against system audio (a failing factory
        // only disables that), each new processor warming up on the first `echoWarmUpFrames`
        // of the far end (EchoCancellationStage).
        EchoProcessorFactory echoProcessorFactory = nullptr;
        std::int64_t echoWarmUpFrames = 0;
        // Live output waits in the lanes until at least this much of it is due, and is then
        // rendered in one go (0: as soon as any is); a pause and a finish render everything.
        std::int64_t renderBatchFrames = 0;
    };

    // Throws WriterError::invalidFormat, or the file writer's error.
    static std::shared_ptr<StereoWriter> make(Config config);

    ~StereoWriter() override;
    StereoWriter(const StereoWriter&) = delete;
    StereoWriter& operator=(const StereoWriter&) = delete;

    // CaptureWriting
    std::optional<std::string> echoCancellationFailure() const override;
    double pause(HostTime hostTime) override;
    double resume(HostTime hostTime) override;
    void setLeftMuted(bool muted, HostTime hostTime) override;
    void appendLeft(const PCMBuffer& buffer, HostTime hostTime) override;
    void appendRight(const PCMBuffer& buffer, HostTime hostTime) override;
    void advanceTimeline(HostTime hostTime) override;
    void resetLeftStream() override;
    void resetRightStream() override;
    void checkHealth() override;
    Report finish(HostTime stopHostTime) override;

    // How a lane absorbed its input: late drops, overlap drops and inserted silence.
    struct LaneCounters {
        std::int64_t realFrames = 0;
        std::int64_t lateFrames = 0;
        std::int64_t overlapFrames = 0;
        std::int64_t gapFrames = 0;
    };
    LaneCounters laneCountersForTesting(bool left) const;
    std::int64_t nextOutputFrameForTesting() const;

  private:
    using FinishResult = std::variant<Report, WriterError>;

    // A finish in progress; current while it is the writer's `finishRequest_`.
    struct FinishRequest {
        FinishRequest(std::int64_t targetFrame, std::function<void(FinishResult)> completion)
            : targetFrame(targetFrame), completion(std::move(completion)) {}
        const std::int64_t targetFrame;                // output ends exactly here
        std::function<void(FinishResult)> completion;  // called once
        bool backendFinishStarted = false;
        bool timeoutCancelled = false;  // the pending timeout no longer applies
    };

    struct MuteRange {
        std::int64_t start;
        std::int64_t end;  // exclusive; `openEnd` while the mute lasts
    };
    static constexpr std::int64_t openEnd = std::numeric_limits<std::int64_t>::max();

    StereoWriter(HostTime startHostTime, double holdbackSeconds,
                 AlignedBlockHandler alignedBlockHandler, std::int64_t maximumPendingFrames,
                 std::int64_t renderBatchFrames, std::chrono::nanoseconds finishTimeout,
                 AudioFormat outputFormat, std::unique_ptr<PCMBuffer> outputBuffer);

    void assertOnQueue() const noexcept { queue_->assertCurrent(); }
    void commonGuard() const;
    // Records `error` as the terminal error and returns it for throwing.
    WriterError fail(const WriterError& error);
    // The same for any error: a WriterError as it is, anything else as assetWriterFailed.
    WriterError fail(const std::exception_ptr& error);
    void checkBackendStatus();

    // Timeline (StereoWriter.cpp).
    std::int64_t frameIndex(HostTime hostTime) const;
    double exactFrame(HostTime hostTime) const;
    void resetStream(AudioChannelLane& lane);
    // Logs what placing a chunk at `frame` cost a channel beyond its wobble: a hole its
    // stream left before it, audio of it dropped over audio already there, or lost.
    void logDiscontinuity(const LaneCounters& before, const LaneCounters& after, std::int64_t frame,
                          bool isLeft) const;
    static LaneCounters countersOf(const AudioChannelLane& lane) noexcept;

    // Input (StereoWriter+Buffers.cpp).
    void append(const PCMBuffer& buffer, HostTime hostTime, AudioChannelLane& lane, bool isLeft);

    // Output: block production and delivery (StereoWriter+Flow.cpp).
    // `renderLive` once a batch is due.
    void renderLiveBatch(std::int64_t targetFrame);
    void renderLive(std::int64_t targetFrame);
    std::int64_t alignedFrameCount(std::int64_t targetFrame) const;
    AlignedBlock makeAlignedBlock(std::int64_t frameCount) const;
    void applyEchoResets();
    // Frames the echo stage holds on their way to the queue: its 10 ms frame being collected
    // and what its warm-up holds. They count against `maximumPendingFrames`.
    std::int64_t framesInEchoStage() const noexcept;
    void advanceOutput(std::int64_t frameCount);
    void enqueueLive(AlignedBlock block);
    void drainPending();
    void restoreUnprocessedMicrophoneOnce();
    void appendToBackend(AlignedBlock& block);
    std::unique_ptr<SampleBuffer> makeSampleBuffer(const AlignedBlock& block);

    // Pause (StereoWriter+Pause.cpp). The buffer to append, `buffer` itself, a trimmed copy
    // held in `trimmed`, or null when all of it precedes the start or the resume point.
    const PCMBuffer* inputFromTimelineAnchor(const PCMBuffer& buffer, HostTime hostTime,
                                             std::unique_ptr<PCMBuffer>& trimmed) const;

    // Mute (StereoWriter+Mute.cpp).
    void applyingLeftMute(AlignedBlock& block);

    // Finish (StereoWriter+Finish.cpp).
    void beginFinish(HostTime stopHostTime, std::function<void(FinishResult)> completion);
    void pumpFinish();
    void scheduleFinishRetryIfNeeded();
    void completeFinish(const std::shared_ptr<FinishRequest>& request, FinishResult result);
    Report makeReport() const;
    // One line per channel: its frames, and those it lost to holes, overlaps and lateness.
    void logChannelTotals() const;
    static WriterError finishError(const std::exception_ptr& error);

    // Shared with the finish's timers and the file writer's completion, which may outlive
    // the writer.
    const std::shared_ptr<SerialQueue> queue_;

    // Fixed at construction.
    const std::int64_t holdbackFrames_;
    const std::int64_t maximumPendingFrames_;
    const std::int64_t renderBatchFrames_;
    const std::chrono::nanoseconds finishTimeout_;
    const AudioFormat outputFormat_;
    const Logger logger_{"talmeric", "stereo-writer"};

    // Everything below is confined to `queue_`.
    std::shared_ptr<AssetWriterBackend> backend_;
    AudioChannelLane left_;
    AudioChannelLane right_;
    std::unique_ptr<PCMBuffer> outputBuffer_;  // 4096 frames, reused for every sample buffer
    std::unique_ptr<EchoCancellationStage> echoStage_;
    bool echoFailureLogged_ = false;
    std::vector<std::int64_t> echoResetFrames_;  // ascending, no duplicates
    std::deque<MuteRange> leftMuteRanges_;       // increasing
    AlignedBlockHandler alignedBlockHandler_;
    std::deque<AlignedBlock> pending_;  // waiting for the file writer, oldest first
    std::int64_t pendingFrames_ = 0;
    std::int64_t nextOutputFrame_ = 0;  // everything before it has been emitted
    // The clock's frame as of the last `advanceTimeline`; unbounded before the first.
    std::int64_t clockFrame_ = std::numeric_limits<std::int64_t>::max();
    HostTime timelineAnchorHostTime_;
    std::int64_t timelineAnchorFrame_ = 0;
    std::optional<std::int64_t> pausedFrame_;
    float leftPeak_ = 0;
    float rightPeak_ = 0;
    std::optional<WriterError> terminalError_;
    std::shared_ptr<FinishRequest> finishRequest_;
    bool retryScheduled_ = false;
    bool finished_ = false;
};

}  // namespace talmeric
