/*
 * Drives EchoCancellationStage with numbered audio and checks which blocks come out, when, and
 * whether their left channel was processed or raw. Blocks go in through append, flush or reset;
 * the stage cuts them into 480-frame pieces, hands these to a substitute processor and emits the
 * results into a sink. The substitute writes what it saw to a log shared with the test, and the
 * sink can refuse blocks, so both ends of the stage can fail on demand. Since a sample's value
 * gives its timeline frame, a lost, repeated or shifted frame shows up as a wrong number. The
 * later tests add a warm-up length, which makes the stage hold frames.
 */
#include "TalmericCapture/Writing/EchoCancellationStage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace talmeric {
namespace {

// What every substitute processor made by one factory saw.
struct ProcessorLog {
    // Goes up when the factory is called, so a test can tell whether a reset asked for another
    // processor.
    int created = 0;
    // One entry per process call, the throwing one included, because recording comes before the
    // throw.
    std::vector<std::vector<float>> microphoneFrames;
    std::vector<std::vector<float>> referenceFrames;
    // The warm-up's pass over the opening at each call.
    std::vector<AEC3Processing::OpeningPass> passOfCall;
};

// Records its input and "cancels" by negating the microphone, so that processed and raw left
// channels are told apart. Throws on call number `failingCall` (1-based; 0 = never).
class SubstituteProcessor : public AEC3Processing {
  public:
    // The log is shared because the stage owns the processor and drops it at a reset or failure,
    // while the test still reads the log afterwards.
    SubstituteProcessor(std::shared_ptr<ProcessorLog> log, int failingCall)
        : log_(std::move(log)), failingCall_(failingCall) {}

    // Any non-zero value would do: a failed stage reports 0, and the two must differ for the
    // failure test to see the change.
    std::int64_t outputDelayFrames() const override { return 430; }

    void process(std::span<const float> microphone, std::span<const float> reference,
                 std::span<float> output) override {
        EXPECT_EQ(microphone.size(), 480u);
        EXPECT_EQ(reference.size(), 480u);
        EXPECT_EQ(output.size(), 480u);
        // The spans are only views of the caller's buffers, so the samples are copied to stay
        // valid after the call.
        log_->microphoneFrames.emplace_back(microphone.begin(), microphone.end());
        log_->referenceFrames.emplace_back(reference.begin(), reference.end());
        log_->passOfCall.push_back(pass_);
        // Counting starts at 1 after the increment, so 0 never matches. With failingCall 3 the
        // third call is already in the log when it throws, and its output is left unwritten.
        if (++calls_ == failingCall_)
            throw std::runtime_error("AEC3 capture failed with status -7");
        for (std::size_t i = 0; i < output.size(); ++i) output[i] = -microphone[i];
    }

    // The pass stays in force until it is set again; process stamps the current one on each call
    // it logs.
    void setOpeningPass(OpeningPass pass) override { pass_ = pass; }

  private:
    std::shared_ptr<ProcessorLog> log_;
    int failingCall_;
    // Counts the calls of this one processor, whereas the log gathers those of all processors from
    // the same factory.
    int calls_ = 0;
    OpeningPass pass_ = OpeningPass::none;
};

// The returned function holds its own reference to the log, and each processor it makes starts
// counting towards failingCall afresh.
EchoCancellationStage::ProcessorFactory factory(const std::shared_ptr<ProcessorLog>& log,
                                                int failingCall = 0) {
    return [log, failingCall]() -> std::unique_ptr<AEC3Processing> {
        ++log->created;
        return std::make_unique<SubstituteProcessor>(log, failingCall);
    };
}

// Left = the timeline frame + 1, right = its negative minus 0.5: every sample tells where it
// came from.
float leftAt(std::int64_t frame) {
    // The + 1 keeps frame 0 from being 0, whose negation compares equal to itself and would hide
    // whether it was processed. It also tells real samples from zero padding.
    return static_cast<float>(frame + 1);
}
float rightAt(std::int64_t frame) {
    // The half keeps frame 0 audible at -0.5, which matters where a silent right channel delays
    // the warm-up. It also keeps right samples apart from negated left ones: for frame 4 they are
    // -4.5 and -5.
    return -static_cast<float>(frame) - 0.5f;
}

AlignedBlock blockAt(std::int64_t firstFrame, std::int64_t frameCount) {
    AlignedBlock block;
    block.firstFrame = firstFrame;
    // Samples are interleaved, left before right. A frameCount of 0 gives an empty block that
    // still carries its firstFrame.
    for (std::int64_t frame = firstFrame; frame < firstFrame + frameCount; ++frame) {
        block.samples.push_back(leftAt(frame));
        block.samples.push_back(rightAt(frame));
    }
    return block;
}

// Collects emitted blocks; can be told to throw instead.
struct Sink {
    std::vector<AlignedBlock> blocks;
    bool failing = false;

    EchoCancellationStage::Emit emit() {
        // Captures the sink by pointer, so the sink must outlive the callback, and `failing` is
        // read when a block arrives. The throw comes before the move, so a refused block is left
        // intact for the caller to send again.
        return [this](AlignedBlock&& block) {
            if (failing) throw std::runtime_error("writer backpressure exceeded 1000 frames");
            blocks.push_back(std::move(block));
        };
    }
};

// Checks that `block` holds frames [firstFrame, firstFrame + frameCount) with the left channel
// processed (negated, raw kept in originalLeft) or raw (no originalLeft).
void expectBlock(const AlignedBlock& block, std::int64_t firstFrame, std::int64_t frameCount,
                 bool processed) {
    SCOPED_TRACE("block at " + std::to_string(firstFrame));
    EXPECT_EQ(block.firstFrame, firstFrame);
    // A failed ASSERT leaves this helper but not the calling test. The two checks here must come
    // before the loop, which indexes samples and dereferences originalLeft.
    ASSERT_EQ(block.frameCount(), frameCount);
    ASSERT_EQ(block.originalLeft.has_value(), processed);
    for (std::int64_t i = 0; i < frameCount; ++i) {
        const float raw = leftAt(firstFrame + i);
        ASSERT_EQ(block.samples[2 * i], processed ? -raw : raw) << "frame " << i;
        ASSERT_EQ(block.samples[2 * i + 1], rightAt(firstFrame + i)) << "frame " << i;
        if (processed) {
            ASSERT_EQ((*block.originalLeft)[i], raw) << "frame " << i;
        }
    }
}

// Feeds blocks of various sizes from frame 1000 on and compares what comes out after each single
// append, so a frame emitted one append late fails even if the total is right.
TEST(EchoCancellationStage, EmitsOneBlockPerCompleted10msFrameStampedWithItsFirstFrame) {
    struct Expected {
        std::int64_t firstFrame;
        std::int64_t frameCount;
    };
    struct Case {
        std::string name;
        std::vector<std::int64_t> blockSizes;
        // The outer index is the append, the inner list the blocks it must release; an empty inner
        // list means that append releases nothing.
        std::vector<std::vector<Expected>> emittedAfterEachBlock;
        std::int64_t pendingAtEnd;
    };
    // Pending is what is left over from whole 480s: 1000 frames give two blocks and 1000 - 960 =
    // 40 pending. In the last case 1 + 0 + 478 = 479 releases nothing, the next frame completes
    // 480, and the one after stays pending.
    const std::vector<Case> cases = {
        {"100, 380, 480", {100, 380, 480}, {{}, {{1000, 480}}, {{1480, 480}}}, 0},
        {"one frame at a time", {480, 480}, {{{1000, 480}}, {{1480, 480}}}, 0},
        {"block spanning frames", {1000}, {{{1000, 480}, {1480, 480}}}, 40},
        {"single frames", {1, 0, 478, 1, 1}, {{}, {}, {}, {{1000, 480}}, {}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ProcessorLog>();
        EchoCancellationStage stage(factory(log));
        Sink sink;
        std::int64_t frame = 1000;
        for (std::size_t b = 0; b < c.blockSizes.size(); ++b) {
            const std::size_t before = sink.blocks.size();
            stage.append(blockAt(frame, c.blockSizes[b]), sink.emit());
            frame += c.blockSizes[b];
            const auto& expected = c.emittedAfterEachBlock[b];
            // Must stop the test on a mismatch, since the loop below indexes the sink by the
            // expected count.
            ASSERT_EQ(sink.blocks.size() - before, expected.size()) << "after block " << b;
            for (std::size_t e = 0; e < expected.size(); ++e) {
                expectBlock(sink.blocks[before + e], expected[e].firstFrame, expected[e].frameCount,
                            true);
            }
        }
        EXPECT_EQ(stage.pendingFrameCount(), c.pendingAtEnd);
        // The processor saw exactly the emitted frames, microphone and reference separated.
        ASSERT_EQ(log->microphoneFrames.size(), sink.blocks.size());
        for (std::size_t f = 0; f < sink.blocks.size(); ++f) {
            // Emitted frames lie back to back from 1000, so block f starts at 1000 + 480 * f.
            // Checking samples 0 and 479 pins both ends of what the processor was given.
            const std::int64_t first = 1000 + 480 * static_cast<std::int64_t>(f);
            EXPECT_EQ(log->microphoneFrames[f][0], leftAt(first));
            EXPECT_EQ(log->microphoneFrames[f][479], leftAt(first + 479));
            EXPECT_EQ(log->referenceFrames[f][0], rightAt(first));
            EXPECT_EQ(log->referenceFrames[f][479], rightAt(first + 479));
        }
        EXPECT_FALSE(stage.failureDescription());
    }
}

TEST(EchoCancellationStage, FlushProcessesAPartialFramePaddedWithSilenceAndEmitsOnlyItsRealFrames) {
    auto log = std::make_shared<ProcessorLog>();
    EchoCancellationStage stage(factory(log));
    Sink sink;
    stage.append(blockAt(0, 480), sink.emit());  // leaves non-zero samples in the buffers
    stage.append(blockAt(480, 100), sink.emit());
    stage.flush(sink.emit());

    ASSERT_EQ(sink.blocks.size(), 2u);
    expectBlock(sink.blocks[1], 480, 100, true);
    ASSERT_EQ(log->microphoneFrames.size(), 2u);
    const auto& microphone = log->microphoneFrames[1];
    const auto& reference = log->referenceFrames[1];
    // Index 99 is the last real sample, timeline frame 480 + 99 = 579; the padding starts at index
    // 100.
    EXPECT_EQ(microphone[99], leftAt(579));
    EXPECT_EQ(reference[99], rightAt(579));
    // The remaining 480 - 100 = 380 samples must be zero. Samples left from the first frame would
    // show up here if the buffers were not cleared.
    EXPECT_EQ(std::vector<float>(microphone.begin() + 100, microphone.end()),
              std::vector<float>(380, 0.0f));
    EXPECT_EQ(std::vector<float>(reference.begin() + 100, reference.end()),
              std::vector<float>(380, 0.0f));
    EXPECT_EQ(stage.pendingFrameCount(), 0);

    stage.flush(sink.emit());  // nothing collected: nothing happens
    EXPECT_EQ(sink.blocks.size(), 2u);
    EXPECT_EQ(log->microphoneFrames.size(), 2u);

    // The next frame starts fresh at the next block's frame.
    stage.append(blockAt(2000, 480), sink.emit());
    // The jump from 580 to 2000 is allowed because the flush left nothing collected, so the new
    // frame takes its position from the incoming block.
    ASSERT_EQ(sink.blocks.size(), 3u);
    expectBlock(sink.blocks[2], 2000, 480, true);
}

// The third process call throws. The stage must catch that, send the same frame out raw, and stay
// raw from then on, so that no audio is lost and append does not throw.
TEST(EchoCancellationStage, AProcessorFailureDisablesEchoCancellationAndPassesTheMicrophone) {
    auto log = std::make_shared<ProcessorLog>();
    EchoCancellationStage stage(factory(log, 3));
    Sink sink;
    EXPECT_TRUE(stage.hasLiveProcessor());
    EXPECT_EQ(stage.outputDelayFrames(), 430);

    for (std::int64_t frame = 0; frame < 5 * 480; frame += 480) {
        stage.append(blockAt(frame, 480), sink.emit());
    }

    ASSERT_EQ(sink.blocks.size(), 5u);
    expectBlock(sink.blocks[0], 0, 480, true);
    expectBlock(sink.blocks[1], 480, 480, true);
    expectBlock(sink.blocks[2], 960, 480, false);
    expectBlock(sink.blocks[3], 1440, 480, false);
    expectBlock(sink.blocks[4], 1920, 480, false);
    // Two good calls and the throwing one; the last two frames never reach the processor.
    EXPECT_EQ(log->microphoneFrames.size(), 3u);
    EXPECT_EQ(stage.failureDescription(), "AEC3 capture failed with status -7");
    EXPECT_FALSE(stage.hasLiveProcessor());
    // The delay drops from 430 to 0 together with the processor, so callers must not keep a value
    // read earlier.
    EXPECT_EQ(stage.outputDelayFrames(), 0);

    // Disabled is final: a reset only flushes.
    stage.append(blockAt(2400, 10), sink.emit());
    // The 10 collected frames still go out, raw, and `created` stays at 1 because a disabled stage
    // does not ask the factory again.
    stage.reset(sink.emit());
    EXPECT_EQ(log->created, 1);
    ASSERT_EQ(sink.blocks.size(), 6u);
    expectBlock(sink.blocks[5], 2400, 10, false);
}

// The factory runs inside the constructor, and none of its ways to fail may escape from there:
// each becomes a failureDescription and a stage that passes the microphone through.
TEST(EchoCancellationStage, AFactoryThatFailsAtConstructionLeavesTheStageDisabled) {
    struct Case {
        std::string name;
        EchoCancellationStage::ProcessorFactory factory;
        std::string description;
    };
    // Shared by reference between the three factories, so it has to be declared before them and
    // set back to 0 for each case.
    int calls = 0;
    const std::vector<Case> cases = {
        {"throws",
         [&calls]() -> std::unique_ptr<AEC3Processing> {
             ++calls;
             throw std::runtime_error("AEC3 create failed with status -1004");
         },
         "AEC3 create failed with status -1004"},
        {"returns nothing",
         [&calls]() -> std::unique_ptr<AEC3Processing> {
             ++calls;
             return nullptr;
         },
         "echo processor factory returned no processor"},
        {"throws a non-exception",
         [&calls]() -> std::unique_ptr<AEC3Processing> {
             ++calls;
             // An int has no what() to take a message from, so the stage must fall back to a fixed
             // text.
             throw 42;
         },
         "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        EchoCancellationStage stage(c.factory);
        EXPECT_EQ(stage.failureDescription(), c.description);
        EXPECT_FALSE(stage.hasLiveProcessor());

        Sink sink;
        // 600 = 480 + 120: the append emits the whole frame, and the reset flushes the remaining
        // 120 as a short block.
        stage.append(blockAt(0, 600), sink.emit());
        stage.reset(sink.emit());
        EXPECT_EQ(calls, 1);  // the reset made no new processor
        ASSERT_EQ(sink.blocks.size(), 2u);
        expectBlock(sink.blocks[0], 0, 480, false);
        expectBlock(sink.blocks[1], 480, 120, false);
        EXPECT_EQ(stage.failureDescription(), c.description);
    }
}

// Order matters in a reset: the 300 collected frames are flushed before the processor is replaced.
// The factory has then been called twice, at construction and at the reset.
TEST(EchoCancellationStage, ResetFlushesThenContinuesWithANewProcessor) {
    auto log = std::make_shared<ProcessorLog>();
    EchoCancellationStage stage(factory(log));
    Sink sink;
    stage.append(blockAt(0, 300), sink.emit());
    stage.reset(sink.emit());
    EXPECT_EQ(log->created, 2);
    ASSERT_EQ(sink.blocks.size(), 1u);
    expectBlock(sink.blocks[0], 0, 300, true);

    stage.append(blockAt(300, 480), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 2u);
    // Framing restarts where the flush ended, so this block begins at 300 and not at a multiple of
    // 480.
    expectBlock(sink.blocks[1], 300, 480, true);
    EXPECT_FALSE(stage.failureDescription());
}

TEST(EchoCancellationStage, AFactoryThatFailsAtAResetDisablesEchoCancellation) {
    int calls = 0;
    EchoCancellationStage stage([&calls]() -> std::unique_ptr<AEC3Processing> {
        // Call 1 is the constructor's and succeeds; call 2 is the reset's and throws.
        if (++calls == 2) throw std::runtime_error("AEC3 create failed with status -1004");
        return std::make_unique<SubstituteProcessor>(std::make_shared<ProcessorLog>(), 0);
    });
    Sink sink;
    // Must not throw: a factory failure is kept in the description, and with nothing collected the
    // flush emits nothing.
    stage.reset(sink.emit());
    EXPECT_EQ(stage.failureDescription(), "AEC3 create failed with status -1004");
    EXPECT_FALSE(stage.hasLiveProcessor());
    stage.append(blockAt(0, 480), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 1u);
    expectBlock(sink.blocks[0], 0, 480, false);
}

TEST(EchoCancellationStage, AFailedEmitKeepsTheFrameAndSendsItOnceTheWriterTakesIt) {
    auto log = std::make_shared<ProcessorLog>();
    EchoCancellationStage stage(factory(log));
    Sink sink;
    sink.failing = true;
    // Unlike a processor's exception, one from the writer reaches the caller and does not disable
    // the stage.
    EXPECT_THROW(stage.append(blockAt(0, 480), sink.emit()), std::runtime_error);
    // A frame that is processed but not yet taken still counts as pending.
    EXPECT_EQ(stage.pendingFrameCount(), 480);
    EXPECT_THROW(stage.flush(sink.emit()), std::runtime_error);  // still refused
    EXPECT_EQ(stage.pendingFrameCount(), 480);

    sink.failing = false;
    // The kept frame goes out before the new samples are collected, which is why one block arrives
    // and exactly the 100 new frames are pending.
    stage.append(blockAt(480, 100), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 1u);
    expectBlock(sink.blocks[0], 0, 480, true);
    EXPECT_EQ(log->microphoneFrames.size(), 1u);  // processed once, not once per attempt
    EXPECT_EQ(stage.pendingFrameCount(), 100);

    stage.append(blockAt(580, 380), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 2u);
    expectBlock(sink.blocks[1], 480, 480, true);
}

TEST(EchoCancellationStage, AFailedFlushIsRepeatedBeforeNewFramesAreCollected) {
    auto log = std::make_shared<ProcessorLog>();
    EchoCancellationStage stage(factory(log));
    Sink sink;
    stage.append(blockAt(0, 100), sink.emit());
    sink.failing = true;
    // The reset first has to flush the 100 frames; as the sink refuses them, it stops there and
    // the exception reaches the caller.
    EXPECT_THROW(stage.reset(sink.emit()), std::runtime_error);
    EXPECT_EQ(log->created, 1);  // the processor is kept when the flush fails
    EXPECT_EQ(stage.pendingFrameCount(), 100);

    sink.failing = false;
    // The refused short block was already padded and processed, so new samples cannot join it. It
    // goes out first, and the 480 new frames form a frame of their own from 100 on.
    stage.append(blockAt(100, 480), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 2u);
    expectBlock(sink.blocks[0], 0, 100, true);
    expectBlock(sink.blocks[1], 100, 480, true);
    // One call for the flushed part and one for the new frame; the refusal causes no second pass.
    EXPECT_EQ(log->microphoneFrames.size(), 2u);
}

}  // namespace
}  // namespace talmeric

namespace talmeric {
namespace {

// A block whose right channel (the far end) is silent: nothing to warm up on.
AlignedBlock silentFarEndAt(std::int64_t firstFrame, std::int64_t frameCount) {
    AlignedBlock block = blockAt(firstFrame, frameCount);
    // Right samples sit at the odd indexes, so the left channel keeps its numbered values.
    for (std::size_t i = 1; i < block.samples.size(); i += 2) block.samples[i] = 0.0f;
    return block;
}

// With a warm-up of three 10 ms frames: frames before the far end's first sound pass at once;
// from it on three frames are held, each processed once to learn from, then all three again
// for real, and emitted in order; after that frames pass at once again.
TEST(EchoCancellationStage, WarmsUpOnTheFarEndsOpeningBeforeProcessingItForReal) {
    auto log = std::make_shared<ProcessorLog>();
    // The second argument is the warm-up length in frames. The earlier tests leave it out, and
    // there even audible far-end frames are emitted at once.
    EchoCancellationStage stage(factory(log), 3 * 480);
    Sink sink;
    stage.append(silentFarEndAt(0, 480), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 1u);
    EXPECT_EQ(sink.blocks[0].firstFrame, 0);
    // expectBlock would not fit here, as it expects numbered right samples. A filled originalLeft
    // is enough to show that the silent frame was processed too.
    EXPECT_TRUE(sink.blocks[0].originalLeft.has_value());

    for (std::int64_t frame = 480; frame < 3 * 480; frame += 480) {
        stage.append(blockAt(frame, 480), sink.emit());
    }
    EXPECT_EQ(sink.blocks.size(), 1u) << "held while warming up";
    // Held frames are whole ones waiting for the warm-up and are counted apart from the pending
    // ones: two of 480 make 960 held and 0 pending.
    EXPECT_EQ(stage.heldFrameCount(), 960);
    EXPECT_EQ(stage.pendingFrameCount(), 0);

    // The third audible frame fills the warm-up, so this one append releases all three held
    // blocks.
    stage.append(blockAt(1440, 480), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 4u);
    for (std::size_t b = 1; b < 4; ++b) {
        expectBlock(sink.blocks[b], 480 * static_cast<std::int64_t>(b), 480, true);
    }
    EXPECT_EQ(stage.heldFrameCount(), 0);
    // The silent frame once, the three held ones twice each.
    ASSERT_EQ(log->microphoneFrames.size(), 7u);
    // Call 0 was the silent frame. Calls 1 to 3 and 4 to 6 both run through frames 480, 960 and
    // 1440: for call 5, (5 - 1) % 3 = 1 gives 480 * 2 = 960.
    for (std::size_t call = 1; call < 7; ++call) {
        const std::int64_t first = 480 * (1 + static_cast<std::int64_t>((call - 1) % 3));
        EXPECT_EQ(log->microphoneFrames[call][0], leftAt(first)) << "call " << call;
    }

    stage.append(blockAt(1920, 480), sink.emit());
    ASSERT_EQ(sink.blocks.size(), 5u);
    expectBlock(sink.blocks[4], 1920, 480, true);
    EXPECT_EQ(log->microphoneFrames.size(), 8u);

    // The processor knew which pass each call was: the opening may be written its own way.
    using Pass = AEC3Processing::OpeningPass;
    // The pass is none again for the eighth call, so the processor is told when the opening is
    // over.
    EXPECT_EQ(log->passOfCall,
              (std::vector<Pass>{Pass::none, Pass::learning, Pass::learning, Pass::learning,
                                 Pass::writing, Pass::writing, Pass::writing, Pass::none}));
}

// A far-end sound and then half a second of silence (a click, a chime as a call connects) is
// not what the warm-up is for: what it holds goes out, learnt from and processed again, and
// the warm-up starts anew at the far end's next sound.
TEST(EchoCancellationStage, AFarEndSoundFollowedByAPauseDoesNotSpendTheWarmUp) {
    auto log = std::make_shared<ProcessorLog>();
    // A warm-up of 100 frames of 10 ms is longer than everything fed below, so a release can only
    // come from the pause.
    EchoCancellationStage stage(factory(log), 100 * 480);
    Sink sink;
    stage.append(blockAt(0, 480), sink.emit());
    std::int64_t frame = 480;
    // Adds 49 silent frames, 490 ms, just short of the pause that ends the wait.
    for (int silent = 1; silent < 50; ++silent, frame += 480) {
        stage.append(silentFarEndAt(frame, 480), sink.emit());
    }
    EXPECT_TRUE(sink.blocks.empty()) << "a pause shorter than half a second is held";
    // The 50th silent frame makes the pause 500 ms and releases everything: 1 sounding + 50 silent
    // = 51 blocks.
    stage.append(silentFarEndAt(frame, 480), sink.emit());
    frame += 480;
    ASSERT_EQ(sink.blocks.size(), 51u);
    EXPECT_EQ(stage.heldFrameCount(), 0);
    for (std::size_t b = 0; b < sink.blocks.size(); ++b) {
        EXPECT_EQ(sink.blocks[b].firstFrame, 480 * static_cast<std::int64_t>(b));
        EXPECT_TRUE(sink.blocks[b].originalLeft.has_value());
    }

    stage.append(silentFarEndAt(frame, 480), sink.emit());
    frame += 480;
    EXPECT_EQ(sink.blocks.size(), 52u) << "silence passes at once again";
    stage.append(blockAt(frame, 480), sink.emit());
    EXPECT_EQ(sink.blocks.size(), 52u);
    EXPECT_EQ(stage.heldFrameCount(), 480) << "the next sound is held";
    EXPECT_EQ(log->passOfCall.back(), AEC3Processing::OpeningPass::learning);
}

TEST(EchoCancellationStage, AFlushOrAFailureEndsTheWarmUpWithWhatItHolds) {
    {
        SCOPED_TRACE("a flush (the end of the recording) in the middle of the warm-up");
        auto log = std::make_shared<ProcessorLog>();
        EchoCancellationStage stage(factory(log), 10 * 480);
        Sink sink;
        stage.append(blockAt(0, 480), sink.emit());
        // 480 whole frames are now held and 100 are pending, far from the 4800 the warm-up asks
        // for, so the flush has to release both kinds, held ones first.
        stage.append(blockAt(480, 100), sink.emit());
        stage.flush(sink.emit());
        ASSERT_EQ(sink.blocks.size(), 2u);
        expectBlock(sink.blocks[0], 0, 480, true);
        expectBlock(sink.blocks[1], 480, 100, true);
        // The held frame is processed twice, once to learn and once to write; the padded partial
        // frame goes through just once.
        EXPECT_EQ(log->microphoneFrames.size(), 3u);
        // A reset's new processor warms up anew.
        stage.reset(sink.emit());
        stage.append(blockAt(580, 480), sink.emit());
        EXPECT_EQ(stage.heldFrameCount(), 480);
    }
    {
        SCOPED_TRACE("a processor that fails while warming up");
        auto log = std::make_shared<ProcessorLog>();
        // The second call is still a learning one. Nothing has been written by then, so both
        // frames come out raw, including the first, whose own learning call succeeded.
        EchoCancellationStage stage(factory(log, 2), 10 * 480);
        Sink sink;
        stage.append(blockAt(0, 960), sink.emit());
        ASSERT_EQ(sink.blocks.size(), 2u);
        expectBlock(sink.blocks[0], 0, 480, false);
        expectBlock(sink.blocks[1], 480, 480, false);
        EXPECT_TRUE(stage.failureDescription());
    }
    {
        SCOPED_TRACE("a writer that refuses the held frames for a while");
        auto log = std::make_shared<ProcessorLog>();
        EchoCancellationStage stage(factory(log), 2 * 480);
        Sink sink;
        stage.append(blockAt(0, 480), sink.emit());
        sink.failing = true;
        // This append fills the two-frame warm-up and starts the release, which the sink refuses;
        // both frames must stay held and in order.
        EXPECT_THROW(stage.append(blockAt(480, 480), sink.emit()), std::runtime_error);
        EXPECT_EQ(stage.heldFrameCount(), 960);
        sink.failing = false;
        stage.append(blockAt(960, 480), sink.emit());
        ASSERT_EQ(sink.blocks.size(), 3u);
        for (std::size_t b = 0; b < 3; ++b) {
            expectBlock(sink.blocks[b], 480 * static_cast<std::int64_t>(b), 480, true);
        }
        // Two learning calls, two writing calls for the held frames and one for the frame after
        // them: the refused block is sent again without being processed again.
        EXPECT_EQ(log->microphoneFrames.size(), 5u);
    }
}

}  // namespace
}  // namespace talmeric
