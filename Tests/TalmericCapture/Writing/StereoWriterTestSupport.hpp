#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "Support/FakeAssetWriterBackend.hpp"
#include "Support/ScriptedAEC3Processor.hpp"
#include "TalmericCapture/Writing/StereoWriter.hpp"

namespace talmeric {
inline void PrintTo(const StereoWriter::WriterError& error, std::ostream* stream) {
    *stream << "WriterError(\"" << error.description() << "\")";
}
}  // namespace talmeric

namespace talmeric::testing {

using WriterError = StereoWriter::WriterError;

// An arbitrary start of the recording on the host clock.
constexpr HostTime startHostTime = 5'000'000'000'000;

// The host time of timeline frame `frame` (rounded to the nearest tick), before any pause.
inline HostTime hostTimeAt(std::int64_t frame, HostTime origin = startHostTime) {
    return origin + static_cast<HostTime>((frame * 1'000'000'000 + 24'000) / 48'000);
}

// A mono non-interleaved float buffer holding `samples` at `sampleRate`.
inline std::unique_ptr<PCMBuffer> monoBuffer(std::vector<float> samples,
                                             double sampleRate = 48'000) {
    auto buffer =
        PCMBuffer::make(*AudioFormat::makeFloat(sampleRate, 1, false),
                        static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

inline std::unique_ptr<PCMBuffer> constantBuffer(float value, std::int64_t frames,
                                                 double sampleRate = 48'000) {
    return monoBuffer(std::vector<float>(static_cast<std::size_t>(frames), value), sampleRate);
}

// What the aligned-block handler was told: (first frame, frame count) per block.
class HandledBlocks {
  public:
    StereoWriter::AlignedBlockHandler handler() {
        return [this](std::int64_t firstFrame, const std::vector<float>& samples) {
            std::lock_guard lock(mutex_);
            blocks_.emplace_back(firstFrame, static_cast<std::int64_t>(samples.size() / 2));
        };
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int64_t, std::int64_t>> blocks_;
};

// The error a call throws, or a test failure when it throws none (or another type).
inline std::optional<WriterError> writerErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const WriterError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

// A writer over a fake file writer, with or without a scripted echo processor.
class StereoWriterTest : public ::testing::Test {
  protected:
    struct Options {
        double holdbackSeconds = 0;
        std::int64_t maximumPendingFrames = 144'000;
        std::chrono::nanoseconds finishTimeout = StereoWriter::defaultFinishTimeout;
        std::optional<ScriptedAEC3Processor::Script> echo = std::nullopt;
        std::int64_t renderBatchFrames = 0;
    };

    std::shared_ptr<StereoWriter> makeWriter(Options options) {
        StereoWriter::EchoProcessorFactory factory;
        if (options.echo) factory = ScriptedAEC3Processor::factory(*options.echo, echoLog);
        return StereoWriter::make({.url = "unused.m4a",
                                   .startHostTime = startHostTime,
                                   .holdbackSeconds = options.holdbackSeconds,
                                   .maximumPendingFrames = options.maximumPendingFrames,
                                   .alignedBlockHandler = handled.handler(),
                                   .finishTimeout = options.finishTimeout,
                                   .backend = backend,
                                   .echoProcessorFactory = std::move(factory),
                                   .renderBatchFrames = options.renderBatchFrames});
    }

    std::shared_ptr<FakeAssetWriterBackend> backend = std::make_shared<FakeAssetWriterBackend>();
    std::shared_ptr<ScriptedAEC3Processor::Log> echoLog =
        std::make_shared<ScriptedAEC3Processor::Log>();
    HandledBlocks handled;
};

}  // namespace talmeric::testing
