#include "TalmericCapture/Writing/StereoWriter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "TalmericCapture/Writing/FFmpegAssetWriterBackend.hpp"

namespace talmeric {
namespace {

// The file writer used when none is given: 48 kHz stereo AAC at 128 kbit/s, in fragments of
// 5 seconds.
std::shared_ptr<AssetWriterBackend> makeDefaultBackend(const std::filesystem::path& url) {
    return std::make_shared<FFmpegAssetWriterBackend>(
        url, FFmpegAssetWriterBackend::outputSettingsForStereoAAC(),
        FFmpegAssetWriterBackend::stereoFragmentInterval);
}

}  // namespace

std::shared_ptr<StereoWriter> StereoWriter::make(Config config) {
    if (config.maximumPendingFrames <= 0) throw WriterError::invalidFormat();
    const auto outputFormat = AudioFormat::makeFloat(sampleRate, 2, true);
    if (!outputFormat) throw WriterError::invalidFormat();
    auto outputBuffer = PCMBuffer::make(*outputFormat, maximumBlockFrames);
    if (!outputBuffer) throw WriterError::invalidFormat();

    std::shared_ptr<StereoWriter> writer(new StereoWriter(
        config.startHostTime, config.holdbackSeconds, std::move(config.alignedBlockHandler),
        config.maximumPendingFrames, config.renderBatchFrames, config.finishTimeout, *outputFormat,
        std::move(outputBuffer)));
    // The stage makes its first processor at once; a failing factory only disables echo
    // cancellation, which the stage records and the writer reports later.
    if (config.echoProcessorFactory) {
        writer->echoStage_ = std::make_unique<EchoCancellationStage>(
            std::move(config.echoProcessorFactory), config.echoWarmUpFrames);
    }
    if (!config.backend) config.backend = makeDefaultBackend(config.url);
    writer->backend_ = std::move(config.backend);
    return writer;
}

StereoWriter::StereoWriter(HostTime startHostTime, double holdbackSeconds,
                           AlignedBlockHandler alignedBlockHandler,
                           std::int64_t maximumPendingFrames, std::int64_t renderBatchFrames,
                           std::chrono::nanoseconds finishTimeout, AudioFormat outputFormat,
                           std::unique_ptr<PCMBuffer> outputBuffer)
    : queue_(std::make_shared<SerialQueue>("talmeric.stereo-writer")),
      holdbackFrames_(std::llround(holdbackSeconds * static_cast<double>(sampleRate))),
      maximumPendingFrames_(maximumPendingFrames),
      renderBatchFrames_(renderBatchFrames),
      finishTimeout_(finishTimeout),
      outputFormat_(outputFormat),
      outputBuffer_(std::move(outputBuffer)),
      alignedBlockHandler_(std::move(alignedBlockHandler)),
      timelineAnchorHostTime_(startHostTime) {}

StereoWriter::~StereoWriter() = default;

void StereoWriter::commonGuard() const {
    // Tested before the terminal error, so once a finish has begun callers get alreadyFinished
    // even if the writer had failed earlier.
    if (finished_ || finishRequest_) throw WriterError::alreadyFinished();
    if (terminalError_) throw *terminalError_;
}

StereoWriter::WriterError StereoWriter::fail(const WriterError& error) {
    // The latest error replaces an earlier one. Recording and returning in one step lets callers
    // write throw fail(...), so the error thrown and the one kept are the same.
    terminalError_ = error;
    return error;
}

StereoWriter::WriterError StereoWriter::fail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WriterError& writerError) {
        // A WriterError keeps its own kind; the handlers below keep at most the message of other
        // exceptions.
        return fail(writerError);
    } catch (const std::exception& other) {
        return fail(WriterError::assetWriterFailed(other.what()));
    } catch (...) {
        return fail(WriterError::assetWriterFailed("unknown error"));
    }
}

void StereoWriter::checkBackendStatus() {
    try {
        backend_->checkStatus();
    } catch (...) {
        // Any error the status check throws becomes terminal here, whichever operation asked.
        throw fail(std::current_exception());
    }
}

std::int64_t StereoWriter::frameIndex(HostTime hostTime) const {
    // Rounds to the nearest frame: 15 microseconds after the anchor is 0.72 frames and gives one
    // frame past it.
    return std::llround(exactFrame(hostTime));
}

double StereoWriter::exactFrame(HostTime hostTime) const {
    // The timeline stands still during a pause, whatever the host time.
    if (pausedFrame_) return static_cast<double>(*pausedFrame_);
    const auto anchorFrame = static_cast<double>(timelineAnchorFrame_);
    // Times before the anchor are held at its frame, so after a resume no earlier host time maps
    // back onto frames already written.
    if (hostTime <= timelineAnchorHostTime_) return anchorFrame;
    const auto nanos = static_cast<double>(HostClock::toNanos(hostTime - timelineAnchorHostTime_));
    // With the anchor at frame 96000, a host time 250 ms later gives 96000 + 12000 = 108000.
    return anchorFrame + nanos * static_cast<double>(sampleRate) / 1e9;
}

std::int64_t StereoWriter::framesInEchoStage() const noexcept {
    return echoStage_ ? echoStage_->pendingFrameCount() + echoStage_->heldFrameCount() : 0;
}

void StereoWriter::logDiscontinuity(const LaneCounters& before, const LaneCounters& after,
                                    std::int64_t frame, bool isLeft) const {
    const char* const channel = isLeft ? "left" : "right";
    const double atSeconds = static_cast<double>(frame) / static_cast<double>(sampleRate);
    // The counters are running totals, so the differences give what this one chunk cost.
    const std::int64_t gap = after.gapFrames - before.gapFrames;
    const std::int64_t overlap = after.overlapFrames - before.overlapFrames;
    const std::int64_t late = after.lateFrames - before.lateFrames;
    // A stream whose clock runs apart from the host's is brought back a wobble at a time,
    // several times a second: those steps are counted in the channel's totals at the end,
    // not logged one by one.
    constexpr auto wobble = AudioChannelLane::wobbleFrames;
    // Lateness has no tolerance: a single late frame is logged. Past this test a gap or overlap is
    // logged even if it is within the wobble itself, so a chunk with one late frame and a gap of
    // one writes both lines.
    if (late == 0 && gap <= wobble && overlap <= wobble) return;
    if (gap > 0) {
        logger_.notice(LogMessage("channel hole channel=", pub(channel), " frames=", pub(gap),
                                  " seconds=", pub(static_cast<double>(gap) / sampleRate),
                                  " atSeconds=", pub(atSeconds)));
    }
    if (overlap > 0 || late > 0) {
        logger_.notice(LogMessage("channel overlap channel=", pub(channel),
                                  " frames=", pub(overlap), " lateFrames=", pub(late),
                                  " atSeconds=", pub(atSeconds)));
    }
}

std::optional<std::string> StereoWriter::echoCancellationFailure() const {
    return queue_->sync([this]() -> std::optional<std::string> {
        // An empty result means either that no canceller is in use or that it has not failed.
        // There is no guard here, so the answer can still be had after a finish or a terminal
        // error.
        if (!echoStage_) return std::nullopt;
        return echoStage_->failureDescription();
    });
}

void StereoWriter::resetLeftStream() {
    queue_->sync([this] { resetStream(left_); });
}

void StereoWriter::resetRightStream() {
    queue_->sync([this] { resetStream(right_); });
}

void StereoWriter::resetStream(AudioChannelLane& lane) {
    assertOnQueue();
    commonGuard();
    // What the old stream still held is placed first: the new one begins after it.
    lane.endStream(nextOutputFrame_);
    if (echoStage_) {
        // The processor restarts exactly where audio of the new stream begins.
        const std::int64_t resetFrame = std::max(nextOutputFrame_, lane.endFrame());
        // With output at 1000 and the lane ending at 1480, the restart is at 1480; a lane ending
        // at 900 gives 1000. The search keeps the list ascending, as applyEchoResets looks only at
        // the front, and two streams reset at the same frame share one restart.
        const auto position =
            std::lower_bound(echoResetFrames_.begin(), echoResetFrames_.end(), resetFrame);
        if (position == echoResetFrames_.end() || *position != resetFrame) {
            echoResetFrames_.insert(position, resetFrame);
        }
        // A restart at the current output frame is due now; later ones wait until renderLive
        // reaches them.
        applyEchoResets();
    }
}

void StereoWriter::checkHealth() {
    queue_->sync([this] {
        // Unlike commonGuard, this does not refuse a writer that is finishing or finished; only a
        // recorded error stops the check.
        if (terminalError_) throw *terminalError_;
        checkBackendStatus();
        try {
            drainPending();
        } catch (...) {
            // Whatever the drain throws becomes terminal here, including sample buffer errors,
            // which advanceTimeline passes on without recording. An error already recorded is
            // simply stored again.
            throw fail(std::current_exception());
        }
    });
}

StereoWriter::LaneCounters StereoWriter::countersOf(const AudioChannelLane& lane) noexcept {
    return LaneCounters{lane.realFrames(), lane.lateFrames(), lane.overlapFrames(),
                        lane.gapFrames()};
}

StereoWriter::LaneCounters StereoWriter::laneCountersForTesting(bool left) const {
    // Read on the queue, so the four counts belong to the same moment and not to a half-placed
    // chunk.
    return queue_->sync([this, left] { return countersOf(left ? left_ : right_); });
}

std::int64_t StereoWriter::nextOutputFrameForTesting() const {
    return queue_->sync([this] { return nextOutputFrame_; });
}

}  // namespace talmeric
