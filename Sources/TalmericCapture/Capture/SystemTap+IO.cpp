// The system tap's real-time IO callback: the mono downmix of the aggregate's last input
// stream (the tap) into the ring.
#include <memory>
#include <utility>

#include "TalmericCapture/Capture/MonoChunkWriter.hpp"
#include "TalmericCapture/Capture/SystemTap.hpp"

namespace talmeric {

struct SystemTap::IOContext {
    IOContext(std::shared_ptr<AudioChunkRing> ring, const AudioStreamBasicDescription& format,
              std::shared_ptr<SystemTapSampleRate> sampleRate)
        : writer(std::move(ring), MonoChunkWriter::Layout::of(format)),
          sampleRate(std::move(sampleRate)) {}

    MonoChunkWriter writer;
    const std::shared_ptr<SystemTapSampleRate> sampleRate;

    // Real-time: no allocation, no lock; atomic loads and increments only. The tap is the
    // aggregate's last input stream: its buffers are the last of the list.
    void handle(const AudioBufferList& input, const AudioTimeStamp& inputTime) noexcept {
        const std::size_t tapBuffers = writer.bufferCount();
        const auto buffers = input.buffers.size() >= tapBuffers ? input.buffers.last(tapBuffers)
                                                                : std::span<const AudioBuffer>();
        writer.writeWholeFrames(buffers, inputTime, sampleRate->sampleRate());
    }
};

void SystemTap::createIOProc(const AudioStreamBasicDescription& format, std::int64_t frames) {
    auto context = std::make_shared<IOContext>(
        std::make_shared<AudioChunkRing>(ringCapacity, frames), format, sampleRateState_);
    ring_ = context->writer.ring();
    ioContext_ = context;

    AudioDeviceIOProcID ioProc = 0;
    const ServerErrorCode status = hardware_.createIOProcID(
        aggregateID_,
        [context](const AudioBufferList& input, const AudioTimeStamp& inputTime) {
            context->handle(input, inputTime);
        },
        ioProc);
    if (status != ServerError::ok) {
        throw TapError::serverError("create aggregate IOProc", status);
    }
    ioProcID_ = ioProc;
}

}  // namespace talmeric
