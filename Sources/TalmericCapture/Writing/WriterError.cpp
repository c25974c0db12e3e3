#include "TalmericCapture/Writing/WriterError.hpp"

#include <utility>

#include "TalmericPlatform/Overloaded.hpp"
#include "TalmericPlatform/SampleBuffer.hpp"

namespace talmeric {
namespace {

std::string describe(const WriterError::Case& value) {
    using E = WriterError;
    return std::visit(
        Overloaded{
            [](const E::SampleBufferCreationFailed& e) {
                return e.step + " failed: " + SampleBuffer::describe(e.status);
            },
            [](const E::BackpressureExceeded& e) {
                return "writer backpressure exceeded " + std::to_string(e.maxFrames) + " frames";
            },
            [](const E::AssetWriterFailed& e) { return "asset writer failed: " + e.message; },
            [](const E::AlreadyFinished&) {
                return std::string("writer is already finishing or finished");
            },
            [](const E::InvalidFormat&) {
                return std::string("writer received an invalid audio format");
            },
            [](const E::FormatChanged&) {
                return std::string("input sample rate changed during recording");
            },
            [](const E::ConversionFailed&) { return std::string("audio conversion failed"); },
            [](const E::InvalidStopTime&) {
                return std::string("stop time precedes the written timeline");
            },
            [](const E::FinishTimedOut&) {
                return std::string("asset writer finalization timed out");
            },
        },
        value);
}

}  // namespace

WriterError::WriterError(Case value) : TypedError(std::move(value), &describe) {}

WriterError WriterError::sampleBufferCreationFailed(std::string step, std::int32_t status) {
    return WriterError(SampleBufferCreationFailed{std::move(step), status});
}

WriterError WriterError::backpressureExceeded(std::int64_t maxFrames) {
    return WriterError(BackpressureExceeded{maxFrames});
}

WriterError WriterError::assetWriterFailed(std::string message) {
    return WriterError(AssetWriterFailed{std::move(message)});
}

}  // namespace talmeric
