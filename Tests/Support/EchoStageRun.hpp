#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Support/DecodedAudio.hpp"
#include "Support/EchoProgram.hpp"
#include "TalmericCapture/Writing/EchoCancellationStage.hpp"

namespace talmeric::testing {

// An EchoProgram through the writer's echo stage in the writer's 480-frame blocks, the
// microphone on the left and the far end on the right: the stereo audio a recorder with a
// still timeline would write, as its file decodes. `beforeBlock`, when set, is called with
// each block's first frame and the stage's emit before the block goes in (to reset or flush
// the stage there).
inline DecodedAudio throughEchoStage(
    const EchoProgram& program, EchoCancellationStage& stage,
    const std::function<void(std::int64_t, const EchoCancellationStage::Emit&)>& beforeBlock = {}) {
    constexpr std::int64_t blockFrames = EchoCancellationStage::frameLength;
    const auto total = static_cast<std::int64_t>(program.farEnd.size());
    DecodedAudio audio;
    audio.sampleRate = EchoProgram::sampleRate;
    audio.channels.assign(2, std::vector<float>(static_cast<std::size_t>(total), 0.0f));
    const EchoCancellationStage::Emit emit = [&audio](AlignedBlock&& block) {
        for (std::size_t i = 0; i < block.samples.size() / 2; ++i) {
            const auto frame = static_cast<std::size_t>(block.firstFrame) + i;
            audio.channels[0][frame] = block.samples[2 * i];
            audio.channels[1][frame] = block.samples[2 * i + 1];
        }
    };
    for (std::int64_t first = 0; first + blockFrames <= total; first += blockFrames) {
        if (beforeBlock) beforeBlock(first, emit);
        AlignedBlock block;
        block.firstFrame = first;
        block.samples.resize(2 * blockFrames);
        for (std::size_t i = 0; i < static_cast<std::size_t>(blockFrames); ++i) {
            block.samples[2 * i] = program.microphone[static_cast<std::size_t>(first) + i];
            block.samples[2 * i + 1] = program.farEnd[static_cast<std::size_t>(first) + i];
        }
        stage.append(block, emit);
    }
    stage.flush(emit);
    return audio;
}

}  // namespace talmeric::testing
