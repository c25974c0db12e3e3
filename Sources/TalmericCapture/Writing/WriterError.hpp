/*
 * Defines the writer's failures as a variant of small structs and the error type that wraps it.
 * The structs live outside WriterError because TypedError takes them as a template argument while
 * WriterError is still incomplete. Callers make an error through a static factory; the struct type
 * alone tells the cases apart, even those without fields.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The cases of `WriterError`, with their payloads.
struct WriterErrorCases {
    struct SampleBufferCreationFailed {
        // The factory fills these fields by position, so their order has to match its braces.
        std::string step;
        std::int32_t status = 0;
        // std::variant can be compared with == only if each alternative can, so a new case needs
        // this line too.
        bool operator==(const SampleBufferCreationFailed&) const = default;
    };
    struct BackpressureExceeded {
        std::int64_t maxFrames = 0;
        bool operator==(const BackpressureExceeded&) const = default;
    };
    struct AssetWriterFailed {
        std::string message;
        bool operator==(const AssetWriterFailed&) const = default;
    };
    // Without fields to compare, two errors are equal as soon as both hold this case.
    struct AlreadyFinished {
        bool operator==(const AlreadyFinished&) const = default;
    };
    struct InvalidFormat {
        bool operator==(const InvalidFormat&) const = default;
    };
    struct FormatChanged {
        bool operator==(const FormatChanged&) const = default;
    };
    struct ConversionFailed {
        bool operator==(const ConversionFailed&) const = default;
    };
    struct InvalidStopTime {
        bool operator==(const InvalidStopTime&) const = default;
    };
    struct FinishTimedOut {
        bool operator==(const FinishTimedOut&) const = default;
    };
    using Case = std::variant<SampleBufferCreationFailed, BackpressureExceeded, AssetWriterFailed,
                              AlreadyFinished, InvalidFormat, FormatChanged, ConversionFailed,
                              InvalidStopTime, FinishTimedOut>;
};

// How the stereo writer or one of its channel lanes failed (also `StereoWriter::WriterError`).
// A plain value with structural equality; description() and what() give the same text.
class WriterError : public TypedError<WriterError, WriterErrorCases> {
  public:
    // Explicit, so that a bare case does not silently become an error in an argument or a return.
    explicit WriterError(Case value);

    static WriterError sampleBufferCreationFailed(std::string step, std::int32_t status);
    static WriterError backpressureExceeded(std::int64_t maxFrames);
    static WriterError assetWriterFailed(std::string message);
    static WriterError alreadyFinished() { return WriterError(AlreadyFinished{}); }
    static WriterError invalidFormat() { return WriterError(InvalidFormat{}); }
    static WriterError formatChanged() { return WriterError(FormatChanged{}); }
    static WriterError conversionFailed() { return WriterError(ConversionFailed{}); }
    static WriterError invalidStopTime() { return WriterError(InvalidStopTime{}); }
    static WriterError finishTimedOut() { return WriterError(FinishTimedOut{}); }
};

}  // namespace talmeric
